// Every configuration a read can leave loads back from the file a save writes
// of it: over the same controller it is the same configuration, over another
// one the file's values win except where the file holds no list selection or
// no points.
#include "config/ConfigFile.h"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <string>

namespace krt::config {
namespace {

// A 16-bit field as a read decodes it, its extremes drawn often.
rc::Gen<int> Field(int minimum, int maximum) {
    return rc::gen::oneOf(rc::gen::element(minimum, maximum, 0, std::clamp(255, minimum, maximum)),
                          rc::gen::inRange(minimum, maximum + 1));
}

// A list choice as a read decodes it (slot 4 alone): an item, or an unused slot.
rc::Gen<int> ListValue(int items) {
    return rc::gen::oneOf(rc::gen::inRange(0, items), rc::gen::element(items, 255), rc::gen::inRange(0, 256));
}

std::string Text(int value) {
    return std::to_string(value);
}

// The configuration a read of some controller leaves.
DeviceConfig ReadState() {
    DeviceConfig c;
    c.HostBaud = *rc::gen::element(-1, 0, 1, 2, 3); // -1: a rate no list entry stands for
    c.Protocol = *ListValue(ProtocolItems);
    c.SpeedFunction = *ListValue(SpeedFunctionItems);
    c.LowSpeed = *ListValue(SpeedItems);
    c.HighSpeed = *ListValue(SpeedItems);
    c.SpeedAngle = *ListValue(SpeedItems);
    c.Delay = *Field(0, 65535);
    c.Tolerance = *Field(0, 65535);
    c.AntennaOffset = *Field(-32768, 32767);
    c.EndStopCW = *Field(-32768, 32767);
    c.EndStopCCW = *Field(-32768, 32767);
    c.Mux = Text(*Field(0, 65535));
    c.AdcMin = Text(*Field(0, 65535));
    c.AdcMax = Text(*Field(0, 65535));
    c.BearingCCW = Text(*Field(0, 65535));
    c.BearingCW = Text(*Field(0, 65535));
    c.PointCountText = Text(*rc::gen::oneOf(rc::gen::inRange(0, MaxPoints + 1), Field(0, 65535)));
    c.RadiusText = RadiusDisplay(c);
    for (auto& table : c.PointTable)
        for (int i = 1; i <= MaxPoints; ++i)
            table[i] = *Field(0, 65535);
    return c;
}

RC_GTEST_PROP(ConfigFileRoundTrip, AFileSavedFromAReadLoadsBackToTheSameConfiguration, ()) {
    const DeviceConfig read = ReadState();
    RC_ASSERT(ReadConfigFile(ConfigFileText(read), read) == read);
}

RC_GTEST_PROP(ConfigFileRoundTrip, AFileLoadedOverAnotherControllerTakesOverWhatItHolds, ()) {
    const DeviceConfig saved = ReadState();
    const DeviceConfig other = ReadState();
    DeviceConfig expected = saved;
    const auto keepOther = [&](int DeviceConfig::*field, int items) {
        if (saved.*field < 0 || saved.*field >= items)
            expected.*field = other.*field;
    };
    keepOther(&DeviceConfig::HostBaud, HostBaudListItems);
    keepOther(&DeviceConfig::Protocol, ProtocolItems);
    keepOther(&DeviceConfig::SpeedFunction, SpeedFunctionItems);
    keepOther(&DeviceConfig::LowSpeed, SpeedItems);
    keepOther(&DeviceConfig::HighSpeed, SpeedItems);
    keepOther(&DeviceConfig::SpeedAngle, SpeedItems);
    const int points = BoundedPointCount(saved);
    for (std::size_t t = 0; t < expected.PointTable.size(); ++t)
        for (int i = points + 1; i <= MaxPoints; ++i)
            expected.PointTable[t][i] = other.PointTable[t][i];
    // What no file carries is the other controller's.
    expected.FirmwareVersion = other.FirmwareVersion;
    expected.FirmwareText = other.FirmwareText;
    expected.BaudText = other.BaudText;
    RC_ASSERT(ReadConfigFile(ConfigFileText(saved), other) == expected);
}

} // namespace
} // namespace krt::config
