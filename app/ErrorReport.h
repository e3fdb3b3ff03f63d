#pragma once
// The general error report: an exception that leaves a handler ends that
// handler and its message is shown as an error box.

#include "protocol/Seams.h"

#include <functional>

namespace krt::app {

// Runs handler; returns false when it ended with an exception, whose message
// (std::exception::what()) was shown through dialogs.
bool RunReported(protocol::Dialogs& dialogs, const std::function<void()>& handler);

} // namespace krt::app
