#pragma once
// A connection the tests hand the real library: always open, any line settings
// taken, and what the "device" answers queued until the library reads it.
// Subclasses decide what a write makes the device answer.

#include "firmware/AVRootloader.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace krt::firmware::test {

class QueuedLine : public boot::IBootConnection {
public:
    explicit QueuedLine(std::int32_t baud) : baud_(baud) {}

    boot::Result queryInterface(const boot::Iid&, void** object) override
    {
        *object = nullptr;
        return boot::kNoInterface;
    }
    std::uint32_t addRef() override { return ++count_; }
    std::uint32_t release() override
    {
        const auto left = --count_;
        if (left == 0)
            delete this;
        return left;
    }
    const char16_t* PortName() override { return u"\\\\.\\COM3"; }
    std::int32_t IsOpen() override { return 1; }
    void Close() override {}
    boot::Result SetLine(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override
    {
        return boot::kOk;
    }
    std::int32_t Baud() override { return baud_; }
    std::int32_t OneWire() override { return 0; }
    std::int32_t Read(std::uint8_t* buffer, std::int32_t capacity, std::int32_t) override
    {
        collect();
        const auto n = std::min(pending_.size(), static_cast<std::size_t>(capacity));
        std::copy_n(pending_.begin(), n, buffer);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<std::int32_t>(n);
    }
    void Purge() override { pending_.clear(); }
    const char16_t* LastError() override { return u""; }

protected:
    virtual ~QueuedLine() = default;
    // Called before each read: a device that answers in its own time queues it here.
    virtual void collect() {}

    std::vector<std::uint8_t> pending_;

private:
    std::int32_t baud_;
    std::atomic<std::uint32_t> count_{1};
};

}  // namespace krt::firmware::test
