#pragma once
// Finding and loading libAVRootloader.so at run time: beside the program, in
// the package's private folder, in a build tree's firmware folder, then on the
// system's library path. Without it the tool still runs;
// the firmware actions say why they cannot.

#include "firmware/AVRootloader.h"

#include <functional>
#include <string>
#include <vector>

namespace krt::app {

inline constexpr char BootloaderLibraryName[] = "libAVRootloader.so";

struct BootloaderLibrary {
    std::function<boot::IAVRootloader*(boot::IBootloaderHost*)> openAVRootloader;
    std::function<boot::IBootConnection*(const char16_t*, boot::IBootloaderHost*)> openCom;
    std::string error; // why it is not there, when it is not

    [[nodiscard]] bool loaded() const { return openAVRootloader && openCom; }

    // Looks beside `programFolder` (see above), then lets the dynamic loader
    // search. The library stays loaded for the rest of the process.
    [[nodiscard]] static BootloaderLibrary Load(const std::string& programFolder);
    // Tries each place in turn (a path, or a bare name for the loader's own
    // search); when none loads, `error` gives every attempt's reason in order.
    [[nodiscard]] static BootloaderLibrary Load(const std::vector<std::string>& places);
};

// Where Load(programFolder) looks, in order.
[[nodiscard]] std::vector<std::string> BootloaderLibraryPlaces(const std::string& programFolder);

} // namespace krt::app
