// Talking to the service manager (systemd, Type=notify): readiness, the stop, and the
// watchdog's keep-alive, through libsystemd's sd_notify. Outside a service (no NOTIFY_SOCKET
// in the environment) every call does nothing.
#pragma once

#include <cstdint>

namespace service {

// Sends one or more "NAME=value" lines: "READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=...".
void notify(const char* state);

// The watchdog interval the service manager asked for (WatchdogSec=, handed over as
// WATCHDOG_USEC), in milliseconds; 0 when there is none.
int64_t watchdogMs();

}  // namespace service
