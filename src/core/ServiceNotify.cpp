/*
 * Thin wrappers over libsystemd's notification calls and the environment variables the manager
 * sets. The result of sd_notify is dropped everywhere except storeWithoutPoll, which reports
 * whether the message went out.
 */
#include "core/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace service {

void notify(const char* state) {
    // Nothing to do about a manager that does not listen: the server runs on regardless.
    (void)sd_notify(0, state);
}

void storeDescriptor(int fd, const std::string& name) {
    const std::string state = "FDSTORE=1\nFDNAME=" + name;
    (void)sd_pid_notify_with_fds(0, 0, state.c_str(), &fd, 1);
}

void forgetStored(const std::string& name) {
    const std::string state = "FDSTOREREMOVE=1\nFDNAME=" + name;
    (void)sd_notify(0, state.c_str());
}

bool storeWithoutPoll(int fd, const std::string& name) {
    const std::string state = "FDSTORE=1\nFDNAME=" + name + "\nFDPOLL=0";
    return sd_pid_notify_with_fds(0, 0, state.c_str(), &fd, 1) > 0;
}

bool underManager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

long storeSize() {
    const char* size = std::getenv("FDSTORE");
    // A digit must come first, since strtoul would accept leading blanks or a minus sign and wrap
    // "-1" to a huge value. Trailing characters or a count above 1000000 also give -1.
    if (!size || *size < '0' || *size > '9') return -1;
    char* end = nullptr;
    const unsigned long n = std::strtoul(size, &end, 10);
    return *end == '\0' && n <= 1000000 ? static_cast<long>(n) : -1;
}

int64_t watchdogMs() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
    // An interval under one millisecond becomes 1, so it is not mistaken for 0, which means no
    // watchdog.
    return usec < 1000 ? 1 : static_cast<int64_t>(usec / 1000);
}

}  // namespace service
