/*
 * Reads and writes the simulator's state file. Loading splits the text into lines that isFlashLine
 * accepts and all the others; parseState reads the others and parseFlash reads the flash lines
 * against appSize. Saving writes the formatted configuration, then the formatted flash if one is
 * given, through firmware::replaceFile.
 */
#include "sim/StateFile.h"

#include "firmware/Files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace krt::sim {

LoadedState loadStateFile(const std::filesystem::path& file, std::size_t appSize)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A missing file is no error: the empty result has no state and no error, so the caller
        // starts from defaults.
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
        // A last line without a newline still counts; pos then passes text.size() and ends the
        // loop.
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        // Flash lines may sit anywhere, and every other line, blank ones included, gets its
        // newline back.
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
    // Bad flash lines reject the whole file, its configuration included.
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
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto error = firmware::replaceFile(file, std::span(bytes, text.size())))
        return file.string() + ": " + *error;
    return std::nullopt;
}

}  // namespace krt::sim
