// Figures the kernel shows under /proc: UDP sockets and their drops.
#pragma once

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
// The rows bound to local `port` (any address).
std::vector<UdpSocketRow> udpSocketsOnPort(unsigned short port);
// "Udp:" RcvbufErrors of /proc/net/snmp: drops of every socket of the machine.
unsigned long udpRcvbufErrors();

}  // namespace testutil
