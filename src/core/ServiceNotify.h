// Talking to the service manager (systemd, Type=notify): readiness, the stop, and the
// watchdog's keep-alive, through libsystemd's sd_notify. Outside a service (no NOTIFY_SOCKET
// in the environment) every call does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace service {

// Sends one or more "NAME=value" lines: "READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=...".
void notify(const char* state);

// Hands a copy of `fd` to the service manager's file-descriptor store under `name`
// (FDSTORE=1, FDNAME=name): it hands the descriptor back at the next start of the service,
// after a restart or a crash alike (FileDescriptorStoreMax= in the unit). A manager that
// keeps no store ignores it.
void storeDescriptor(int fd, const std::string& name);
// Forgets every descriptor stored under `name` (FDSTOREREMOVE=1).
void forgetStored(const std::string& name);

// The watchdog interval the service manager asked for (WatchdogSec=, handed over as
// WATCHDOG_USEC), in milliseconds; 0 when there is none.
int64_t watchdogMs();

}  // namespace service
