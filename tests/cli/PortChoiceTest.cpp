// krt on a machine made of temporary folders and real pseudo-terminals: the
// ports list shows the USB adapters no number reaches, "assign" gives one a
// number, and without --port or --device the one port or adapter is used.
#include "cli/Commands.h"
#include "cli/Errors.h"
#include "cli/PortTarget.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "fixtures/PtyPair.h"

namespace krt::cli::test {
namespace {

namespace fs = std::filesystem;
using krt::test::PtyPair;

// A ports folder, a device root with by-id names, and a folder for ptys that
// no number reaches. KRT_PORTS_DIR is put back afterwards (a device path sets it).
class Machine : public ::testing::Test {
protected:
    Machine() {
        char dir[] = "/tmp/krt-cli-machine-XXXXXX";
        root_ = ::mkdtemp(dir) ? dir : "";
        fs::create_directories(portsDir());
        fs::create_directories(devRoot() + "/serial/by-id");
        fs::create_directories(root_ + "/elsewhere");
        if (const char* old = std::getenv("KRT_PORTS_DIR"))
            oldEnv_ = old;
        // A sys root of its own: what this machine's /sys says of its ttyS ports plays no part.
        options.places = {portsDir(), devRoot(), root_ + "/sys"};
    }
    ~Machine() override {
        oldEnv_ ? (void)::setenv("KRT_PORTS_DIR", oldEnv_->c_str(), 1) : (void)::unsetenv("KRT_PORTS_DIR");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    [[nodiscard]] std::string portsDir() const { return root_ + "/ports"; }
    [[nodiscard]] std::string devRoot() const { return root_ + "/dev"; }
    [[nodiscard]] std::string elsewhere() const { return root_ + "/elsewhere"; }

    // A USB adapter no number reaches: /dev/ttyUSB0 and its by-id name.
    std::string PlugAdapter(const PtyPair& pty) {
        fs::create_symlink(pty.slavePath(), devRoot() + "/ttyUSB0");
        const std::string byId = devRoot() + "/serial/by-id/usb-FTDI_FT232R_X9-if00-port0";
        fs::create_symlink(pty.slavePath(), byId);
        return byId;
    }

    std::string root_;
    std::optional<std::string> oldEnv_;
    CommonOptions options;
};

TEST_F(Machine, PortsListsTheAdaptersNoNumberReachesAndAssignGivesOneTheFirstFreeNumber) {
    PtyPair com1{1, portsDir()};
    PtyPair adapter{1, elsewhere()};
    const std::string byId = PlugAdapter(adapter);

    std::ostringstream listed;
    ListPorts(options, listed);
    EXPECT_EQ(listed.str(), "COM1  " + com1.slavePath() + "  Free\n-  " + devRoot() + "/ttyUSB0  " + byId +
                                "  No port number yet: krt assign gives it one\n");
    options.json = true;
    std::ostringstream json;
    ListPorts(options, json);
    const auto j = nlohmann::json::parse(json.str());
    ASSERT_EQ(j.at("adapters").size(), 1u);
    EXPECT_EQ(j.at("adapters")[0].at("by_id").get<std::string>(), byId);
    EXPECT_EQ(j.at("ports")[0].at("number").get<int>(), 1);

    options.json = false;
    std::ostringstream assigned;
    AssignPort(options, "", assigned);
    EXPECT_EQ(assigned.str(), "COM2 = " + byId + "\n");
    EXPECT_EQ(fs::read_symlink(portsDir() + "/COM2"), byId);

    // Now every adapter has its number: asked again by name, it keeps it.
    try {
        AssignPort(options, "", assigned);
        ADD_FAILURE() << "no adapter was left to assign";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exit(), Exit::Port);
    }
    std::ostringstream again;
    AssignPort(options, byId, again);
    EXPECT_EQ(again.str(), "COM2 = " + byId + " (it had that number already)\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(portsDir() + "/COM3")));
}

TEST_F(Machine, AssignNeedsToBeToldWhichOfSeveralAdapters) {
    PtyPair first{1, elsewhere()};
    PtyPair second{2, elsewhere()};
    fs::create_symlink(first.slavePath(), devRoot() + "/ttyUSB0");
    fs::create_symlink(second.slavePath(), devRoot() + "/ttyACM0");
    std::ostringstream out;
    try {
        AssignPort(options, "", out);
        ADD_FAILURE() << "an adapter was chosen";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exit(), Exit::Usage);
        EXPECT_NE(std::string(e.what()).find(devRoot() + "/ttyUSB0"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(devRoot() + "/ttyACM0"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(portsDir()));
}

TEST_F(Machine, PortsListsTheAdaptersInTheirNaturalOrder) {
    PtyPair first{1, elsewhere()};
    PtyPair second{2, elsewhere()};
    // ttyUSB10 gets the device whose path sorts first, so neither the devices'
    // order nor a plain text order of the names puts ttyUSB2 first.
    const bool firstSortsFirst = first.slavePath() < second.slavePath();
    fs::create_symlink((firstSortsFirst ? first : second).slavePath(), devRoot() + "/ttyUSB10");
    fs::create_symlink((firstSortsFirst ? second : first).slavePath(), devRoot() + "/ttyUSB2");
    std::ostringstream listed;
    ListPorts(options, listed);
    EXPECT_EQ(listed.str(), "-  " + devRoot() + "/ttyUSB2  No port number yet: krt assign gives it one\n-  " + devRoot() +
                                "/ttyUSB10  No port number yet: krt assign gives it one\n");
}

// The adapter's number must neither hide a serial port the machine has (a
// number without an entry reaches its ttyS device) nor lie beyond the numbers
// the window's port list offers.
TEST_F(Machine, AssignGivesNoNumberThatReachesABuiltInPortOrThatTheWindowCannotShow) {
    PtyPair builtIn{1, elsewhere()};
    fs::create_symlink(builtIn.slavePath(), devRoot() + "/ttyS0"); // the machine's COM1
    PtyPair adapter{2, elsewhere()};
    std::ostringstream assigned;
    AssignPort(options, adapter.slavePath(), assigned);
    EXPECT_EQ(assigned.str(), "COM2 = " + adapter.slavePath() + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(portsDir() + "/COM1")));

    // COM3 to COM32 are taken too (an entry leading nowhere keeps its number).
    for (int n = 3; n <= 32; ++n)
        fs::create_symlink("/krt-gone-" + std::to_string(n), portsDir() + "/COM" + std::to_string(n));
    PtyPair another{3, elsewhere()};
    try {
        AssignPort(options, another.slavePath(), assigned);
        ADD_FAILURE() << "a number was given: " << assigned.str();
    } catch (const CliError& e) {
        EXPECT_EQ(e.exit(), Exit::Port);
        EXPECT_EQ(std::string(e.what()), "No free port number: COM1 to COM32 are all taken in " + portsDir());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(portsDir() + "/COM33")));
}

TEST_F(Machine, WithoutPortOrDeviceTheOnlyPortOrAdapterIsUsedAndNamed) {
    enum class Has { Nothing, Port, Adapter, Both };
    const struct {
        const char* what;
        Has has;
        bool quiet;
        std::optional<Exit> refused;
        bool portHeld = false; // another program has COM3 locked
    } cases[] = {
        {"one port", Has::Port, false, std::nullopt},
        {"one port, quietly", Has::Port, true, std::nullopt},
        {"one adapter", Has::Adapter, false, std::nullopt},
        {"a port and an adapter", Has::Both, false, Exit::Usage},
        {"nothing at all", Has::Nothing, false, Exit::Port},
        {"a held port and an adapter", Has::Both, false, std::nullopt, true},
        {"only a held port", Has::Port, false, Exit::Port, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(portsDir());
        fs::remove_all(devRoot());
        fs::create_directories(portsDir());
        fs::create_directories(devRoot() + "/serial/by-id");
        std::optional<PtyPair> port;
        std::optional<PtyPair> adapter;
        std::string byId;
        if (c.has == Has::Port || c.has == Has::Both)
            port.emplace(3, portsDir());
        if (c.has == Has::Adapter || c.has == Has::Both) {
            adapter.emplace(1, elsewhere());
            byId = PlugAdapter(*adapter);
        }
        int holder = -1;
        if (c.portHeld) {
            holder = ::open(port->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        // Only what can be opened counts; a port that cannot is named with the reason.
        const std::string held = c.portHeld ? "; cannot be used: COM3 (" + port->slavePath() + "): In use by another program" : "";
        options.quiet = c.quiet;
        std::ostringstream err;
        try {
            const PortTarget target(options, err);
            ASSERT_FALSE(c.refused) << "took " << target.Name();
            if (port && !c.portHeld) {
                EXPECT_EQ(target.Com(), 3);
                EXPECT_EQ(err.str(), c.quiet ? "" : "krt: using COM3 (" + port->slavePath() + "), the only usable port found\n");
            } else {
                EXPECT_EQ(target.Name(), byId);
                EXPECT_EQ(err.str(), "krt: using " + byId +
                                         ", the only usable serial adapter found (krt assign gives it a port number)" +
                                         held + "\n");
            }
        } catch (const CliError& e) {
            ASSERT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.exit(), *c.refused);
            EXPECT_EQ(err.str(), "");
            if (c.portHeld)
                EXPECT_EQ(std::string(e.what()), "no serial port that this user can open" + held);
            if (c.has == Has::Both) {
                EXPECT_NE(std::string(e.what()).find("COM3"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(byId), std::string::npos) << e.what();
            }
        }
        if (holder >= 0)
            ::close(holder);
    }
    // A port given is taken as it is, without a look around.
    options.port = 7;
    options.quiet = false;
    std::ostringstream err;
    const PortTarget given(options, err);
    EXPECT_EQ(given.Com(), 7);
    EXPECT_EQ(err.str(), "");
}

} // namespace
} // namespace krt::cli::test
