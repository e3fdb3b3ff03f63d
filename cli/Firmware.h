#pragma once
// "krt flash" and "krt compile": the bootloader library, loaded at run time,
// with a host that prints instead of a window.

#include "cli/Commands.h"

#include <optional>
#include <ostream>
#include <string>

namespace krt::cli {

class PortTarget;

// Checks the image, finds the controller's rate (an application that answers)
// or takes 9600 (a controller left in its bootloader), programs the image,
// and identifies the controller again to show the version it now runs.
// Progress goes to `err` as a bar, on a terminal only. A signal stops the
// transfer at the library's next step and says what state the controller is in.
void Flash(const CommonOptions& options, const std::string& image, std::ostream& out, std::ostream& err);

// Builds an image file from an Intel HEX file.
void Compile(const CommonOptions& options, const std::string& hex, const std::string& image, std::ostream& out,
             std::ostream& err);

// For a controller that does not answer the rotator protocol: whether its
// bootloader answers the sign text, and if so what to do ("the controller
// waits in its bootloader ...; run krt flash IMAGE"). Nothing when the
// library is missing or nothing answers.
[[nodiscard]] std::optional<std::string> BootloaderWaiting(const CommonOptions& options, const PortTarget& target,
                                                           std::ostream& err);

} // namespace krt::cli
