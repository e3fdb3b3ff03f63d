#pragma once
// What the main window asks of the bootloader library binding when the user
// closes it.

namespace krt::app {

class BootloaderBinding {
public:
    virtual ~BootloaderBinding() = default;
    // 0 while no firmware operation runs.
    [[nodiscard]] virtual int Mode() const = 0;
    // Asks a running operation to stop.
    virtual void Disconnect() = 0;
};

} // namespace krt::app
