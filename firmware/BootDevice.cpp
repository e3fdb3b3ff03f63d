/*
 * Builds the IBootDevice from a decoded information block, and on update replaces the block and
 * its UTF-16 texts.
 */
#include "firmware/BootDevice.h"

#include "firmware/Text.h"

namespace krt::firmware {

BootDevice::BootDevice(const proto::DeviceInfo& info) : RefCounted(boot::kIidBootDevice)
{
    update(info);
}

void BootDevice::update(const proto::DeviceInfo& info)
{
    info_ = info;
    name_ = toUtf16(info.name);
    infoText_ = toUtf16(info.info);
}

}  // namespace krt::firmware
