#include "sim/StateFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace krt::sim {

LoadedState loadStateFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return {};
        return {std::nullopt, file.string() + ": " + std::strerror(errno)};
    }
    std::stringstream text;
    text << in.rdbuf();
    auto state = parseState(text.str());
    if (!state)
        return {std::nullopt, file.string() + ": not a krt-sim state file"};
    return {state, {}};
}

std::optional<std::string> saveStateFile(const std::filesystem::path& file, const ControllerState& state)
{
    const std::string text = formatState(state);
    std::filesystem::path temp = file;
    temp += ".tmp" + std::to_string(::getpid());
    auto fail = [&](const char* what) {
        std::string message = file.string() + ": " + what + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return message;
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return file.string() + ": cannot create " + temp.string() + ": " + std::strerror(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        return fail("fsync");
    }
    if (::close(fd) != 0)
        return fail("close");
    if (::rename(temp.c_str(), file.c_str()) != 0)
        return fail("rename");
    return std::nullopt;
}

}  // namespace krt::sim
