/*
 * Checks the pure helpers of the device configuration against worked numbers: the two-byte wire
 * encoding, the texts made for display, the visibility and list choices that follow from a
 * setting, and the bounds on point tables and calibration items.
 */
#include <gtest/gtest.h>

#include "config/DeviceConfig.h"
#include "config/StrToInt.h"
#include "config/WireEncoding.h"

namespace krt::config {
namespace {

struct FieldCase {
    int value;
    int high;
    int low;
};

// Negative values wrap modulo 65536: -10 becomes 65526, high 0xFF, low 0xF6; 300 is 0x012C, and
// 65535 gives the bytes -1 would.
const FieldCase fieldCases[] = {
    {0, 0x00, 0x00}, {300, 0x01, 0x2C}, {-10, 0xFF, 0xF6}, {180, 0x00, 0xB4},
    {-180, 0xFF, 0x4C}, {9600, 0x25, 0x80}, {4800, 0x12, 0xC0}, {65535, 0xFF, 0xFF},
};

TEST(WireEncoding, EncodesSixteenBitBigEndianTwosComplement) {
    for (const auto& c : fieldCases) {
        const auto field = EncodeField(c.value);
        EXPECT_EQ(field.high, c.high) << c.value;
        EXPECT_EQ(field.low, c.low) << c.value;
    }
}

TEST(WireEncoding, DecodesUnsignedSignedAndListIndex) {
    // 0xFF4C read unsigned is 65356, read signed 65356 - 65536 = -180; 0x8000 and 0x7FFF are the
    // two ends of the signed range.
    EXPECT_EQ(DecodeUnsigned(0xFF, 0x4C), 65356);
    EXPECT_EQ(DecodeSigned(0xFF, 0x4C), -180);
    EXPECT_EQ(DecodeSigned(0x00, 0xB4), 180);
    EXPECT_EQ(DecodeSigned(0x80, 0x00), -32768);
    EXPECT_EQ(DecodeSigned(0x7F, 0xFF), 32767);
    // The high byte 0x12 is not added; only the low byte counts.
    EXPECT_EQ(DecodeListIndex(0x12, 0x02), 2);
}

TEST(DeviceConfig, FirmwareShowsDigitPointDigit) {
    // A tens digit, a point and a units digit: 123 keeps only 1 and 2, and 5 ends with the point.
    EXPECT_EQ(FirmwareDisplay(11), "1.1");
    EXPECT_EQ(FirmwareDisplay(5), "5.");
    EXPECT_EQ(FirmwareDisplay(123), "1.2");
}

TEST(DeviceConfig, RadiusIsClockwiseMinusCounterClockwiseWithDegrees) {
    DeviceConfig c;
    c.BearingCCW = "120";
    c.BearingCW = "480";
    // 480 - 120 = 360, then the degree sign.
    EXPECT_EQ(RadiusDisplay(c), "360°");
    c.BearingCW = "x";
    EXPECT_THROW((void)RadiusDisplay(c), ConversionError);
}

TEST(DeviceConfig, SpeedControlsFollowTheSpeedFunction) {
    // Function 1 shows all three controls, 2 only the angle, any other value none.
    EXPECT_TRUE(SpeedControlsVisibility(1).lowAndHigh);
    EXPECT_TRUE(SpeedControlsVisibility(1).angle);
    EXPECT_FALSE(SpeedControlsVisibility(2).lowAndHigh);
    EXPECT_TRUE(SpeedControlsVisibility(2).angle);
    for (int f : {-1, 0, 3}) {
        EXPECT_FALSE(SpeedControlsVisibility(f).lowAndHigh) << f;
        EXPECT_FALSE(SpeedControlsVisibility(f).angle) << f;
    }
}

TEST(DeviceConfig, HostBaudRatesSelectTheirListEntry) {
    EXPECT_EQ(HostBaudIndexForRate(4800), 0);
    EXPECT_EQ(HostBaudIndexForRate(9600), 1);
    EXPECT_EQ(HostBaudIndexForRate(19200), 2);
    EXPECT_EQ(HostBaudIndexForRate(38400), 3);
    EXPECT_EQ(HostBaudIndexForRate(1200), std::nullopt);
    // Only selection 1 keeps its entry; 2 and 3 give -1.
    EXPECT_EQ(HostBaudListSelection(1), 1);
    EXPECT_EQ(HostBaudListSelection(2), -1);
    EXPECT_EQ(HostBaudListSelection(3), -1);
}

TEST(DeviceConfig, StartsWithTheInitialTexts) {
    const DeviceConfig c;
    EXPECT_EQ(c.Mux, "Mux");
    EXPECT_EQ(c.AdcMin, "min");
    EXPECT_EQ(c.AdcMax, "max");
    EXPECT_EQ(c.BearingCCW, "0");
    EXPECT_EQ(c.BearingCW, "0");
    EXPECT_EQ(c.PointCountText, "0");
    EXPECT_EQ(c.RadiusText, "max");
    EXPECT_EQ(c.Protocol, -1);
    EXPECT_EQ(c.Delay, 0);
}

TEST(DeviceConfig, PointCountIsBoundedToTheTables) {
    DeviceConfig c;
    c.PointCountText = "40";
    // Counts are clamped to 0..MaxPoints, so a text cannot index past a table.
    EXPECT_EQ(BoundedPointCount(c), MaxPoints);
    c.PointCountText = "-3";
    EXPECT_EQ(BoundedPointCount(c), 0);
    c.PointCountText = "5";
    EXPECT_EQ(BoundedPointCount(c), 5);
}

TEST(DeviceConfig, PointEntriesExistOnlyForTables14To17AndIndices1To36) {
    DeviceConfig c;
    EXPECT_EQ(PointEntry(c, 14, 0), nullptr);
    EXPECT_EQ(PointEntry(c, 14, 37), nullptr);
    EXPECT_EQ(PointEntry(c, 13, 1), nullptr);
    EXPECT_EQ(PointEntry(c, 18, 1), nullptr);
    ASSERT_NE(PointEntry(c, 17, 36), nullptr);
    *PointEntry(c, 17, 36) = 9;
    // Table 17 is row 17 - 14 = 3, and the index is used as is.
    EXPECT_EQ(c.PointTable[3][36], 9);
}

TEST(DeviceConfig, CalibrationItemsOneToSixAreTheHeldTexts) {
    DeviceConfig c;
    EXPECT_EQ(CalibrationItemText(c, 1), &c.Mux);
    EXPECT_EQ(CalibrationItemText(c, 6), &c.PointCountText);
    EXPECT_EQ(CalibrationItemText(c, 0), nullptr);
    EXPECT_EQ(CalibrationItemText(c, 7), nullptr);
}

} // namespace
} // namespace krt::config
