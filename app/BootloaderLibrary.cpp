#include "app/BootloaderLibrary.h"

#include <dlfcn.h>

namespace krt::app {

std::vector<std::string> BootloaderLibraryPlaces(const std::string& programFolder)
{
    // Beside the program, where the package puts it, where a build tree has it;
    // then the loader's own search. The places are spelled out because a
    // program's run path does not reach dlopen when a sanitizer intercepts it.
    std::vector<std::string> places;
    for (const char* place : {"/", "/../lib/krt-zara/", "/../firmware/"})
        places.push_back(programFolder + place + BootloaderLibraryName);
    places.emplace_back(BootloaderLibraryName);
    return places;
}

BootloaderLibrary BootloaderLibrary::Load(const std::string& programFolder)
{
    return Load(BootloaderLibraryPlaces(programFolder));
}

BootloaderLibrary BootloaderLibrary::Load(const std::vector<std::string>& places)
{
    BootloaderLibrary library;
    // Every reason is kept: a broken file beside the program matters more than
    // the loader's later "not found", which alone would hide it.
    std::string reasons;
    void* handle = nullptr;
    for (const std::string& place : places) {
        handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle)
            break;
        const char* why = ::dlerror();
        reasons += (reasons.empty() ? "" : "; ") + (why ? std::string(why) : place + ": cannot be loaded");
    }
    if (!handle) {
        library.error = std::string(BootloaderLibraryName) + " cannot be loaded: " +
                        (reasons.empty() ? std::string("no place to look") : reasons);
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
