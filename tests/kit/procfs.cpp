#include "kit/procfs.h"

#include <sstream>

#include "kit/files.h"

namespace testutil {

std::vector<UdpSocketRow> udpSocketsOnPort(unsigned short port) {
    std::vector<UdpSocketRow> rows;
    std::istringstream in(readFile("/proc/net/udp"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode, ref, ptr,
            drops;
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
              inode >> ref >> ptr >> drops))
            continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        UdpSocketRow row;
        row.found = true;
        row.state = static_cast<int>(std::stoul(st, nullptr, 16));
        row.rxQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        row.inode = std::stoul(inode);
        row.drops = std::stoul(drops);
        rows.push_back(row);
    }
    return rows;
}

unsigned long udpRcvbufErrors() {
    // Two "Udp:" lines: the names, then the values.
    std::istringstream in(readFile("/proc/net/snmp"));
    std::string line, names;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Udp:") != 0) continue;
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream n(names), v(line);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") return std::stoul(value);
        }
    }
    return 0;
}

}  // namespace testutil
