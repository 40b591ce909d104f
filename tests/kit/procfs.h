// Figures the kernel shows under /proc: UDP sockets and their drops, and what a process
// costs (memory, descriptors, and per thread its wake-ups and CPU time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testutil {

// One UDP socket's row of /proc/net/udp.
struct UdpSocketRow {
    bool found = false;
    unsigned long inode = 0;
    int state = 0;              // 7: bound, unconnected
    unsigned long rxQueue = 0;  // bytes the kernel holds for the reader (buffer accounting)
    unsigned long drops = 0;    // datagrams the kernel dropped for this socket
};
// The rows bound to local `port` (any address), in this process's network namespace, or with
// pid > 0 in the namespace of that process (/proc/PID/net/udp: a server the test started in a
// network namespace of its own).
std::vector<UdpSocketRow> udpSocketsOnPort(unsigned short port, pid_t pid = 0);
// One TCP socket's row of /proc/net/tcp or tcp6.
struct TcpSocketRow {
    std::string localAddress;  // "127.0.0.2", "::1"
    unsigned short localPort = 0;
    unsigned short remotePort = 0;
    int state = 0;              // 1: established, 10: listening
    unsigned long txQueue = 0;  // bytes sent and not yet acknowledged
    unsigned long rxQueue = 0;  // bytes received and not yet read
};
// The established connections whose local or remote port is `port` (the server's end and the
// senders' ends of connections to it), IPv4 and IPv6, in this network namespace.
std::vector<TcpSocketRow> tcpConnectionsOfPort(unsigned short port);
// "Udp:" RcvbufErrors of /proc/net/snmp: drops of every socket of the machine; -1 when it
// cannot be read.
int64_t udpRcvbufErrors();
// Every "Udp:" counter of an snmp file by name (InDatagrams, NoPorts, InErrors, RcvbufErrors,
// ...); empty when it cannot be read. A network namespace has its own file: its datagrams
// delivered to a socket (InDatagrams) and those that found no socket (NoPorts).
std::map<std::string, int64_t> udpCounters(const std::string& snmpPath = "/proc/net/snmp");

// The 1-minute load average (/proc/loadavg); -1 when it cannot be read.
double loadAverage();

// VmRSS of a process in kB (/proc/PID/status); -1 when it cannot be read (no such process).
long vmRssKb(pid_t pid);
// VmHWM (the peak of VmRSS so far) of a process in kB; -1 when it cannot be read.
long vmHwmKb(pid_t pid);
// Open descriptors of a process (entries of /proc/PID/fd); -1 when it cannot be read.
long openDescriptors(pid_t pid);

// One thread of a process: /proc/PID/task/TID/{comm,status,schedstat}.
struct ThreadStat {
    pid_t tid = 0;
    std::string name;                  // comm, at most 15 bytes
    uint64_t voluntarySwitches = 0;    // it gave up the CPU: a wait, a sleep, a blocking read
    uint64_t involuntarySwitches = 0;  // it was preempted
    uint64_t cpuNs = 0;                // time on a CPU
    uint64_t switches() const { return voluntarySwitches + involuntarySwitches; }
};
// Every thread of a process, by thread ID; a thread that ends while it is read is left out.
std::vector<ThreadStat> threadStats(pid_t pid);
// The CPU time of every thread of a process together, seconds (0 when it cannot be read).
double cpuSeconds(pid_t pid);

}  // namespace testutil
