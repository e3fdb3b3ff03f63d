#include "serial/PortSession.h"

#include "serial/Tty.h"

#include <thread>

namespace krt::serial::detail {
namespace {

constexpr auto DrainPoll = std::chrono::milliseconds(2);

} // namespace

// The driver's queue gives no event when it runs empty, hence the bounded poll.
bool DrainOutput(Session& s, int polls) {
    bool waited = false;
    for (int i = 0; i < polls && !s.Error(); ++i) {
        bool empty;
        {
            std::lock_guard lock(s.outMutex);
            empty = s.out.empty();
        }
        if (empty && OutputQueued(s.fd) == 0) {
            break;
        }
        waited = true;
        std::this_thread::sleep_for(DrainPoll);
    }
    return waited;
}

} // namespace krt::serial::detail
