#pragma once
// The link's seams as the window program provides them: Qt timers, message
// boxes and a blocking pause.

#include "protocol/Seams.h"

#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class QWidget;

namespace krt::app {

// A periodic QTimer whose Start leaves a running countdown alone.
class QtTimer final : public protocol::Timer {
public:
    QtTimer(const char* name, int intervalMs, std::function<void()> tick);
    void Start() override;
    void Stop() override;
    [[nodiscard]] bool Running() const override;
    void SetIntervalMs(int milliseconds) override;
    [[nodiscard]] QTimer& Qt() { return timer_; }

private:
    QTimer timer_;
    std::optional<int> nextInterval_; // asked for while running
};

// Modal QMessageBoxes with one OK button: critical for errors, information for notices.
class MessageBoxDialogs final : public protocol::Dialogs {
public:
    MessageBoxDialogs(QWidget* parent, QString title);
    void ShowError(const std::string& text) override;
    void ShowInfo(const std::string& text) override;
    bool Confirm(const std::string& text) override;

private:
    QWidget* parent_;
    QString title_;
};

// Blocks the user-interface thread; replies wait in the port meanwhile.
class BlockingPause final : public protocol::Pauser {
public:
    void Pause(int milliseconds) override;
};

} // namespace krt::app
