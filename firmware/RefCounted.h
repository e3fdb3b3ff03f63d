#pragma once
// The three base operations for one of the library's interfaces.

#include "firmware/AVRootloader.h"

#include <atomic>

namespace krt::firmware {

template <typename Interface>
class RefCounted : public Interface {
public:
    boot::Result queryInterface(const boot::Iid& iid, void** object) override
    {
        if (object == nullptr)
            return boot::kNoInterface;
        if (iid == boot::kIidBootBase || iid == ownIid) {
            this->addRef();
            *object = static_cast<Interface*>(this);
            return boot::kOk;
        }
        *object = nullptr;
        return boot::kNoInterface;
    }
    std::uint32_t addRef() override { return ++count_; }
    std::uint32_t release() override
    {
        const std::uint32_t left = --count_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    explicit RefCounted(const boot::Iid& iid) : ownIid(iid) {}
    // Virtual here, after the interface's operations, so the layout the host
    // sees is unchanged.
    virtual ~RefCounted() = default;

private:
    const boot::Iid ownIid;
    std::atomic<std::uint32_t> count_{1};
};

}  // namespace krt::firmware
