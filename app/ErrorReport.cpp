/*
 * Runs the handler and turns any exception that leaves it into an error box, returning whether it
 * finished normally.
 */
#include "app/ErrorReport.h"

#include <exception>

namespace krt::app {

bool RunReported(protocol::Dialogs& dialogs, const std::function<void()>& handler)
{
    try {
        handler();
        return true;
    } catch (const std::exception& error) {
        dialogs.ShowError(error.what());
    } catch (...) {
        dialogs.ShowError("Unknown error");
    }
    return false;
}

} // namespace krt::app
