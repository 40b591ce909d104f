/*
 * Parses what the kernel shows under /proc: the socket tables of /proc/net with their hex columns,
 * the Udp counters of an snmp file, and the status, fd and task entries of a process. Most readers
 * take a whole file through readFile and parse it from memory, so each figure is a snapshot of one
 * read. Rows or lines that do not parse are skipped, and a figure that cannot be found is reported
 * as -1 or as an empty result.
 */
#include "kit/procfs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kit/files.h"

namespace testutil {

namespace {
// procPath(42, "status") is "/proc/42/status".
std::string procPath(pid_t pid, const std::string& rest) {
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

// The number after "Name:" in a status-style text ("VmRSS:\t  1234 kB"); false when missing.
bool statusField(const std::string& text, const std::string& name, uint64_t& value) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The prefix is compared together with the colon, so a field whose name only begins with
        // `name` ("VmRSSx:") is not taken for it.
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            // strtoull skips the blanks after the colon and stops at " kB"; a line with no digits
            // reads as 0 and still counts as found.
            value = std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
            return true;
        }
    }
    return false;
}
}  // namespace

// A row matches on the port of its local column alone, whatever the address; the kernel prints the
// port in hex after the colon, so port 514 shows as 0202.
std::vector<UdpSocketRow> udpSocketsOnPort(unsigned short port, pid_t pid) {
    std::vector<UdpSocketRow> rows;
    std::istringstream in(readFile(pid > 0 ? procPath(pid, "net/udp") : "/proc/net/udp"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode, ref, ptr,
            drops;
        // A row with fewer than the 13 columns named above is skipped instead of being read
        // half-filled.
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
              inode >> ref >> ptr >> drops))
            continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        UdpSocketRow row;
        row.found = true;
        row.state = static_cast<int>(std::stoul(st, nullptr, 16));
        // The queue column is "tx:rx" in hex; only the part after the colon, the receive side, is
        // kept.
        row.rxQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        // The inode and drops columns are decimal, unlike the hex columns before them.
        row.inode = std::stoul(inode);
        row.drops = std::stoul(drops);
        rows.push_back(row);
    }
    return rows;
}

namespace {

// An address as /proc/net/tcp{,6} shows it: the bytes of the address in 32-bit words of the
// machine's order, in hex ("0100007F" for 127.0.0.1 here).
std::string addressOfHex(const std::string& hex) {
    unsigned char bytes[16] = {};
    const size_t words = hex.size() / 8;
    // Only 8 hex digits (IPv4) or 32 (IPv6) form an address; any other length gives an empty text.
    if (words != 1 && words != 4) return "";
    for (size_t w = 0; w < words; ++w) {
        // Each group of 8 hex digits is read as a number and copied in the machine's byte order,
        // which undoes the kernel's printing: on a little-endian machine "0100007F" becomes the
        // bytes 7F 00 00 01, that is 127.0.0.1.
        const uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(8 * w, 8), nullptr, 16));
        std::memcpy(bytes + 4 * w, &word, 4);
    }
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    return text;
}

}  // namespace

std::vector<TcpSocketRow> tcpConnectionsOfPort(unsigned short port) {
    std::vector<TcpSocketRow> rows;
    // The IPv4 table is read first, so its rows come before the IPv6 ones.
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(readFile(file));
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // sl local rem st tx:rx ...
            std::istringstream f(line);
            std::string sl, local, remote, st, queues;
            if (!(f >> sl >> local >> remote >> st >> queues)) continue;
            // The port is the hex after the last colon of a column.
            const auto portOf = [](const std::string& address) {
                return static_cast<unsigned short>(
                    std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
            };
            TcpSocketRow row;
            row.localAddress = addressOfHex(local.substr(0, local.rfind(':')));
            row.localPort = portOf(local);
            row.remotePort = portOf(remote);
            row.state = static_cast<int>(std::stoul(st, nullptr, 16));
            // Only state 1 (established) is kept, and a row matches when either end uses the port.
            // A loopback connection to the port therefore shows as two rows, one for each end.
            if (row.state != 1 || (row.localPort != port && row.remotePort != port)) continue;
            // tx is the part before the colon and rx the part after it, both in hex.
            row.txQueue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
            row.rxQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            rows.push_back(row);
        }
    }
    return rows;
}

int64_t udpRcvbufErrors() {
    const std::map<std::string, int64_t> counters = udpCounters();
    const auto found = counters.find("RcvbufErrors");
    // -1 when the counter is absent, which includes an snmp text that gave no Udp lines.
    return found == counters.end() ? -1 : found->second;
}

std::map<std::string, int64_t> udpCounters(const std::string& snmpPath) {
    // Two "Udp:" lines: the names, then the values.
    std::map<std::string, int64_t> counters;
    std::istringstream in(readFile(snmpPath));
    std::string line, names;
    while (std::getline(in, line)) {
        // The four-byte prefix includes the colon, so "UdpLite:" lines do not match.
        if (line.compare(0, 4, "Udp:") != 0) continue;
        // The first Udp line is kept as the names. The second is paired with it word by word, and
        // the loop stops there.
        if (names.empty()) {
            names = line;
            continue;
        }
        // substr(4) drops the "Udp:" tag from both lines; pairing stops at the shorter of the two.
        std::istringstream n(names.substr(4)), v(line.substr(4));
        std::string name;
        int64_t value = 0;
        while (n >> name && v >> value) counters[name] = value;
        break;
    }
    return counters;
}

double loadAverage() {
    double load = -1;
    // Only the first figure, the 1-minute average, is read. -1 stays when the file does not open
    // or does not start with a number.
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

long vmRssKb(pid_t pid) {
    uint64_t kb = 0;
    // -1 when the status text holds no VmRSS line.
    return statusField(readFile(procPath(pid, "status")), "VmRSS", kb) ? static_cast<long>(kb) : -1;
}

long vmHwmKb(pid_t pid) {
    uint64_t kb = 0;
    return statusField(readFile(procPath(pid, "status")), "VmHWM", kb) ? static_cast<long>(kb) : -1;
}

long openDescriptors(pid_t pid) {
    const std::string dir = procPath(pid, "fd");
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return pid == getpid() ? n - 1 : n;  // not the listing's own descriptor
}

std::vector<ThreadStat> threadStats(pid_t pid) {
    std::vector<ThreadStat> threads;
    const std::string taskDir = procPath(pid, "task");
    // Each entry of task/ is a thread ID. A thread that ends between the listing and the reads of
    // its files fails a read and is left out.
    for (const std::string& name : listNames(taskDir)) {
        const std::string dir = taskDir + "/" + name + "/";
        ThreadStat t;
        // The directory name is the decimal TID.
        t.tid = static_cast<pid_t>(std::atol(name.c_str()));
        const std::string status = readFile(dir + "status");
        // schedstat: time on a CPU, time waiting for one (ns), time slices.
        std::istringstream schedstat(readFile(dir + "schedstat"));
        // Only the first schedstat figure, the time on a CPU, is read.
        if (!statusField(status, "voluntary_ctxt_switches", t.voluntarySwitches) ||
            !statusField(status, "nonvoluntary_ctxt_switches", t.involuntarySwitches) ||
            !(schedstat >> t.cpuNs))
            continue;  // ended meanwhile
        t.name = readFile(dir + "comm");
        // comm ends in a newline, which is dropped.
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        threads.push_back(t);
    }
    // Sorting by TID gives callers one order, whatever order the listing came in.
    std::sort(threads.begin(), threads.end(),
              [](const ThreadStat& a, const ThreadStat& b) { return a.tid < b.tid; });
    return threads;
}

double cpuSeconds(pid_t pid) {
    uint64_t ns = 0;
    // Sums the threads present at this one read; 2.5e9 ns gives 2.5 seconds. A process with no
    // readable task entries gives 0.
    for (const ThreadStat& t : threadStats(pid)) ns += t.cpuNs;
    return static_cast<double>(ns) * 1e-9;
}

}  // namespace testutil
