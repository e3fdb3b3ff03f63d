// Port diagnosis over a machine made of folders: proc/, sys/ and dev/ of a
// machine where the programs, services and rights are what each case needs,
// and over this machine with a real program holding a pseudo-terminal.
#include "serial/PortDiagnosis.h"

#include "serial/SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures/CatHolder.h"
#include "fixtures/PtyPair.h"

namespace krt::serial {
namespace {

namespace fs = std::filesystem;

// A throwaway root with proc, sys and dev trees laid out like a Linux machine's. DiagnosePort is
// pointed at it through SystemView. The constructor adds one USB adapter, ttyUSB0, with vendor
// 0403 and product 6001.
class FakeMachine {
public:
    FakeMachine() {
        char dir[] = "/tmp/krt-diagnosis-XXXXXX";
        // mkdtemp replaces the XXXXXX in dir itself. If it fails, root_ is empty and the paths
        // below start at /.
        root_ = ::mkdtemp(dir) ? dir : "";
        fs::create_directories(root_ + "/proc");
        fs::create_directories(root_ + "/dev");
        // A USB adapter: its tty's device folder lies below the USB device that has the ids.
        const std::string usb = root_ + "/sys/devices/pci0/usb1/1-1";
        fs::create_directories(usb + "/1-1:1.0/ttyUSB0");
        std::ofstream(usb + "/idVendor") << "0403\n";
        std::ofstream(usb + "/idProduct") << "6001\n";
        fs::create_directories(root_ + "/sys/class/tty/ttyUSB0");
        // /sys/class/tty/ttyUSB0/device links to the interface folder. The idVendor and idProduct
        // files sit one folder above it, on the USB device.
        fs::create_symlink("../../../devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0", root_ + "/sys/class/tty/ttyUSB0/device");
        // The node is a one-byte regular file, not a real device, so Unplug can delete it.
        std::ofstream(root_ + "/dev/ttyUSB0").put('\0');
    }
    ~FakeMachine() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing.
        fs::remove_all(root_, ignored);
    }
    // Copying is deleted: each copy's destructor would remove the same tree.
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

    // A process; with fds its descriptors can be read (this user's), without
    // them they cannot (another user's: /proc hides them).
    void Process(int pid, const std::string& comm, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& fds = {}, bool readable = true) {
        // comm holds the name and a newline. cmdline holds each argument ended by a NUL, as /proc
        // gives them.
        const std::string dir = root_ + "/proc/" + std::to_string(pid);
        fs::create_directories(dir);
        std::ofstream(dir + "/comm") << comm << '\n';
        std::ofstream cmdline(dir + "/cmdline", std::ios::binary);
        for (const std::string& a : arguments)
            cmdline << a << '\0';
        // An unreadable process has no fd or fdinfo folder, so only its name and command line can
        // be seen.
        if (!readable)
            return;
        fs::create_directories(dir + "/fd");
        fs::create_directories(dir + "/fdinfo");
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Descriptors are numbered from 3, after the three standard streams. The fdinfo flags
            // 02 are octal O_RDWR.
            fs::create_symlink(fds[i], dir + "/fd/" + std::to_string(i + 3));
            std::ofstream(dir + "/fdinfo/" + std::to_string(i + 3)) << "pos:\t0\nflags:\t02\n";
        }
    }
    // The process also holds the master of pty `index` as its descriptor `fd`.
    void PtyMaster(int pid, int fd, int index) {
        // The process must have been made readable first, since this writes into its fd and fdinfo
        // folders. The tty-index line tells which pty a /dev/ptmx descriptor is the master of.
        const std::string dir = root_ + "/proc/" + std::to_string(pid);
        fs::create_symlink("/dev/ptmx", dir + "/fd/" + std::to_string(fd));
        std::ofstream(dir + "/fdinfo/" + std::to_string(fd)) << "pos:\t0\nflags:\t02\ntty-index:\t" << index << '\n';
    }
    // Only the dev node goes. The sys entries stay, as after an adapter has been taken away.
    void Unplug() { fs::remove(root_ + "/dev/ttyUSB0"); }
    void File(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(root_ + path).parent_path());
        std::ofstream(root_ + path) << text;
    }
    [[nodiscard]] const std::string& root() const { return root_; }

private:
    std::string root_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One diagnosis case. make builds the machine, trouble is handed to Explanation, every string in
// said must appear in the text and none in notSaid may.
struct Case {
    const char* what;
    std::string device;
    std::function<void(FakeMachine&)> make;
    PortTrouble trouble;
    std::vector<std::string> said;
    std::vector<std::string> notSaid;
};

TEST(PortDiagnosis, NamesEachCauseWithItsFix) {
    const std::string usb = "/dev/ttyUSB0";
    // The expected text for a holder this user can see, with its fix.
    const std::string held = "/dev/ttyUSB0 is open in cat, pid 4000100: quit that program (or stop its service), then try again";
    const Case cases[] = {
        {"this user's cat has it open", usb,
         [](FakeMachine& m) { m.Process(4000100, "cat", {"cat", "/dev/ttyUSB0"}, {"/dev/null", "/dev/ttyUSB0"}); },
         PortTrouble::NoReply, {held}, {"another user's", "ModemManager", "brltty"}},
        {"another user's cat, whose command line names it", usb,
         [](FakeMachine& m) { m.Process(4000300, "cat", {"cat", "/dev/ttyUSB0"}, {}, false); },
         PortTrouble::NoReply, {"another user's program may have /dev/ttyUSB0 open: cat, pid 4000300"}, {"is open in"}},
        {"a serial server run by root, whose configuration names it", usb,
         [](FakeMachine& m) { m.Process(4000200, "ser2net", {"/usr/sbin/ser2net", "-n"}, {}, false); },
         PortTrouble::Busy, {"another user's program may have /dev/ttyUSB0 open: ser2net, pid 4000200"}, {}},
        {"a serial server run by root whose configuration names another device only", usb,
         [](FakeMachine& m) {
             // The ser2net configuration names only ttyUSB1, so the root process must not be named
             // for ttyUSB0.
             m.Process(4000200, "ser2net", {"/usr/sbin/ser2net", "-n"}, {}, false);
             m.File("/etc/ser2net.yaml", "connection: &con1\n  accepter: tcp,7000\n  connector: serialdev,/dev/ttyUSB1,9600n81\n");
         },
         PortTrouble::NoReply, {}, {"4000200"}},
        {"a serial server run by root whose configuration given with -c names a link to it", usb,
         [](FakeMachine& m) {
             // The configuration given with -c overrides the default file. Its by-id link is
             // resolved to ttyUSB0.
             m.Process(4000200, "ser2net", {"/usr/sbin/ser2net", "-c", "/etc/mast.yaml"}, {}, false);
             m.File("/etc/ser2net.yaml", "connector: serialdev,/dev/ttyUSB1,9600n81\n");
             m.File("/etc/mast.yaml", "connector: serialdev,/dev/serial/by-id/usb-FTDI_A1-if00-port0,9600n81\n");
             fs::create_directories(m.root() + "/dev/serial/by-id");
             fs::create_symlink("../../ttyUSB0", m.root() + "/dev/serial/by-id/usb-FTDI_A1-if00-port0");
         },
         PortTrouble::NoReply, {"another user's program may have /dev/ttyUSB0 open: ser2net, pid 4000200"}, {}},
        {"a serial server run by root given its configuration line on its command line", usb,
         [](FakeMachine& m) {
             // The -C option carries the configuration line itself, naming ttyUSB0 while the
             // default file names ttyUSB1.
             m.Process(4000200, "ser2net", {"ser2net", "-C", "7000:raw:0:/dev/ttyUSB0:9600"}, {}, false);
             m.File("/etc/ser2net.yaml", "connector: serialdev,/dev/ttyUSB1,9600n81\n");
         },
         PortTrouble::NoReply, {"another user's program may have /dev/ttyUSB0 open: ser2net, pid 4000200"}, {}},
        {"another user's program that names another device", usb,
         [](FakeMachine& m) { m.Process(4000250, "cat", {"cat", "/dev/ttyUSB1"}, {}, false); },
         PortTrouble::NoReply, {}, {"4000250"}},
        {"ModemManager probing a port no program is seen to hold", usb,
         [](FakeMachine& m) { m.Process(4000400, "ModemManager", {"/usr/sbin/ModemManager"}, {}, false); },
         PortTrouble::Busy,
         {"ModemManager runs (pid 4000400)", "copy /usr/share/doc/krt-zara/examples/85-krt-zara-modemmanager.rules",
          "vendor 0403 and product 6001", "ENV{ID_MM_DEVICE_IGNORE}=\"1\""},
         {"brltty"}},
        {"ModemManager running while the port's holder is known", usb,
         [](FakeMachine& m) {
             m.Process(4000400, "ModemManager", {"/usr/sbin/ModemManager"}, {}, false);
             m.Process(4000100, "cat", {"cat", "/dev/ttyUSB0"}, {"/dev/ttyUSB0"});
         },
         PortTrouble::Busy, {held}, {"ModemManager"}},
        {"brltty took the adapter away", usb,
         [](FakeMachine& m) {
             m.Process(4000500, "brltty", {"/sbin/brltty", "-P", "/run/brltty.pid"}, {}, false);
             m.Unplug();
         },
         PortTrouble::Gone,
         {"brltty runs (pid 4000500)", "keep it off this adapter alone",
          "copy /usr/share/doc/krt-zara/examples/85-krt-zara-brltty.rules",
          "the adapter's vendor and product (lsusb shows them)"},
         {}},
        {"brltty runs, but a built-in port is no adapter of its", "/dev/ttyS0",
         [](FakeMachine& m) {
             m.Process(4000500, "brltty", {"/sbin/brltty"}, {}, false);
             std::ofstream(m.root() + "/dev/ttyS0").put('\0');
         },
         PortTrouble::NoReply, {}, {"brltty"}},
        {"the emulator's own end of a pty", "/dev/pts/7",
         [](FakeMachine& m) {
             // krt-sim holds the master of pty 7, so it owns the other end of /dev/pts/7 and is
             // left out. other-sim holds the master of pty 8, so its open /dev/pts/7 counts like
             // cat's.
             m.Process(4000600, "krt-sim", {"krt-sim"}, {"/dev/pts/7"});
             m.PtyMaster(4000600, 9, 7);
             m.Process(4000601, "cat", {"cat", "/dev/pts/7"}, {"/dev/pts/7"});
             m.Process(4000602, "other-sim", {"other-sim"}, {"/dev/pts/7"});
             m.PtyMaster(4000602, 9, 8); // the master of another pty
         },
         PortTrouble::Busy, {"/dev/pts/7 is open in cat, pid 4000601; other-sim, pid 4000602:"}, {"krt-sim"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMachine machine;
        c.make(machine);
        // Each case gets a fresh machine and the view of uid 0 in group 0.
        const std::string text = Explanation(DiagnosePort(c.device, {machine.root(), 0, {0}}), c.trouble);
        // An empty said list means the explanation must be empty.
        if (c.said.empty())
            EXPECT_EQ(text, "");
        for (const std::string& part : c.said)
            EXPECT_TRUE(Has(text, part)) << "not said: " << part << "\nin: " << text;
        for (const std::string& part : c.notSaid)
            EXPECT_FALSE(Has(text, part)) << "said: " << part << "\nin: " << text;
        // The fix for one adapter never costs a blind user the braille display.
        EXPECT_FALSE(Has(text, "remove") || Has(text, "uninstall") || Has(text, "purge")) << text;
    }
}

TEST(PortDiagnosis, TheUsersRightsFollowOwnerGroupAndMode) {
    FakeMachine machine;
    const std::string node = machine.root() + "/dev/ttyUSB0";
    // Giving the node to root and the dialout group needs rights the test may lack, so the test is
    // skipped then.
    const group* dialout = ::getgrnam("dialout");
    if (dialout == nullptr || ::chown(node.c_str(), 0, dialout->gr_gid) != 0)
        GTEST_SKIP() << "cannot give the node to the dialout group here";
    const gid_t group = dialout->gr_gid;
    const struct {
        const char* what;
        mode_t mode;
        SystemView view;
        bool mayOpen;
    } cases[] = {
        {"root", 0600, {machine.root(), 0, {0}}, true},
        {"a user outside the group", 0660, {machine.root(), 1000, {1000}}, false},
        {"a member of the group", 0660, {machine.root(), 1000, {1000, group}}, true},
        {"a member, the group may only read", 0640, {machine.root(), 1000, {1000, group}}, false},
        {"anybody", 0666, {machine.root(), 1000, {1000}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(node.c_str(), c.mode), 0);
        const PortDiagnosis d = DiagnosePort("/dev/ttyUSB0", c.view);
        EXPECT_EQ(d.mayOpen, c.mayOpen);
        const std::string text = Explanation(d, PortTrouble::Forbidden);
        if (c.mayOpen)
            EXPECT_EQ(text, "");
        else if (c.mode == 0660)
            EXPECT_EQ(text, "this user may not open /dev/ttyUSB0: add the user to the " + std::string(dialout->gr_name) +
                                " group and log in again");
        else
            EXPECT_TRUE(Has(text, "this user may not open /dev/ttyUSB0: ")) << text;
    }
}

// A real program holding a pty without any lock is found by its descriptor
// and named; the end of the pty its creator holds is not.
TEST(PortDiagnosis, ARealCatHoldingAPtyIsNamedAndTheOpenRefused) {
    // The 3 here matches SetComNumber(3) below. The refusal message names this pty's slave path.
    krt::test::PtyPair pty(3);
    auto holder = std::make_unique<krt::test::CatHolder>(pty.slavePath());
    const pid_t cat = holder->pid();
    std::vector<Holder> holders;
    // Polls every 10 ms, up to 5 s, until cat has opened the slave.
    for (int i = 0; i < 500 && holders.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holders = DiagnosePort(pty.slavePath()).holders;
    }
    // Without a lock the open itself would succeed; the port refuses it all the same.
    std::string refused;
    int code = 0;
    // Opening COM3 while cat holds it throws a SerialError with code ErrPortInUse.
    try {
        SerialPort port;
        port.SetComNumber(3);
        port.SetOpen(true);
    } catch (const SerialError& e) {
        refused = e.what();
        code = e.code();
    }
    // cat is stopped before the asserts, so a failed assert cannot leave it running. This also
    // lets the last check see it gone.
    holder.reset();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, cat);
    EXPECT_EQ(holders[0].program, "cat");
    EXPECT_EQ(code, ErrPortInUse);
    EXPECT_EQ(refused, "Port COM3 is in use by another program, which has it open without a lock: " + pty.slavePath() +
                           " is open in cat, pid " + std::to_string(cat) +
                           ": quit that program (or stop its service), then try again");
    EXPECT_TRUE(DiagnosePort(pty.slavePath()).holders.empty()) << "gone with its program";
}

// The diagnosis as seen by an ordinary user while a root program reads the
// pty it named on its command line: the program's descriptors are hidden from
// the user, so it is named as another user's program that may have the port,
// not as a certain holder.
TEST(PortDiagnosis, ARootProgramIsNamedToAnOrdinaryUserByItsCommandLine) {
    // Changing to another user's ids below needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a root program holds the port while an ordinary user looks";
    krt::test::PtyPair pty(3);
    const std::string device = pty.slavePath();
    const pid_t cat = ::fork();
    ASSERT_GE(cat, 0);
    if (cat == 0) {
        // The child's stdin and stdout go to /dev/null, and descriptors from 3 up are closed. cat
        // then holds only the device it opens. Exit code 127 marks a failed exec.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::close_range(3, ~0U, 0);
        ::execlp("cat", "cat", device.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Kills cat and reaps it, so no zombie is left in /proc.
    const auto stopCat = [cat] {
        ::kill(cat, SIGKILL);
        ::waitpid(cat, nullptr, 0);
    };
    bool open = false;
    // Waits, up to 5 s, until root's own diagnosis sees cat as the holder.
    for (int i = 0; i < 500 && !open; ++i) {
        for (const Holder& h : DiagnosePort(device).holders)
            open = open || (h.pid == cat && h.program == "cat");
        if (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!open) {
        stopCat();
        FAIL() << "cat did not open " << device;
    }
    // An ordinary user made for the test: ids that no account or group has.
    uid_t id = 40000;
    while (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr)
        ++id;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t user = ::fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        ::close(out[0]);
        // Supplementary groups and the group id must be dropped before the user id, because a
        // non-root process can change neither. Exit code 2 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0)
            ::_exit(2);
        const PortDiagnosis d = DiagnosePort(device);
        // The three results are sent as one string joined by '|': the count of certain holders,
        // the description of possible holders and the explanation.
        const std::string said = std::to_string(d.holders.size()) + "|" + DescribeHolders(d.mayHold) + "|" +
                                 Explanation(d, PortTrouble::Busy);
        const bool written = ::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(out[1]);
    // The parent closes its copy of the write end first. Otherwise read would never see end of
    // file when the child exits.
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(user, &status, 0);
    // cat is stopped before the asserts, so it is gone even if one fails.
    stopCat();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user's side ended with " << status;
    // A serial server that another test runs meanwhile may be named beside it.
    const std::string named = "cat, pid " + std::to_string(cat);
    // Splits the child's string at the two '|' marks. bar2 missing means the child wrote something
    // other than three parts.
    const auto bar = said.find('|');
    const auto bar2 = said.find('|', bar + 1);
    ASSERT_NE(bar2, std::string::npos) << said;
    EXPECT_EQ(said.substr(0, bar), "0") << "no certain holder: the user cannot see root's descriptors";
    EXPECT_NE(said.substr(bar + 1, bar2 - bar - 1).find(named), std::string::npos) << said;
    const std::string text = said.substr(bar2 + 1);
    EXPECT_EQ(text.rfind("another user's program may have " + device + " open: ", 0), 0u) << text;
    EXPECT_NE(text.find(named), std::string::npos) << text;
    EXPECT_EQ(text.find("is open in"), std::string::npos) << text;
}

} // namespace
} // namespace krt::serial
