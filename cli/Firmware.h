#pragma once
// "krt flash" and "krt compile": the bootloader library, loaded at run time,
// with a host that prints instead of a window.

#include "cli/Commands.h"

#include <ostream>
#include <string>

namespace krt::cli {

// Finds the controller's rate (an application that answers) or takes 9600 (a
// controller left in its bootloader), programs the image, and identifies the
// controller again to show the version it now runs. Progress goes to `err`: a
// bar on a terminal, plain percent lines otherwise.
void Flash(const CommonOptions& options, const std::string& image, std::ostream& out, std::ostream& err);

// Builds an image file from an Intel HEX file.
void Compile(const CommonOptions& options, const std::string& hex, const std::string& image, std::ostream& out,
             std::ostream& err);

} // namespace krt::cli
