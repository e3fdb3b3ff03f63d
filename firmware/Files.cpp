/*
 * Reads a whole regular file into memory under a size bound, and replaces a file by writing a
 * temporary file beside it, syncing it and renaming it into place. Both report failure as text
 * built from strerror instead of throwing, and both close their descriptor on each path out.
 */
#include "firmware/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krt::firmware {

std::variant<std::vector<std::uint8_t>, std::string> readFileBounded(const std::filesystem::path& file,
                                                                     std::size_t maxBytes)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string(std::strerror(errno));
    struct stat st{};
    // Directories, pipes and devices are refused, so the read loop ends only at a real end of
    // file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::string("not a regular file");
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return why;
        }
        if (n == 0)
            break;
        // The bound is checked before each append, so a file of exactly maxBytes loads and one
        // byte more is refused without ever being held.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            return "larger than " + std::to_string(maxBytes) + " bytes";
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

std::optional<std::string> replaceFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes)
{
    if (file.filename().empty())
        return std::string("no file name");
    // mkstemp overwrites the six X's in place, so pattern then holds the temporary file's path for
    // unlink and rename.
    std::string pattern = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return "cannot create a temporary file beside it: " + std::string(std::strerror(errno));
    ::fchmod(fd, 0644);
    // The message is built before unlink, which could change errno; removing the temporary file
    // leaves the target untouched on failure.
    auto fail = [&](const char* what) {
        std::string message = std::string(what) + ": " + std::strerror(errno);
        ::unlink(pattern.c_str());
        return message;
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that accepts nothing would loop forever, so it is reported as a full disk.
            if (n == 0)
                errno = ENOSPC;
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
    // Both paths are in one directory, so rename replaces the target in a single step.
    if (::rename(pattern.c_str(), file.c_str()) != 0)
        return fail("rename");
    return std::nullopt;
}

}  // namespace krt::firmware
