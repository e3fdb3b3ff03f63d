// The window's side of a transfer shows the time it still needs, from the
// library's progress and a clock the test moves.
#include "FakeBootloader.h"

#include "app/FirmwareHost.h"

#include <gtest/gtest.h>

namespace krt::app::test {
namespace {

using namespace std::chrono_literals;
using Clock = firmware::TimeLeft::Clock;

TEST(FirmwareHostTimeLeft, ProgressAtAMeasuredRateShowsTheTimeLeftAndTheEndClearsIt)
{
    Clock::time_point now{};
    QStringList shown;
    FirmwareHost::Window window{};
    window.logLine = [](const QString&) {};
    window.appendLine = [](const QString&) {};
    window.clearLog = [] {};
    window.setButtonCaption = [](const QString&) {};
    window.showProgress = [](int) {};
    window.showTimeLeft = [&](const QString& text) { shown << text; };
    window.now = [&] { return now; };
    FirmwareHost host(window);
    FakeLibrary library(&host);
    host.SetLibrary(&library);

    library.set(boot::kModeConnected);
    library.set(boot::kModeWorking);
    host.Output(u"Programming 240 pages of 128 bytes", 0);
    now += 10s;
    host.Output(u"Written 24 of 240 pages", 10);
    now += 50s;
    host.Output(u"Written 120 of 240 pages", 50);
    host.Output(u"A line outside the transfer", boot::kOutputError);
    library.set(boot::kModeConnected);
    // Before any progress nothing is known; then 10 % per 10 s, then 50 % per 60 s.
    EXPECT_EQ(shown, (QStringList{QString(), QString(), QStringLiteral("1 min 30 s left"),
                                  QStringLiteral("1 min 00 s left"), QString()}));
    host.SetLibrary(nullptr);
}

}  // namespace
}  // namespace krt::app::test
