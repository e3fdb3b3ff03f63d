// Any bytes as "KRT-M.ini": the loader fills the settings in line order or
// stops with the conversion error. The window is placed only with what was
// read: left, then top, each with the value the settings then hold, and a
// field that was not reached keeps its old value.
#include "FuzzFile.h"

#include "app/Settings.h"
#include "config/StrToInt.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace krt::app;
    static const krt::fuzz::ScratchFile file(SettingsFileName);
    const QString& path = file.write(data, size);

    // Values no whole-number line of the test could be mistaken for.
    const AppSettings before{-111, "unread", -222, -333};
    AppSettings settings = before;
    std::vector<std::pair<WindowEdge, int>> placed;
    bool whole = true;
    try {
        LoadSettingsFile(path, settings, [&](WindowEdge edge, int value) { placed.emplace_back(edge, value); });
    } catch (const krt::config::ConversionError&) {
        whole = false;
    }
    if (placed.size() > 2 || (whole && placed.size() != 2))
        std::abort();
    if (placed.size() >= 1 && placed[0] != std::pair(WindowEdge::Left, settings.windowLeft))
        std::abort();
    if (placed.size() == 2 && placed[1] != std::pair(WindowEdge::Top, settings.windowTop))
        std::abort();
    // Nothing past the failing line changed; the window's edges only once read.
    if (placed.empty() && (settings.windowLeft != before.windowLeft || settings.windowTop != before.windowTop))
        std::abort();
    if (placed.size() == 1 && settings.windowTop != before.windowTop)
        std::abort();
    return 0;
}
