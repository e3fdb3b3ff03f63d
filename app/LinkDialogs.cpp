/*
 * Adds a port diagnosis to the link's no-reply error, and works out that diagnosis for a local
 * device.
 */
#include "app/LinkDialogs.h"

#include "serial/DeviceAccess.h"
#include "serial/NetworkPort.h"
#include "serial/PortDiagnosis.h"

namespace krt::app {

void LinkDialogs::ShowError(const std::string& text)
{
    // Only an exact match with the current no-reply message gets the cause appended on its own
    // line; an empty cause leaves the text as it is.
    if (text == w_.noReplyMessage()) {
        if (const std::string cause = w_.noReplyCause(); !cause.empty()) {
            w_.boxes.ShowError(text + "\n" + cause);
            return;
        }
    }
    w_.boxes.ShowError(text);
}

std::string NoReplyCause(const std::string& device)
{
    if (serial::NetworkTargetOf(device))
        return {}; // the server's side is not ours to look at
    const std::string resolved = serial::ResolvedDevice(device);
    if (resolved.empty())
        return {};
    return serial::Explanation(serial::DiagnosePort(resolved), serial::PortTrouble::NoReply);
}

} // namespace krt::app
