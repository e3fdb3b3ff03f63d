#include "app/BootloaderLibrary.h"

#include <dlfcn.h>

namespace krt::app {

BootloaderLibrary BootloaderLibrary::Load(const std::string& programFolder)
{
    BootloaderLibrary library;
    // Beside the program, where the package puts it, where a build tree has it;
    // then the loader's own search. The places are spelled out because a
    // program's run path does not reach dlopen when a sanitizer intercepts it.
    void* handle = nullptr;
    for (const char* place : {"/", "/../lib/krt-zara/", "/../firmware/"}) {
        handle = ::dlopen((programFolder + place + BootloaderLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle)
            break;
    }
    if (!handle)
        handle = ::dlopen(BootloaderLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        library.error = why ? why : "cannot be loaded";
        return library;
    }
    auto open = reinterpret_cast<OpenAVRootloaderFunction>(::dlsym(handle, "OpenAVRootloader"));
    auto openCom = reinterpret_cast<OpenCOMFunction>(::dlsym(handle, "OpenCOM"));
    if (!open || !openCom) {
        library.error = std::string(BootloaderLibraryName) + " lacks OpenAVRootloader or OpenCOM";
        return library;
    }
    library.openAVRootloader = open;
    library.openCom = openCom;
    return library;
}

} // namespace krt::app
