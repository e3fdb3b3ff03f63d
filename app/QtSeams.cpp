/*
 * Adapts Qt to the protocol layer's seams. QtTimer wraps one QTimer whose timeout runs the given
 * tick; MessageBoxDialogs shows modal message boxes under one parent and title; BlockingPause
 * sleeps the calling thread. A period set while the timer runs is parked in nextInterval_, and the
 * next Start applies it.
 */
#include "app/QtSeams.h"

#include <QMessageBox>
#include <QThread>

namespace krt::app {

QtTimer::QtTimer(const char* name, int intervalMs, std::function<void()> tick)
{
    timer_.setObjectName(QString::fromLatin1(name));
    timer_.setInterval(intervalMs);
    QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
}

void QtTimer::Start()
{
    // A second Start while the timer counts returns here, so the running period keeps its
    // remaining time and any parked period waits.
    if (timer_.isActive())
        return;
    if (nextInterval_) {
        timer_.setInterval(*nextInterval_);
        nextInterval_.reset();
    }
    timer_.start();
}

void QtTimer::Stop()
{
    timer_.stop();
}

void QtTimer::SetIntervalMs(int milliseconds)
{
    // A running countdown is left as it is (setInterval would restart it):
    // the new period comes with the next start.
    if (timer_.isActive())
        nextInterval_ = milliseconds;
    else
        timer_.setInterval(milliseconds);
}

bool QtTimer::Running() const
{
    return timer_.isActive();
}

MessageBoxDialogs::MessageBoxDialogs(QWidget* parent, QString title) : parent_(parent), title_(std::move(title)) {}

void MessageBoxDialogs::ShowError(const std::string& text)
{
    QMessageBox::critical(parent_, title_, QString::fromStdString(text));
}

void MessageBoxDialogs::ShowInfo(const std::string& text)
{
    QMessageBox::information(parent_, title_, QString::fromStdString(text));
}

bool MessageBoxDialogs::Confirm(const std::string& text)
{
    // No is the default button, so Enter declines; any answer other than Yes gives false.
    return QMessageBox::warning(parent_, title_, QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No)
        == QMessageBox::Yes;
}

void BlockingPause::Pause(int milliseconds)
{
    // The event loop does not run during the sleep, so timer ticks and queued port events are
    // handled only after it returns.
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

} // namespace krt::app
