#include "sim/StateFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>
#include <unistd.h>

namespace krt::sim {

LoadedState loadStateFile(const std::filesystem::path& file, std::size_t appSize)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return {};
        return {std::nullopt, std::nullopt, file.string() + ": " + std::strerror(errno)};
    }
    std::stringstream stream;
    stream << in.rdbuf();
    const std::string text = stream.str();
    // Flash lines were added later; the rest is the configuration as before.
    std::string configuration;
    std::vector<std::string_view> flashLines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        if (isFlashLine(line))
            flashLines.push_back(line);
        else
            configuration.append(line).append("\n");
        pos = end + 1;
    }
    auto state = parseState(configuration);
    if (!state)
        return {std::nullopt, std::nullopt, file.string() + ": not a krt-sim state file"};
    if (flashLines.empty())
        return {state, std::nullopt, {}};
    auto flash = parseFlash(flashLines, appSize);
    if (!flash)
        return {std::nullopt, std::nullopt, file.string() + ": its flash lines do not fit an application area of "
                                                + std::to_string(appSize) + " bytes"};
    return {state, flash, {}};
}

std::optional<std::string> saveStateFile(const std::filesystem::path& file, const ControllerState& state,
                                         const FlashState* flash)
{
    std::string text = formatState(state);
    if (flash)
        text += formatFlash(*flash);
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
