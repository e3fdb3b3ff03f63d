// The message of a controller that did not answer the identify: what was seen
// on the port follows it, and where nothing was seen it stays as it was.

#include "AppTestSupport.h"

#include "fixtures/CatHolder.h"
#include "fixtures/PtyPair.h"
#include "serial/DeviceAccess.h"

#include <QFile>
#include <QString>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace krt::app::test {
namespace {

using krt::test::CatHolder;
using krt::test::PtyPair;

class NoReplyCause : public AppTest {};

bool SeenHolding(const std::string& device, const char* program)
{
    for (int i = 0; i < 500; ++i) {
        for (const serial::Holder& h : serial::HoldersOf(device))
            if (h.program == program)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(NoReplyCause, FollowsTheMessageWhereAProgramWasSeenOnThePortAndOnlyThen)
{
    ASSERT_TRUE(QFile::copy(DataDirectory() + QStringLiteral("/KRT-M_language.csv"), path(QStringLiteral("KRT-M_language.csv"))));
    const std::string message = "No reply from the controller on COM3: !";
    for (const bool catReads : {false, true}) {
        SCOPED_TRACE(catReads ? "a cat reads the port too" : "nothing else on the port");
        PtyPair pty(3, path(QStringLiteral("ports")).toStdString());
        writeFile(QStringLiteral("KRT-M.ini"), "3\r\nEN\r\n50\r\n50\r\n");
        dialogs = {};
        const auto window = makeWindow();
        ASSERT_EQ(pty.read(3), (std::vector<std::uint8_t>{0x49, 0x02, 0x0D}));
        std::unique_ptr<CatHolder> cat;
        if (catReads) {
            // Only a privileged program opens a port that the window holds exclusively.
            if (::geteuid() != 0)
                GTEST_SKIP() << "a second reader of an exclusively held port needs root";
            cat = std::make_unique<CatHolder>(pty.slavePath());
            ASSERT_TRUE(SeenHolding(pty.slavePath(), "cat"));
        }
        // The identify at 4800 and at 9600 baud goes unanswered.
        window->link().IdentifyTimerTick();
        window->link().IdentifyTimerTick();
        ASSERT_EQ(dialogs.errors.size(), 1u);
        const std::string& shown = dialogs.errors.front();
        if (!catReads) {
            EXPECT_EQ(shown, message);
            continue;
        }
        const std::string named = "is open in cat, pid " + std::to_string(cat->pid());
        EXPECT_EQ(shown.rfind(message + "\n", 0), 0u) << shown;
        EXPECT_NE(shown.find(named), std::string::npos) << shown;
        EXPECT_FALSE(window->logPane().Lines().filter(QString::fromStdString(named)).isEmpty())
            << window->logPane().Lines().join(u'\n').toStdString();
    }
}

} // namespace
} // namespace krt::app::test
