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
// The same as storeDescriptor for a descriptor the manager must keep even when it sees a
// hang-up or an error on it (FDPOLL=0): a connection whose sender closed or reset it while no
// process read it still holds its last bytes. False when the message did not go out (no
// manager, or it failed).
bool storeWithoutPoll(int fd, const std::string& name);

// Whether a service manager listens (NOTIFY_SOCKET is set): what goes to its store comes back
// at the next start, given FileDescriptorStoreMax= in the unit.
bool underManager();
// The number of descriptors the store takes, when the manager says so ($FDSTORE, which newer
// managers set); -1 when it does not.
long storeSize();

// The watchdog interval the service manager asked for (WatchdogSec=, handed over as
// WATCHDOG_USEC), in milliseconds; 0 when there is none.
int64_t watchdogMs();

}  // namespace service
