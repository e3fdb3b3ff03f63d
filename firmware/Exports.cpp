// The library's two exports; nothing else is visible outside it.
#include "firmware/AVRootloader.h"
#include "firmware/Loader.h"
#include "firmware/SerialConnection.h"
#include "firmware/Text.h"

#include <functional>
#include <new>

// Gives both entry points C linkage and default visibility, so a host finds them by their plain
// names.
#define KRT_EXPORT extern "C" __attribute__((visibility("default")))

KRT_EXPORT krt::boot::IAVRootloader* OpenAVRootloader(krt::boot::IBootloaderHost* host)
{
    // A null host gives a null loader, and any exception from construction, a failed allocation
    // included, becomes a null return.
    if (host == nullptr)
        return nullptr;
    try {
        return new krt::firmware::Loader(host);
    } catch (...) {
        return nullptr;
    }
}

KRT_EXPORT krt::boot::IBootConnection* OpenCOM(const char16_t* portName, krt::boot::IBootloaderHost* host)
{
    try {
        // A null port name gives an empty name, and a longer name is cut to 256 UTF-16 units.
        std::u16string name = portName ? std::u16string(portName).substr(0, 256) : std::u16string();
        std::function<void()> pump;
        if (host != nullptr)
            pump = [host] { host->PumpMessages(); };
        auto* connection = new krt::firmware::SerialConnection(std::move(name), std::move(pump));
        // A connection that failed to open is still returned; the host is told why once,
        // reasonTold is set, and an exception from Output is swallowed.
        if (!connection->IsOpen() && host != nullptr) {
            try {
                host->Output(connection->LastError(), krt::boot::kOutputError);
                connection->reasonTold = true;
            } catch (...) {
            }
        }
        return connection;
    } catch (...) {
        return nullptr;
    }
}
