#pragma once
// The link to one controller: the shared frame buffers, the reply handler that
// drives the read and write chains, and the supervision of the connection.
// Everything runs on the user-interface thread.

#include <array>
#include <cstdint>

#include "config/DeviceConfig.h"
#include "config/TextTable.h"
#include "protocol/Seams.h"

namespace krt::protocol {

class Link {
public:
    struct Seams {
        Port& port;
        Timer& replyTimer;    // 1000 ms
        Timer& identifyTimer; // 200 ms
        Log& log;
        Dialogs& dialogs;
        Pause& pause;
        View& view;
        const config::TextTable& texts;
    };

    explicit Link(Seams seams);

    // Shared state; each has exactly this one instance.
    std::array<int, 8> CommandFrame{};
    int FrameLength = 0;
    std::array<int, 8> ReplyFrame{};
    int PointIndex = 0;
    int AxisNumber = 1;
    bool Identified = false;
    config::DeviceConfig Config;

    void SendFrame(int length);
    void OnTriggerAvail(std::uint16_t count); // the data-available handler
    void OpenAndIdentify();
    void RequestRead();
    void ChangeBaud(int baud);
    void ReplyTimerTick();
    void IdentifyTimerTick();

private:
    Seams s_;
};

} // namespace krt::protocol
