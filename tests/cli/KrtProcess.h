#pragma once
// Runs the built krt binary as a process and collects what it printed.

#include <string>
#include <sys/types.h>
#include <vector>

namespace krt::cli::test {

struct KrtResult {
    int exitCode = -1; // 128 + signal number when killed
    std::string out;
    std::string err;
};

// Runs KRT_CLI_PATH with `args` to its end (killed after 60 s so a hang fails
// instead of blocking the test run).
KrtResult RunKrt(const std::vector<std::string>& args);

// krt while it runs: a test waits for what it prints, then signals it.
class KrtChild {
public:
    // `errTerminal`: stderr is a pseudo-terminal (raw, so its bytes arrive unchanged).
    explicit KrtChild(const std::vector<std::string>& args, bool errTerminal = false);
    ~KrtChild();
    KrtChild(const KrtChild&) = delete;
    KrtChild& operator=(const KrtChild&) = delete;

    // Reads until stderr holds `count` lines that contain `text`; false when
    // krt ended or 60 s passed first.
    bool WaitForErr(const std::string& text, int count = 1);
    void Signal(int signal);
    // Reads to the end and waits for the exit (killed after 60 s).
    KrtResult Finish();

private:
    // Reads what is there within `timeoutMs`; false once both streams are closed.
    bool pump(int timeoutMs);

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1}; // stdout, stderr (a pipe or a pty master)
    KrtResult result_;
    bool finished_ = false;
};

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

} // namespace krt::cli::test
