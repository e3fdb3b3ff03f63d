/*
 * Models the link as the window sees it, with frames as vectors of ints, one per byte. Answers
 * decides whether a reply belongs to the frame sent. ApplyReply changes the DeviceConfig picture,
 * and NextStep then builds the chain's next frame from the updated picture and the answered frame.
 * Reading runs identify, Q 0..21, Y 0..13, then entries of tables 14..17. Writing (mode 1) follows
 * the same order. ApplyReply must run first, because NextStep reads the point count and values
 * from the picture.
 */
#include "Rules.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace krt::stateful {

namespace {

// The ASCII codes of I, Q, Y and V, and carriage return. Every frame ends with CR.
constexpr int I = 0x49, Q = 0x51, Y = 0x59, V = 0x56, CR = 13;
constexpr int LastParameter = 21;
constexpr int LastItem = 13;
constexpr int FirstTable = 14, LastTable = 17;

// A big-endian 16-bit value from two slots, for example 0x03, 0x09 gives 777. at() throws on a
// frame that is too short.
int Field(const Bytes& b, int slot) {
    return b.at(slot) * 256 + b.at(slot + 1);
}
// Reads the 16-bit field as two's complement: 65526 becomes -10, and 32767 stays positive.
int Signed(int field) {
    return field >= 32768 ? field - 65536 : field;
}
bool IsTable(int n) {
    return n >= FirstTable && n <= LastTable;
}

// The whole text must be an integer. stoi skips leading spaces, but trailing characters ("12°")
// and empty or out-of-range text give nullopt, because stoi's exceptions are caught.
std::optional<int> Number(const std::string& text) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Only items 1..6 have a text field in the picture. Every other item gets null, and callers skip
// it.
std::string* ItemText(config::DeviceConfig& c, int item) {
    switch (item) {
    case 1:
        return &c.Mux;
    case 2:
        return &c.AdcMin;
    case 3:
        return &c.AdcMax;
    case 4:
        return &c.BearingCCW;
    case 5:
        return &c.BearingCW;
    case 6:
        return &c.PointCountText;
    default:
        return nullptr;
    }
}

// Maps tables 14..17 to rows 0..3. at() throws for a table or index outside the stored range.
int& Entry(config::DeviceConfig& c, int table, int index) {
    return c.PointTable.at(table - FirstTable).at(index);
}

} // namespace

// Writes each byte as two uppercase hex digits and a space, for example {73, 2} gives "49 02 ".
// The & 0xFF mask keeps a negative int to two digits, and digits holds "XX " plus the terminator.
std::string Hex(const Bytes& bytes) {
    std::string text;
    for (const int b : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02X ", b & 0xFF);
        text += digits;
    }
    return text;
}

Bytes IdentifyBytes() {
    return {I, 2, CR};
}
Bytes DefaultsBytes() {
    return {I, 1, CR};
}

// The value is stored high byte then low byte. Masking turns -10 into 0xFF, 0xF6, which Signed
// reads back as -10.
Bytes ParameterBytes(int number, int mode, int value) {
    return {Q, number, mode, (value >> 8) & 0xFF, value & 0xFF, CR};
}

Bytes ItemBytes(int item, int mode, int first, int second) {
    return {Y, item, mode, (first >> 8) & 0xFF, first & 0xFF, (second >> 8) & 0xFF, second & 0xFF,
            CR};
}

Bytes CaptureBytes(int capture) {
    return {V, capture, 0, 0, 0, 0, CR};
}

// A reply is always 8 bytes ending in CR. Letter and number must match the frame. For Q and Y the
// mode must match too. For a table read, the echoed index must equal the one asked for, so a late
// reply to an earlier entry is not accepted.
bool Answers(const Bytes& reply, const Bytes& frame) {
    if (reply.size() != 8 || frame.size() < 3 || reply[7] != CR)
        return false;
    if (reply[0] != frame[0] || reply[1] != frame[1])
        return false;
    if ((frame[0] == Q || frame[0] == Y) && reply[2] != frame[2])
        return false;
    if (frame[0] == Y && frame[2] == 0 && IsTable(frame[1]))
        return Field(reply, 3) == Field(frame, 3);
    return true;
}

// An unreadable count counts as 0, and any count is clamped into 0..MaxPoints.
int PointCount(const config::DeviceConfig& picture) {
    return std::clamp(Number(picture.PointCountText).value_or(0), 0, config::MaxPoints);
}

// Clockwise minus counterclockwise, with a degree sign: 270 and 90 give "180°". If either bearing
// is not a number, the old text stays.
void RecomputeRadius(config::DeviceConfig& picture) {
    const auto cw = Number(picture.BearingCW);
    const auto ccw = Number(picture.BearingCCW);
    if (cw && ccw)
        picture.RadiusText = std::to_string(*cw - *ccw) + "°";
}

// Only parameters 4 and 7..10 have a numeric entry. Any other number throws logic_error, so a
// sequence that reaches one fails loudly.
int& EntryValue(config::DeviceConfig& c, int parameter) {
    switch (parameter) {
    case 4:
        return c.Delay;
    case 7:
        return c.AntennaOffset;
    case 8:
        return c.EndStopCW;
    case 9:
        return c.EndStopCCW;
    case 10:
        return c.Tolerance;
    default:
        throw std::logic_error("no entry for parameter " + std::to_string(parameter));
    }
}

// Only parameters 0..3, 5 and 6 are lists. Any other number throws logic_error.
int& ListValue(config::DeviceConfig& c, int parameter) {
    switch (parameter) {
    case 0:
        return c.Protocol;
    case 1:
        return c.HostBaud;
    case 2:
        return c.SpeedFunction;
    case 3:
        return c.LowSpeed;
    case 5:
        return c.HighSpeed;
    case 6:
        return c.SpeedAngle;
    default:
        throw std::logic_error("no list for parameter " + std::to_string(parameter));
    }
}

void ApplyReply(config::DeviceConfig& c, const Bytes& r, int portBaud) {
    const int letter = r[0], n = r[1], mode = r[2];
    // The firmware text is the first digit, a point, and the second digit: 11 gives "1.1", 123
    // gives "1.2", and 5 gives "5.". The baud text shows the port's own rate, not a reply field.
    if (letter == I && n == 2) {
        c.FirmwareVersion = Field(r, 3);
        const std::string digits = std::to_string(c.FirmwareVersion);
        c.FirmwareText = digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1, 1) : "");
        c.BaudText = std::to_string(portBaud);
    } else if (letter == Q && mode == 0) {
        const int field = Field(r, 3);
        switch (n) {
        case 0:
            c.Protocol = r[4];
            break;
        case 1:
            // The rate becomes list index 0..3. An unknown rate leaves the index as it was, but
            // still appears as a number in BaudText.
            switch (field) {
            case 4800:
                c.HostBaud = 0;
                break;
            case 9600:
                c.HostBaud = 1;
                break;
            case 19200:
                c.HostBaud = 2;
                break;
            case 38400:
                c.HostBaud = 3;
                break;
            default:
                break;
            }
            c.BaudText = std::to_string(field);
            break;
        case 2:
            c.SpeedFunction = r[4];
            break;
        case 3:
            c.LowSpeed = r[4];
            break;
        case 4:
            c.Delay = field;
            break;
        case 5:
            c.HighSpeed = r[4];
            break;
        case 6:
            c.SpeedAngle = r[4];
            break;
        case 7:
            c.AntennaOffset = Signed(field);
            break;
        case 8:
            c.EndStopCW = Signed(field);
            break;
        case 9:
            c.EndStopCCW = Signed(field);
            break;
        case 10:
            c.Tolerance = field;
            break;
        default:
            break;
        }
    } else if (letter == Y && mode == 0) {
        // For items 1..6 the field is the value. For tables 14..17 the field is the entry index
        // and slots 5..6 hold the value, and indices outside 1..MaxPoints are ignored. The radius
        // is recomputed after every item reply, because items 4 and 5 hold the bearings.
        if (std::string* text = ItemText(c, n))
            *text = std::to_string(Field(r, 3));
        const int index = Field(r, 3);
        if (IsTable(n) && index >= 1 && index <= config::MaxPoints)
            Entry(c, n, index) = Field(r, 5);
        RecomputeRadius(c);
    }
}

// A Next with no frame ends the chain.
Next NextStep(const Bytes& r, const Bytes& answered, const config::DeviceConfig& c) {
    const int letter = r[0], n = r[1], mode = r[2];
    Next next;
    // An identify or defaults reply starts a new read from parameter 0.
    if (letter == I && (n == 1 || n == 2)) {
        next.requestRead = true;
        next.frame = ParameterBytes(0, 0, 0);
    } else if (letter == Q && mode == 0) {
        // The read chain goes Q 0..21, then Y 0.
        next.frame = n < LastParameter ? ParameterBytes(n + 1, 0, 0) : ItemBytes(0, 0, 0, 0);
    } else if (letter == Y && mode == 0) {
        if (n < LastItem) {
            next.frame = ItemBytes(n + 1, 0, 0, 0);
        } else if (n == LastItem) {
            // After item 13 the read goes to table 14, entry 1.
            next.frame = ItemBytes(FirstTable, 0, 1, 0);
        } else if (IsTable(n)) {
            int index = Field(r, 3);
            if (index < 1 || index > config::MaxPoints)
                index =
                    Field(answered, 3); // an echo naming no entry: go on from the index asked for
            // With a count of 3, entries 1, 2 and 3 are read, then the next table starts. Even
            // with a count of 0, each table's entry 1 is asked once. After table 17, no frame
            // follows.
            if (index < PointCount(c))
                next.frame = ItemBytes(n, 0, index + 1, 0);
            else if (n < LastTable)
                next.frame = ItemBytes(n + 1, 0, 1, 0);
        }
    } else if (letter == Q && mode == 1) {
        // After Q 21, writing continues with the items. A mode-1 reply for parameter 0 produces no
        // next frame.
        if (n >= LastParameter) {
            next.frame = ItemBytes(0, 1, 0, 0);
        } else if (n != 0) {
            const int p = n + 1;
            Bytes frame = ParameterBytes(p, 1, 0);
            frame[3] = answered.at(3); // 11..15 and 17..21 repeat the bytes before
            frame[4] = answered.at(4);
            std::optional<int> value;
            switch (p) {
            case 2:
                value = c.SpeedFunction;
                break;
            case 3:
                value = c.LowSpeed;
                break;
            case 4:
                value = c.Delay;
                break;
            case 5:
                value = c.HighSpeed;
                break;
            case 6:
                value = c.SpeedAngle >= 0 ? c.SpeedAngle : 0; // a loaded file's speed angle too
                break;
            case 7:
                value = c.AntennaOffset;
                break;
            case 8:
                value = c.EndStopCW;
                break;
            case 9:
                value = c.EndStopCCW;
                break;
            case 10:
                value = c.Tolerance;
                break;
            case 16:
                value = 0;
                break;
            default:
                break;
            }
            // Parameters 2..10 and 16 take their value from the picture, big-endian, so a negative
            // offset is sent in 16-bit two's complement.
            if (value) {
                frame[3] = (*value >> 8) & 0xFF;
                frame[4] = *value & 0xFF;
            }
            next.frame = frame;
        }
    } else if (letter == Y && mode == 1 && n <= LastTable) {
        if (n < LastItem) {
            Bytes frame = ItemBytes(n + 1, 1, 0, 0);
            frame[3] = answered.at(3); // items 7..13 repeat the bytes before
            frame[4] = answered.at(4);
            config::DeviceConfig copy = c;
            // ItemText needs a non-const DeviceConfig, so it is given a copy. Items 1..6 send
            // their text as a number, and the others keep the bytes repeated from the answered
            // frame.
            if (const std::string* text = ItemText(copy, n + 1)) {
                const auto value = Number(*text);
                if (!value)
                    return next; // a text that is no number ends the write with an error
                frame[3] = (*value >> 8) & 0xFF;
                frame[4] = *value & 0xFF;
            }
            next.frame = frame;
        } else {
            // After item 13, writing starts at table 14, entry 1. Each table runs through
            // PointCount entries, then the next table starts. After the last entry of table 17 the
            // chain ends.
            int table = FirstTable;
            int index = 1;
            if (n != LastItem) {
                table = n;
                index = Field(answered, 3);
                if (index < PointCount(c))
                    ++index;
                else if (n < LastTable)
                    table = n + 1, index = 1;
                else
                    return next; // the last entry of table 17 is written
            }
            // The value comes from the picture's table. at() throws if the index lies outside the
            // stored row.
            next.frame = ItemBytes(table, 1, index, c.PointTable.at(table - FirstTable).at(index));
        }
    }
    return next;
}

// Returns nullopt when the clockwise bearing is more than 180 above the minimum. Otherwise it adds
// 360, or 720 if it is below the minimum, and takes 360 off if that lands more than 540 above the
// minimum. For 100 and 50: 460. For 10 and 350: 730. For 10 and 180: 730 − 360 = 370. For 300 and
// 50: nullopt.
std::optional<int> Corrected(int maximum, int minimum) {
    if (maximum - minimum > 180)
        return std::nullopt;
    int t = maximum + (maximum - minimum >= 0 ? 360 : 720);
    if (t - minimum > 540)
        t -= 360;
    return t;
}

} // namespace krt::stateful
