#pragma once
// What the main window shows, side by side with what krt-sim holds and with
// the lines of a ".krt" file; and controllers to swap in.

#include "app/TForm1.h"
#include "sim/ControllerState.h"

#include <random>
#include <string>
#include <vector>

namespace chaos {

// The window's values as the file's lines 1..23 would hold them (index 0 is
// line 1; the title lines are left empty): list selections, entry values and
// the calibration labels.
std::vector<std::string> ShownAsFileLines(krt::app::TForm1& window);

// Lines 2..23 of a file that differ from the window's, as "line N: file X, window Y".
std::vector<std::string> FileDifferences(const std::vector<std::string>& file,
                                         const std::vector<std::string>& shown);

// Every value the window shows (and the point tables it keeps) that differs
// from what the emulator holds.
std::vector<std::string> SimDifferences(krt::app::TForm1& window, const krt::sim::ControllerState& held);

// A controller with random settings: values within their controls' ranges,
// but now and then a list value the list does not offer; 0..3 points.
krt::sim::ControllerState RandomController(std::mt19937& random);

} // namespace chaos
