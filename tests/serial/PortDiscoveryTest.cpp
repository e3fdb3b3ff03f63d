// Port discovery on a machine made of real pseudo-terminals: a temporary ports
// folder links them as COM1, COM3, COM12 and COM51, and a temporary device root
// holds the by-id names and a USB adapter that no number reaches yet.

#include "serial/PortDiscovery.h"

#include "fixtures/PtyPair.h"
#include "serial/SerialPort.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using krt::serial::Assign;
using krt::serial::AvailablePorts;
using krt::serial::ErrPermission;
using krt::serial::ErrPortInUse;
using krt::serial::Explain;
using krt::serial::Holder;
using krt::serial::LastOfferedPort;
using krt::serial::PortAccess;
using krt::serial::PortPlaces;
using krt::serial::PortStatus;
using krt::serial::ProbePort;
using krt::serial::SerialError;
using krt::serial::SerialPort;
using krt::serial::UnassignedAdapters;
using krt::test::PtyPair;

namespace {

constexpr int PatienceMs = 10'000;

// Reads what a child process writes until it closes the pipe.
std::string ReadAll(int fd) {
    std::string text;
    char chunk[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, PatienceMs) <= 0) {
            break;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Another program holding a device the way a well-behaved one does (flock),
// under a command name of the test's choosing.
class LockHolder {
public:
    LockHolder(const std::string& device, const char* name) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) {
            return;
        }
        const char* path = device.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only the device is this program's: the test's own ptys must not
            // look held by it.
            ::dup2(ready[1], 3);
            ::dup2(hold_[0], 4);
            ::close_range(5, ~0U, 0);
            // A program started under `name` (its command line, as a real holder's),
            // holding the device open and locked, then waiting on a pipe nobody writes.
            ::execl("/bin/sh", name, "-c", "exec 5<>\"$0\" && flock -n 5 && printf x >&3 && exec 3>&- && read _ <&4",
                    path, static_cast<char*>(nullptr));
            ::_exit(1);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        // One byte says it holds the lock; the end of the pipe says it failed.
        pollfd p{ready[0], POLLIN, 0};
        char go = 0;
        holding_ = ::poll(&p, 1, PatienceMs) == 1 && ::read(ready[0], &go, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(hold_[1]);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    [[nodiscard]] bool holding() const { return holding_; }
    [[nodiscard]] int pid() const { return static_cast<int>(pid_); }

private:
    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    bool holding_ = false;
};

// Runs f in a child process that is not root (the user "nobody" when the test
// runs as root, so that mode bits apply) and returns what f returned.
std::string RunUnprivileged(const std::function<std::string()>& f) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(1);
        }
        const std::string text = f();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text = ReadAll(out[0]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

std::string GroupName(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid) {
    const passwd* p = ::getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

// A temporary root with the ports folder, a device root, a sysfs root and a
// folder for ptys that no port number reaches; KRT_PORTS_DIR points at the
// ports folder.
class Machine {
public:
    Machine() {
        char dir[] = "/tmp/krt-discovery-XXXXXX";
        root_ = ::mkdtemp(dir) != nullptr ? dir : "";
        // Wide open, so that an unprivileged child can look as well.
        ::chmod(root_.c_str(), 0755);
        fs::create_directories(portsDir());
        fs::create_directories(devRoot() + "/serial/by-id");
        fs::create_directories(sysRoot() + "/class/tty");
        fs::create_directories(elsewhere());
        const char* old = std::getenv("KRT_PORTS_DIR");
        oldEnv_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("KRT_PORTS_DIR", portsDir().c_str(), 1);
    }
    ~Machine() {
        if (oldEnv_) {
            ::setenv("KRT_PORTS_DIR", oldEnv_->c_str(), 1);
        } else {
            ::unsetenv("KRT_PORTS_DIR");
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    [[nodiscard]] std::string portsDir() const { return root_ + "/ports"; }
    [[nodiscard]] std::string devRoot() const { return root_ + "/dev"; }
    [[nodiscard]] std::string sysRoot() const { return root_ + "/sys"; }
    [[nodiscard]] std::string elsewhere() const { return root_ + "/elsewhere"; }
    [[nodiscard]] std::string path(const std::string& name) const { return root_ + "/" + name; }
    [[nodiscard]] PortPlaces places() const { return {portsDir(), devRoot(), sysRoot()}; }
    [[nodiscard]] PortPlaces places(const std::string& ports) const { return {ports, devRoot(), sysRoot()}; }

private:
    std::string root_;
    std::optional<std::string> oldEnv_;
};

class PortDiscovery : public ::testing::Test {
protected:
    PortDiscovery() {
        fs::create_symlink("/krt-no-such-device", machine.portsDir() + "/COM2");
        std::ofstream(machine.portsDir() + "/COM4") << "not a terminal";
        fs::create_symlink(com12.slavePath(), machine.devRoot() + "/serial/by-id/usb-KRT_Zara_A1-if00-port0");
        fs::create_symlink(adapter.slavePath(), machine.devRoot() + "/ttyUSB0");
        fs::create_symlink(adapter.slavePath(), machine.devRoot() + "/serial/by-id/usb-FTDI_FT232R_X9-if00-port0");
        // An adapter that COM1 already reaches is not offered for assigning.
        fs::create_symlink(com1.slavePath(), machine.devRoot() + "/ttyACM0");
    }

    [[nodiscard]] std::string byId(const std::string& name) const {
        return machine.devRoot() + "/serial/by-id/" + name;
    }

    Machine machine;
    PtyPair com1{1, machine.portsDir()};
    PtyPair com3{3, machine.portsDir()};
    PtyPair com12{12, machine.portsDir()};
    PtyPair com51{51, machine.portsDir()};
    PtyPair adapter{1, machine.elsewhere()};
};

TEST_F(PortDiscovery, ListsThePortsOneToFiftyThatOpenAreHeldOrForbiddenInAscendingOrder) {
    LockHolder modemManager(com3.slavePath(), "ModemManager");
    ASSERT_TRUE(modemManager.holding());

    const struct {
        int number;
        PortAccess access;
        std::string device;
        std::string byId;
        std::vector<Holder> holders;
    } expected[] = {
        {1, PortAccess::Free, com1.slavePath(), "", {}},
        {3, PortAccess::Held, com3.slavePath(), "", {{modemManager.pid(), "ModemManager"}}},
        {12, PortAccess::Free, com12.slavePath(), byId("usb-KRT_Zara_A1-if00-port0"), {}},
    };
    const std::vector<PortStatus> ports = AvailablePorts(machine.places());
    ASSERT_EQ(ports.size(), std::size(expected));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortStatus& got = ports[i];
        const auto& want = expected[i];
        SCOPED_TRACE("COM" + std::to_string(want.number));
        EXPECT_EQ(got.number, want.number);
        EXPECT_EQ(got.entry, machine.portsDir() + "/COM" + std::to_string(want.number));
        EXPECT_EQ(got.access, want.access);
        EXPECT_EQ(got.device, want.device);
        EXPECT_EQ(got.byId, want.byId);
        ASSERT_EQ(got.holders.size(), want.holders.size());
        for (std::size_t h = 0; h < want.holders.size(); ++h) {
            EXPECT_EQ(got.holders[h].pid, want.holders[h].pid);
            EXPECT_EQ(got.holders[h].program, want.holders[h].program);
        }
    }
    EXPECT_EQ(Explain(ports[0]), "Free");
    EXPECT_EQ(Explain(ports[1]), "In use by ModemManager, pid " + std::to_string(modemManager.pid()));
}

TEST_F(PortDiscovery, NumbersWithoutAUsableTerminalAreNotAvailable) {
    const struct {
        int number;
        const char* why;
    } cases[] = {
        {0, "port 0 is never available"},
        {2, "link to a missing device"},
        {4, "a plain file"},
        {5, "no entry and no ttyS4 under the device root"},
    };
    for (const auto& c : cases) {
        const PortStatus status = ProbePort(c.number, machine.places());
        EXPECT_EQ(status.access, PortAccess::Absent) << c.why;
        EXPECT_FALSE(status.available()) << c.why;
    }
    // COM51 is a good terminal; only the range keeps it out of the list.
    EXPECT_EQ(ProbePort(51, machine.places()).access, PortAccess::Free);
}

TEST_F(PortDiscovery, PortInUseErrorNamesTheProgramHoldingIt) {
    const auto openError = [] {
        SerialPort port;
        port.SetComNumber(3);
        try {
            port.SetOpen(true);
        } catch (const SerialError& e) {
            return std::pair(e.code(), std::string(e.what()));
        }
        return std::pair(0, std::string("opened"));
    };
    {
        LockHolder modemManager(com3.slavePath(), "ModemManager");
        ASSERT_TRUE(modemManager.holding());
        EXPECT_EQ(openError(), std::pair(int{ErrPortInUse}, "Port COM3 is in use by another program: " + com3.slavePath() +
                                                                " is open in ModemManager, pid " +
                                                                std::to_string(modemManager.pid()) +
                                                                ": quit that program (or stop its service), then try again"));
    }
    // A holder /proc does not name (here: this very process) still reads as in use.
    const int lock = ::open(com3.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(openError(), std::pair(int{ErrPortInUse}, std::string("Port COM3 is in use by another program")));
    const PortStatus status = ProbePort(3, machine.places());
    EXPECT_EQ(status.access, PortAccess::Held);
    EXPECT_EQ(Explain(status), "In use by another program");
    ::close(lock);
    EXPECT_EQ(ProbePort(3, machine.places()).access, PortAccess::Free);
}

// Mode bits only bind a user other than root, so the looking is done by a child
// that is not root: "nobody" when the test runs as root, else the test's user,
// locked out by a mode without owner rights.
TEST_F(PortDiscovery, PortTheUserMayNotOpenIsListedAsForbiddenNamingTheGroupToJoin) {
    const bool root = ::geteuid() == 0;
    const group* dialout = ::getgrnam("dialout");
    if (root && dialout == nullptr) {
        GTEST_SKIP() << "no dialout group on this machine";
    }
    const gid_t deviceGroup = root ? dialout->gr_gid : ::getegid();
    const std::string device = com1.slavePath();
    const std::string owner = UserName(::geteuid());
    const struct {
        mode_t mode;
        std::string advice;
    } cases[] = {
        {root ? mode_t{0660} : mode_t{0060}, "add the user to the " + GroupName(deviceGroup) + " group and log in again"},
        {root ? mode_t{0600} : mode_t{0000}, "only its owner " + owner + " may open it"},
    };
    ASSERT_EQ(::chown(device.c_str(), static_cast<uid_t>(-1), deviceGroup), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advice);
        ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
        const PortPlaces places = machine.places();
        const std::string seen = RunUnprivileged([&] {
            const PortStatus status = ProbePort(1, places);
            std::ostringstream out;
            out << (status.access == PortAccess::Forbidden) << '|' << status.group << '|' << Explain(status) << '|';
            SerialPort port;
            port.SetComNumber(1);
            try {
                port.SetOpen(true);
            } catch (const SerialError& e) {
                out << e.code() << '|' << e.what();
            }
            return out.str();
        });
        const bool groupCase = (c.mode & S_IRGRP) != 0;
        EXPECT_EQ(seen, "1|" + (groupCase ? GroupName(deviceGroup) : std::string()) + "|No permission: " + c.advice +
                            "|" + std::to_string(ErrPermission) + "|The user lacks permission to open " + device +
                            "; " + c.advice);
    }
    ASSERT_EQ(::chmod(device.c_str(), 0620), 0);
}

TEST_F(PortDiscovery, UnassignedAdaptersAreTheUsbDevicesNoNumberReaches) {
    const auto adapters = UnassignedAdapters(machine.places());
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].device, adapter.slavePath());
    EXPECT_EQ(adapters[0].path, machine.devRoot() + "/ttyUSB0");
    EXPECT_EQ(adapters[0].byId, byId("usb-FTDI_FT232R_X9-if00-port0"));
    EXPECT_EQ(adapters[0].LinkTarget(), adapters[0].byId);
}

TEST_F(PortDiscovery, AssignLinksTheAdapterAsTheFirstFreeNumberAndReplacesNothing) {
    const std::string target = UnassignedAdapters(machine.places()).at(0).LinkTarget();
    const auto first = Assign(target, machine.places());
    ASSERT_TRUE(first.ok()) << first.error;
    // COM1 to COM4 have entries, even the dangling COM2 and the plain file COM4.
    EXPECT_EQ(first.comNumber, 5);
    EXPECT_TRUE(first.created);
    EXPECT_EQ(fs::read_symlink(machine.portsDir() + "/COM5"), target);
    EXPECT_EQ(fs::read_symlink(machine.portsDir() + "/COM2"), "/krt-no-such-device");
    EXPECT_EQ(fs::file_size(machine.portsDir() + "/COM4"), std::string("not a terminal").size());

    EXPECT_TRUE(UnassignedAdapters(machine.places()).empty());
    const PortStatus com5 = ProbePort(5, machine.places());
    EXPECT_EQ(com5.access, PortAccess::Free);
    EXPECT_EQ(com5.byId, target);

    const auto again = Assign(target, machine.places());
    EXPECT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.comNumber, 5);
    EXPECT_FALSE(again.created);
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine.portsDir() + "/COM6")));
}

TEST_F(PortDiscovery, AssignCreatesAMissingPortsFolderAndSaysWhyItCannotAssign) {
    const std::string full = machine.path("full");
    fs::create_directories(full);
    for (int n = 1; n <= 50; ++n) {
        fs::create_symlink("/krt-gone-" + std::to_string(n), full + "/COM" + std::to_string(n));
    }
    const std::string plainFile = machine.portsDir() + "/COM4";
    const struct {
        const char* name;
        std::string target;
        std::string portsDir;
        int comNumber;     // 0: fails
        std::string error; // the start of the message
    } cases[] = {
        {"folder made on the way", adapter.slavePath(), machine.path("new/ports"), 1, ""},
        {"every number taken", adapter.slavePath(), full, 0, "No free port number: COM1 to COM50 are all taken in "},
        {"no such device", machine.path("ttyUSB9"), machine.portsDir(), 0, machine.path("ttyUSB9") + " does not exist"},
        {"not a device", plainFile, machine.portsDir(), 0, plainFile + " is not a serial device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Assign(c.target, machine.places(c.portsDir));
        EXPECT_EQ(result.comNumber, c.comNumber);
        EXPECT_EQ(result.created, c.comNumber != 0);
        EXPECT_EQ(result.error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(result.ok(), c.error.empty());
    }
    EXPECT_EQ(fs::read_symlink(machine.path("new/ports/COM1")), adapter.slavePath());
    EXPECT_EQ(fs::read_symlink(full + "/COM1"), "/krt-gone-1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(full + "/COM51")));
}

// The kernel reserves ttyS devices whether or not a UART is behind them; those
// without one (sysfs port type 0) open for nobody and are no ports at all.
TEST_F(PortDiscovery, BuiltInPortsWithoutAUartAreNotListedAndTakeNoNumber) {
    PtyPair ttyS4{5, machine.elsewhere()};
    PtyPair ttyS5{6, machine.elsewhere()};
    PtyPair ttyS6{7, machine.elsewhere()};
    const struct {
        PtyPair& pty;
        const char* name;
        const char* type; // nullptr: sysfs has no entry for it
        bool listed;
    } cases[] = {
        {ttyS4, "ttyS4", "0\n", false}, // placeholder, no hardware
        {ttyS5, "ttyS5", "4\n", true},  // a 16550A
        {ttyS6, "ttyS6", nullptr, true}, // nothing known: taken as real
    };
    for (const auto& c : cases) {
        fs::create_symlink(c.pty.slavePath(), machine.devRoot() + "/" + c.name);
        if (c.type != nullptr) {
            fs::create_directories(machine.sysRoot() + "/class/tty/" + c.name);
            std::ofstream(machine.sysRoot() + "/class/tty/" + c.name + "/type") << c.type;
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PortStatus status = ProbePort(c.pty.comNumber(), machine.places());
        EXPECT_EQ(status.available(), c.listed);
        EXPECT_EQ(status.device.empty(), !c.listed);
    }
    std::vector<int> listed;
    for (const PortStatus& port : AvailablePorts(machine.places())) {
        listed.push_back(port.number);
    }
    EXPECT_EQ(listed, (std::vector<int>{1, 3, 6, 7, 12}));

    // COM5 reaches only the placeholder, so it is the first free number.
    const auto given = Assign(adapter.slavePath(), LastOfferedPort, machine.places());
    ASSERT_TRUE(given.ok()) << given.error;
    EXPECT_EQ(given.comNumber, 5);
    EXPECT_EQ(fs::read_symlink(machine.portsDir() + "/COM5"), adapter.slavePath());
}

// For the window a new adapter gets only a number the window's port list
// offers; when each of those is taken, nothing is linked and the reason is given.
TEST_F(PortDiscovery, AssignForTheWindowStaysWithinTheNumbersItsListOffers) {
    ASSERT_EQ(LastOfferedPort, 32);
    const std::string taken = machine.path("taken");
    fs::create_directories(taken);
    for (int n = 1; n <= LastOfferedPort; ++n) {
        fs::create_symlink("/krt-gone-" + std::to_string(n), taken + "/COM" + std::to_string(n));
    }
    const auto refused = Assign(adapter.slavePath(), LastOfferedPort, machine.places(taken));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.comNumber, 0);
    EXPECT_FALSE(refused.created);
    EXPECT_EQ(refused.error, "No free port number: COM1 to COM32 are all taken in " + taken);
    EXPECT_FALSE(fs::exists(fs::symlink_status(taken + "/COM33")));

    fs::remove(taken + "/COM20");
    const auto given = Assign(adapter.slavePath(), LastOfferedPort, machine.places(taken));
    ASSERT_TRUE(given.ok()) << given.error;
    EXPECT_EQ(given.comNumber, 20);
    EXPECT_TRUE(given.created);

    // Without the bound the whole listed range is used, as before.
    fs::remove(taken + "/COM20");
    fs::create_symlink("/krt-gone-20", taken + "/COM20");
    const auto unbounded = Assign(adapter.slavePath(), machine.places(taken));
    ASSERT_TRUE(unbounded.ok()) << unbounded.error;
    EXPECT_EQ(unbounded.comNumber, 33);
}

// A serial server's address takes a number like an adapter: listed without
// being connected to, named as it was given, never given two numbers.
TEST_F(PortDiscovery, ANetworkAddressGetsANumberAndIsListedWithoutConnecting) {
    const std::string ports = machine.path("net");
    const auto given = Assign("rfc2217://mast.example:7000", LastOfferedPort, machine.places(ports));
    ASSERT_TRUE(given.ok()) << given.error;
    EXPECT_TRUE(given.created);
    EXPECT_EQ(fs::read_symlink(ports + "/COM" + std::to_string(given.comNumber)), "rfc2217://mast.example:7000");
    const auto again = Assign("rfc2217://mast.example:7000", LastOfferedPort, machine.places(ports));
    EXPECT_EQ(again.comNumber, given.comNumber);
    EXPECT_FALSE(again.created);
    const auto raw = Assign("tcp://10.0.0.2:4001", LastOfferedPort, machine.places(ports));
    ASSERT_TRUE(raw.ok()) << raw.error;
    EXPECT_NE(raw.comNumber, given.comNumber);

    const PortStatus status = ProbePort(given.comNumber, machine.places(ports));
    EXPECT_EQ(status.access, PortAccess::Network);
    EXPECT_EQ(status.device, "rfc2217://mast.example:7000");
    EXPECT_EQ(Explain(status), "On the network (RFC 2217)");
    EXPECT_EQ(Explain(ProbePort(raw.comNumber, machine.places(ports))), "On the network (a raw stream at a fixed rate)");

    const auto bad = Assign("rfc2217://mast.example", LastOfferedPort, machine.places(ports));
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error, "rfc2217://mast.example is not a network port address (rfc2217://HOST:PORT or tcp://HOST:PORT)");
}

} // namespace
