#pragma once
// The log line "Load" writes before its chained write: how many values the
// file changes on the controller and the first few, named as the window names
// them (its row captions, in the current language).

#include "config/ConfigDiff.h"
#include "config/TextTable.h"

#include <string>
#include <vector>

namespace krt::app {

// How many changes the line spells out; "…" stands for the rest.
inline constexpr int LoadChangesShown = 3;

// "Tolerance", "Baudrate", "Bearings CCW", "Point table 15, point 2": the
// caption of the value's row without its colon; the name krt gives it where
// the language leaves the caption empty.
[[nodiscard]] std::string WindowName(const config::ValueChange& change, const config::TextTable& texts);

// "Load changes 3 values: Tolerance 3 → 5, …"; for no change, that the file
// is written all the same.
[[nodiscard]] std::string LoadChangesLine(const std::vector<config::ValueChange>& changes,
                                          const config::TextTable& texts);

} // namespace krt::app
