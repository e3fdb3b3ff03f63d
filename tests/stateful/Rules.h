#pragma once
// The model's rules, written from the description of the link and apart from
// its code: what a reply changes in the window's picture of the controller,
// which frame a reply makes a running chain send next, and which reply
// answers which frame.

#include "config/DeviceConfig.h"

#include <optional>
#include <string>
#include <vector>

namespace krt::stateful {

using Bytes = std::vector<int>;

[[nodiscard]] std::string Hex(const Bytes& bytes);

// Frames as the tool sends them (slots 0..length-1).
[[nodiscard]] Bytes IdentifyBytes();
[[nodiscard]] Bytes DefaultsBytes();
[[nodiscard]] Bytes ParameterBytes(int number, int mode, int value);
[[nodiscard]] Bytes ItemBytes(int item, int mode, int first, int second);
[[nodiscard]] Bytes CaptureBytes(int capture);

// The reply `reply` answers `frame`: same letter and number, for "Q" and "Y"
// the same mode, and for a point-table read the index asked for.
[[nodiscard]] bool Answers(const Bytes& reply, const Bytes& frame);

// What a chain sends after an accepted reply.
struct Next {
    bool requestRead = false;   // a new read: the port is reopened, then "Q" 0
    std::optional<Bytes> frame; // the next step (also the "Q" 0 of a new read)
};

// The picture is changed first (ApplyReply), then the next step is built from
// it and from the frame the reply answered (whose value bytes some steps repeat).
[[nodiscard]] Next NextStep(const Bytes& reply, const Bytes& answered,
                            const config::DeviceConfig& picture);

// The window's picture after an accepted reply; `portBaud` is the rate the
// port runs at (the identify reply shows it).
void ApplyReply(config::DeviceConfig& picture, const Bytes& reply, int portBaud);

// The parameter a numeric entry writes, and its value in the picture.
[[nodiscard]] int& EntryValue(config::DeviceConfig& picture, int parameter);
[[nodiscard]] int& ListValue(config::DeviceConfig& picture, int parameter);

// Radius text recomputed from the bearings, as far as they are numbers.
void RecomputeRadius(config::DeviceConfig& picture);

// The calibration's corrected clockwise bearing after step 3; nullopt when
// step 2's bearing stands.
[[nodiscard]] std::optional<int> Corrected(int maximum, int minimum);

// The number of points the table loops run over (the held count, bounded).
[[nodiscard]] int PointCount(const config::DeviceConfig& picture);

} // namespace krt::stateful
