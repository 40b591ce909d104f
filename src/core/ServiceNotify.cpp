#include "core/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace service {

void notify(const char* state) {
    // Nothing to do about a manager that does not listen: the server runs on regardless.
    (void)sd_notify(0, state);
}

int64_t watchdogMs() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
    return usec < 1000 ? 1 : static_cast<int64_t>(usec / 1000);
}

}  // namespace service
