/*
 * A test host for the bootloader library: Library loads the shared object with dlopen and resolves
 * its two entry points, and TestHost answers the library's host callbacks from public fields that
 * tests set. Every output line, output code, mode change and message pump is recorded in public
 * fields, so tests can check them afterwards. OpenConnection goes through the library's own
 * OpenCOM unless a subclass replaces it, and `wrap` lets a test wrap the connection it returns. A
 * test must set `loader` after opening, because StateChanged reads it.
 */
#pragma once
// A host for the real libAVRootloader.so, loaded with dlopen: answers as the
// window does and records every call.

#include "firmware/AVRootloader.h"
#include "firmware/LibraryPath.h"

#include <dlfcn.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace krt::firmware::test {

class Library {
public:
    // RTLD_NOW resolves every symbol at load, so a missing dependency throws here and not in the
    // middle of a test.
    Library() : handle_(::dlopen(KRT_BOOTLOADER_LIBRARY, RTLD_NOW | RTLD_LOCAL))
    {
        if (!handle_)
            throw std::runtime_error(::dlerror());
        open = reinterpret_cast<OpenAVRootloaderFunction>(::dlsym(handle_, "OpenAVRootloader"));
        openCom = reinterpret_cast<OpenCOMFunction>(::dlsym(handle_, "OpenCOM"));
        if (!open || !openCom)
            throw std::runtime_error("exports missing");
    }
    ~Library() { ::dlclose(handle_); }
    // Copying is deleted because the destructor closes the handle, and a copy would close it a
    // second time.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    OpenAVRootloaderFunction open = nullptr;
    OpenCOMFunction openCom = nullptr;

private:
    void* handle_;
};

class TestHost : public boot::IBootloaderHost {
public:
    explicit TestHost(Library& library) : library_(library) {}

    boot::Result queryInterface(const boot::Iid&, void** object) override
    {
        *object = nullptr;
        return boot::kNoInterface;
    }
    // addRef and release count nothing: the host lives as long as the test that owns it, and the
    // library never deletes it.
    std::uint32_t addRef() override { return 1; }
    std::uint32_t release() override { return 1; }

    // onPump lets a test act in the middle of a long operation, each time the library yields.
    void PumpMessages() override
    {
        ++pumps;
        if (onPump)
            onPump();
    }
    // When `loader` is not set yet, 255 is recorded.
    void StateChanged() override { modes.push_back(loader ? loader->Mode() : 255); }
    void Output(const char16_t* text, std::int32_t code) override
    {
        // Each UTF-16 unit becomes one char, and anything outside ASCII becomes '?'. Its code goes
        // into `codes` at the same index.
        std::string line;
        for (; *text; ++text)
            line += static_cast<char>(*text < 128 ? *text : '?');
        lines.push_back(line);
        codes.push_back(code);
    }
    // These pointers stay valid only while the test leaves the string alone.
    const char16_t* DataFileName() override { return dataFile.c_str(); }
    const char16_t* SecondFileName() override { return u""; }
    const char16_t* ImageFileName() override { return imageFile.c_str(); }
    const char16_t* Password() override
    {
        ++passwordAsked;
        return u"3A9D0C71E58B24F6A0D7C3B91E46F852";
    }
    const char16_t* SignText() override { return u"BOOTLOADER>\x1E"; }
    void TransferSettings(std::int32_t values[boot::kTransferSettingCount]) override
    {
        for (int i = 0; i < boot::kTransferSettingCount; ++i)
            values[i] = settings[i];
    }
    boot::IBootConnection* OpenConnection() override
    {
        const std::string number = std::to_string(com);
        const std::u16string name = u"\\\\.\\COM" + std::u16string(number.begin(), number.end());
        // The port name is "\\.\COM" followed by `com`, so 3 gives "\\.\COM3".
        boot::IBootConnection* c = library_.openCom(name.c_str(), this);
        c->SetLine(baud, 0, 8, 0, 0);
        // Without `wrap` the library gets its own connection. With it, a test can put a recording
        // or failing connection in between.
        return wrap ? wrap(c) : c;
    }

    // Each line is searched for the text anywhere in it, so a test can match part of a longer
    // message.
    [[nodiscard]] bool said(const std::string& part) const
    {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }

    boot::IAVRootloader* loader = nullptr;
    int com = 3;
    int baud = 9600;
    std::int32_t settings[boot::kTransferSettingCount] = {50, 20, 25, 20, 1, 0, 0};
    std::u16string dataFile;
    std::u16string imageFile;
    std::function<void()> onPump;
    std::function<boot::IBootConnection*(boot::IBootConnection*)> wrap;
    std::vector<std::uint8_t> modes;
    std::vector<std::string> lines;
    std::vector<std::int32_t> codes;
    int pumps = 0;
    int passwordAsked = 0;

private:
    Library& library_;
};

}  // namespace krt::firmware::test
