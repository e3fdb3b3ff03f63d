#pragma once
// The boxes the link shows, with what only the window can add: a "No reply
// from the controller" message carries what was seen on the port (a program
// that also has it open, ModemManager or brltty beside a fresh adapter), and
// nothing more where nothing was seen.

#include "protocol/Seams.h"

#include <functional>
#include <string>

namespace krt::app {

class LinkDialogs final : public protocol::Dialogs {
public:
    struct Window {
        protocol::Dialogs& boxes;
        std::function<std::string()> noReplyMessage; // as the link words it for the current port
        std::function<std::string()> noReplyCause;   // what was seen, "" for nothing
    };
    explicit LinkDialogs(Window window) : w_(std::move(window)) {}

    void ShowError(const std::string& text) override;
    void ShowInfo(const std::string& text) override { w_.boxes.ShowInfo(text); }
    bool Confirm(const std::string& text) override { return w_.boxes.Confirm(text); }

private:
    Window w_;
};

// What was seen on `device` (a path or a ports-folder entry) that keeps a
// controller's answer from us: "" for a network port, a missing device or
// nothing seen.
[[nodiscard]] std::string NoReplyCause(const std::string& device);

} // namespace krt::app
