#pragma once
// A scripted controller for the chain tests: answers every frame with the reply
// a controller gives, read values from its own tables.

#include <array>
#include <functional>

#include "Fakes.h"

namespace krt::protocol::test {

struct ScriptedController {
    std::array<int, 22> parameters{};
    std::array<int, 14> items{};
    // Lets a test change the index echo of a table reply.
    std::function<int(int table, int index)> echo = [](int, int index) { return index; };

    static int Entry(int table, int index) { return table * 100 + index; }

    [[nodiscard]] Bytes Answer(const Bytes& f) const {
        const int letter = f.at(0), n = f.at(1), mode = f.at(2);
        auto field = [](int v) { return std::array<int, 2>{(v >> 8) & 0xFF, v & 0xFF}; };
        if (mode == ModeRead && letter == LetterQ) {
            const auto v = field(parameters.at(n));
            return {letter, n, 0, v[0], v[1], 0, 0, 0x0D};
        }
        if (mode == ModeRead && letter == LetterY && n < 14) {
            const auto v = field(items.at(n));
            return {letter, n, 0, v[0], v[1], 0, 0, 0x0D};
        }
        if (mode == ModeRead && letter == LetterY) {
            const int index = f.at(3) * 256 + f.at(4);
            const auto i = field(echo(n, index));
            const auto v = field(Entry(n, index));
            return {letter, n, 0, i[0], i[1], v[0], v[1], 0x0D};
        }
        // Acknowledgements echo the frame's slots.
        Bytes ack{letter, n, mode, f.at(3), f.at(4), 0, 0, 0x0D};
        if (letter == LetterY) {
            ack[5] = f.at(5);
            ack[6] = f.at(6);
        }
        return ack;
    }

    // Answers every frame the link sends until it sends no more.
    void Serve(Rig& rig) const {
        for (std::size_t answered = 0; answered < 1000;) {
            const auto frames = rig.port.Frames();
            if (frames.size() == answered)
                return;
            answered = frames.size();
            rig.Arrive(Answer(frames.back()));
        }
    }
};

} // namespace krt::protocol::test
