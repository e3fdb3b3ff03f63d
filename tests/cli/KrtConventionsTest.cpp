// krt behaves as the command-line tools its users know: git's subcommand
// help and error words, a JSON answer for scripts even on failure, quiet runs
// for cron, progress on a terminal only, stdout for data alone.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KrtAgainstSim.h"
#include "KrtProcess.h"

namespace krt::cli::test {
namespace {

using Json = nlohmann::json;

// Every subcommand; the help loop checks that each one lists the global options.
const char* const Commands[] = {"ports", "assign",   "identify", "read",    "restore", "diff", "get",
                                "set",   "baud",     "defaults", "flash",   "history", "undo", "compile"};

TEST_F(KrtAgainstSim, VersionHelpAndUnknownCommandsAreAnsweredAsGitDoes) {
    const auto version = RunKrt({"--version"});
    ExpectSuccess(version);
    // Scripts read the first line; the licence follows it, as GNU tools print it.
    const std::string firstLine = version.out.substr(0, version.out.find('\n') + 1);
    // Only "krt", a space and a major.minor version make up the first line.
    EXPECT_TRUE(std::regex_match(firstLine, std::regex("krt [0-9]+\\.[0-9]+\n"))) << version.out;
    EXPECT_EQ(version.out.substr(firstLine.size()),
              "Licence GPL-3.0-or-later: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n");

    // Plain help and --help print the same text.
    EXPECT_EQ(RunKrt({"help"}).out, RunKrt({"--help"}).out);
    for (const char* command : Commands) {
        SCOPED_TRACE(command);
        const auto help = RunKrt({"help", command});
        ExpectSuccess(help);
        // "help X" and "X --help" must print the same text for every command.
        EXPECT_EQ(help.out, RunKrt({command, "--help"}).out);
        // The options of krt itself may follow the command, so its help shows them.
        const auto global = help.out.find("Global options");
        ASSERT_NE(global, std::string::npos) << help.out;
        // Each global option must begin a line indented by two spaces.
        for (const char* option : {"--port N", "--device PATH", "--json", "-v,--verbose", "-q,--quiet"})
            EXPECT_NE(help.out.find(std::string("\n  ") + option, global), std::string::npos) << option;
    }

    // The unknown word appears alone, after a global option, as the argument of help, and after
    // --device; each time the answer is the same single line, exit 2 and no stdout.
    const std::vector<std::string> unknown[] = {
        {"frobnicate"}, {"--port", "3", "frobnicate"}, {"help", "frobnicate"}, {"--device", "/dev/null", "frobnicate"}};
    for (const auto& args : unknown) {
        const auto r = RunKrt(args);
        EXPECT_EQ(r.exitCode, 2) << args.back();
        EXPECT_EQ(r.err, "krt: 'frobnicate' is not a krt command; see krt --help\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(KrtAgainstSim, WithJsonAFailureIsOneErrorObjectOnStdoutAndOneLineOnStderr) {
    Start(10, Configured(9600), {"--silent"});
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    // --json works before or after the command. Exit codes here are 1 for the silent emulator, 3
    // for port 11, which no emulator is on, and 2 for bad arguments, including a missing file.
    const Case cases[] = {
        {{"--json", "--port", "10", "identify"}, 1},
        {{"--port", "11", "read", "--json"}, 3},
        {{"--json", "--port", "10", "set", "delay", "5001"}, 2},
        {{"--json", "--port", "0", "identify"}, 2},
        {{"--json", "restore"}, 2},
        {{"--json", "frobnicate"}, 2},
        {{"--json", "--port", "10", "restore", (dir_ / "none.krt").string()}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = RunKrt(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
        ASSERT_EQ(r.err.rfind("krt: ", 0), 0u) << r.err;
        // Json::parse throws if stdout holds anything beyond one JSON value, which fails the test.
        const Json j = Json::parse(r.out); // one object, nothing else
        EXPECT_EQ(j.size(), 2u) << r.out;
        // substr(5) drops "krt: ", so the stderr line must be "krt: " followed by the JSON error
        // text.
        EXPECT_EQ(j.at("error").get<std::string>() + "\n", r.err.substr(5));
        EXPECT_EQ(j.at("exit").get<int>(), c.exitCode);
    }
}

TEST_F(KrtAgainstSim, ReadToADashWritesTheFileToStdoutAndNothingElse) {
    Start(1, Configured(9600));
    const fs::path file = dir_ / "backup.krt";
    ExpectSuccess(RunKrt({"--port", "1", "read", "-o", file.string()}));
    const auto piped = RunKrt({"--port", "1", "read", "-o", "-"});
    ExpectSuccess(piped);
    EXPECT_EQ(piped.out, ReadFile(file));
    // The frames of -v go to stderr; stdout stays the file.
    const auto verbose = RunKrt({"-v", "--port", "1", "read", "--output", "-"});
    EXPECT_EQ(verbose.exitCode, 0);
    // With -v, stdout still carries only the file's bytes.
    EXPECT_EQ(verbose.out, ReadFile(file));
    EXPECT_NE(verbose.err.find("TXD:"), std::string::npos);

    const auto json = RunKrt({"--json", "--port", "1", "read", "-o", "-"});
    // Reading to stdout under --json is refused with exit 2, and no file named "-" is created
    // instead.
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_EQ(Lines(json.err).size(), 1u) << json.err;
    EXPECT_FALSE(fs::exists(dir_ / "-"));
}

TEST_F(KrtAgainstSim, QuietRunsPrintOnlyTheirErrors) {
    Start(2, Configured(9600));
    const fs::path file = dir_ / "backup.krt";
    const std::vector<std::string> silent[] = {
        {"-q", "--port", "2", "read", "-o", file.string()},
        {"--port", "2", "set", "delay", "300", "--quiet"},
        {"-q", "--port", "2", "restore", file.string()},
        {"-q", "--port", "2", "baud", "9600"},
    };
    for (const auto& args : silent) {
        const auto r = RunKrt(args);
        // args[3] is the word after "--port N" in each case, used to tell the failures apart.
        EXPECT_EQ(r.exitCode, 0) << args[3] << ": " << r.err;
        EXPECT_EQ(r.out, "") << args[3];
        EXPECT_EQ(r.err, "") << args[3];
    }
    // Port 3 has no emulator, so the read fails with exit 3 and its one error line is still
    // printed under -q.
    const auto failed = RunKrt({"-q", "--port", "3", "read", "-o", file.string()});
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_EQ(Lines(failed.err).size(), 1u) << failed.err;
    // -q together with -v is refused with exit 2.
    EXPECT_EQ(RunKrt({"-q", "-v", "--port", "2", "identify"}).exitCode, 2);
}

TEST_F(KrtAgainstSim, ProgressIsABarOnATerminalThatEndsItsLineAndNothingElsewhere) {
    Start(3, Configured(9600));
    // The true argument gives krt a terminal, which is the only case in which it draws the bar.
    KrtChild onTerminal({"--port", "3", "read"}, true);
    const auto shown = onTerminal.Finish();
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // Each redraw begins with a carriage return and overwrites the same line, which ends with "]
    // 100%" and a newline.
    EXPECT_EQ(shown.err.rfind("\r[", 0), 0u) << shown.err;
    EXPECT_NE(shown.err.find("] 100%\n"), std::string::npos) << shown.err;
    EXPECT_EQ(shown.err.back(), '\n');
    EXPECT_EQ(Lines(shown.err).size(), 1u) << "one line of bar: " << shown.err;
    EXPECT_NE(shown.out.find("Firmware:"), std::string::npos);

    // Without a terminal there is no bar, and stdout is identical.
    const auto piped = RunKrt({"--port", "3", "read"});
    ExpectSuccess(piped);
    EXPECT_EQ(piped.out, shown.out);
    EXPECT_EQ(RunKrt({"--port", "3", "-q", "read"}).err, "");

    // The compile's bar, drawn at its end, ends its line before the result is printed.
    const std::string hex = (dir_ / "app12.hex").string();
    ASSERT_EQ(krt::test::runSim({"--make-hex", hex, "--firmware", "12"}), 0);
    KrtChild compile({"compile", hex, (dir_ / "app12.acy").string()}, true);
    const auto compiled = compile.Finish();
    EXPECT_EQ(compiled.exitCode, 0) << compiled.err;
    ASSERT_FALSE(compiled.err.empty());
    // Drawn only at the end, the compile's bar still ends with a newline before anything else is
    // printed.
    EXPECT_EQ(compiled.err.back(), '\n') << compiled.err;
}

TEST_F(KrtAgainstSim, AFileThatIsNoImageIsBadInputAndNoPortIsTouched) {
    Start(4, Configured(9600));
    const std::string before = ReadFile(StateFile(4));
    const fs::path notImage = dir_ / "notes.acy";
    std::ofstream(notImage) << "these are notes, not firmware\n";
    const auto r = RunKrt({"-v", "--port", "4", "flash", notImage.string()});
    EXPECT_EQ(r.exitCode, 2);
    // One line: no device line and no frame, the port was never opened.
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err, "krt: " + notImage.string() + ": not an image file (no KRTZACY mark)\n");
    // The emulator's state file is unchanged, so nothing reached the port.
    EXPECT_EQ(ReadFile(StateFile(4)), before);
}

TEST_F(KrtAgainstSim, WhatTheBootloaderLibraryReportsIsPrintedOnce) {
    const fs::path notHex = dir_ / "notes.hex";
    std::ofstream(notHex) << "these are notes, not a HEX file\n";
    const auto r = RunKrt({"compile", notHex.string(), (dir_ / "out.acy").string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("notes.hex"), std::string::npos) << r.err;
    // Exit 2 with one line that names the input file, and no output image is left behind.
    EXPECT_FALSE(fs::exists(dir_ / "out.acy"));
}

TEST_F(KrtAgainstSim, JsonStaysValidForNamesThatAreNotUtf8) {
    auto& sim = Start(5, Configured(9600));
    // The byte 0xFF is not valid UTF-8; the JSON output must carry it as U+FFFD, whose UTF-8 bytes
    // are EF BF BD.
    const fs::path odd = dir_ / "adapter\xff";
    fs::create_symlink(sim.devicePath(), odd);
    const auto r = RunKrt({"--json", "--device", odd.string(), "identify"});
    ExpectSuccess(r);
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j.at("port").get<std::string>(), (dir_ / "adapter\xEF\xBF\xBD").string());
}

} // namespace
} // namespace krt::cli::test
