// Any bytes as a ".krt" file: the reader takes it whole or refuses it with the
// conversion error or a line-numbered complaint, and what it takes saves again.
#include "config/ConfigFile.h"
#include "config/StrToInt.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const krt::config::DeviceConfig loaded = krt::config::ReadConfigFile(text, {});
        // A file that was taken saves again, and reads back the same.
        const std::string saved = krt::config::ConfigFileText(loaded);
        const krt::config::DeviceConfig again = krt::config::ReadConfigFile(saved, {});
        if (krt::config::ConfigFileText(again) != saved)
            std::abort();
    } catch (const krt::config::ConfigFileError& e) {
        // Lines 1 to 24, the point blocks of at most 36 points per axis, "EOF".
        if (e.line() < 1 || e.line() > 24 + 6 * krt::config::MaxPoints + 1)
            std::abort();
    } catch (const krt::config::ConversionError&) {
    }
    return 0;
}
