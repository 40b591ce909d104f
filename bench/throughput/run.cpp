#include "throughput/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "kit/files.h"
#include "kit/procfs.h"
#include "kit/server.h"
#include "kit/tls.h"

namespace throughput {

namespace {

std::string tail(const std::string& s, size_t n) {
    return s.size() <= n ? s : s.substr(s.size() - n);
}

// The UDP sockets bound to a local port, from /proc/net/udp (summed when there are several).
struct PortState {
    int sockets = 0;
    uint64_t rxQueue = 0;  // bytes waiting, kernel accounting
    uint64_t drops = 0;
};

PortState readPortState(uint16_t port) {
    PortState st;
    for (const testutil::UdpSocketRow& row : testutil::udpSocketsOnPort(port)) {
        ++st.sockets;
        st.rxQueue += row.rxQueue;
        st.drops += row.drops;
    }
    return st;
}

// The receive buffer size (as the kernel accounts it: twice what SO_RCVBUF asked for) of the
// UDP socket bound to a local port, through sock_diag. -1 when unknown.
int64_t readRcvbuf(uint16_t port) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.req.sdiag_family = AF_INET;
    request.req.sdiag_protocol = IPPROTO_UDP;
    request.req.idiag_states = ~0u;
    request.req.idiag_ext = 1 << (INET_DIAG_SKMEMINFO - 1);
    int64_t result = -1;
    if (send(fd, &request, sizeof request, 0) < 0) {
        close(fd);
        return -1;
    }
    std::vector<char> buf(1 << 16);
    bool done = false;
    while (!done) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        size_t left = static_cast<size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); left >= sizeof(nlmsghdr) &&
                                                                h->nlmsg_len >= sizeof(nlmsghdr) &&
                                                                h->nlmsg_len <= left;) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto* d = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(d->id.idiag_sport) == port) {
                size_t attrLeft = h->nlmsg_len - NLMSG_LENGTH(sizeof(*d));
                auto* a = reinterpret_cast<rtattr*>(d + 1);
                while (attrLeft >= sizeof(rtattr) && a->rta_len >= sizeof(rtattr) &&
                       a->rta_len <= attrLeft) {
                    if (a->rta_type == INET_DIAG_SKMEMINFO &&
                        a->rta_len >= RTA_LENGTH(sizeof(uint32_t) * (SK_MEMINFO_RCVBUF + 1))) {
                        auto* mem = reinterpret_cast<const uint32_t*>(RTA_DATA(a));
                        result = std::max<int64_t>(result, mem[SK_MEMINFO_RCVBUF]);
                    }
                    size_t step = RTA_ALIGN(a->rta_len);
                    if (step >= attrLeft) break;
                    attrLeft -= step;
                    a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(a) + step);
                }
            }
            size_t step = NLMSG_ALIGN(h->nlmsg_len);
            if (step >= left) break;
            left -= step;
            h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
        }
    }
    close(fd);
    return result;
}

volatile sig_atomic_t gChildStop = 0;
void onChildTerm(int) {
    gChildStop = 1;
}

// Waits for pid to end, at most `timeout` seconds; true when it ended (status and usage set).
bool waitChild(pid_t pid, double timeout, int& status, rusage& ru) {
    double until = monoNow() + timeout;
    for (;;) {
        pid_t r = wait4(pid, &status, WNOHANG, &ru);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (monoNow() >= until) return false;
        sleepSeconds(0.005);
    }
}

// Ends a child we started: SIGTERM, then SIGKILL after the timeout.
bool stopChild(pid_t pid, double timeout, int& status, rusage& ru,
               std::vector<std::string>& notes) {
    kill(pid, SIGTERM);
    if (waitChild(pid, timeout, status, ru)) return true;
    notes.push_back("no exit within " + std::to_string(static_cast<int>(timeout)) +
                    " s of SIGTERM: killed");
    kill(pid, SIGKILL);
    return waitChild(pid, 10, status, ru);
}

// Forks and execs argv with stdout/stderr to the given files (or inherited when empty) in
// workDir; the child gets SIGTERM should this process die first.
pid_t spawn(const std::vector<std::string>& argv, const std::string& workDir,
            const std::string& outFile, const std::string& errFile, int keepFd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: async-signal-safe calls only until exec.
    setpgid(0, 0);  // out of the terminal's group: Ctrl-C reaches the bench, which stops us
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
    if (!outFile.empty()) {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 1);
    }
    if (!errFile.empty()) {
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
    }
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    execv(args[0], args.data());
    _exit(127);
}

// Polls until a socket is bound on the port, the child ended (reaped, status set), or the
// timeout.
bool waitListening(uint16_t port, pid_t pid, double timeout, bool& reaped, int& status,
                   std::string& error) {
    double until = monoNow() + timeout;
    for (;;) {
        if (readPortState(port).sockets > 0) return true;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            error = "exited before listening (status " + std::to_string(status) + ")";
            return false;
        }
        if (monoNow() >= until) {
            error = "not listening on port " + std::to_string(port) + " after " +
                    std::to_string(static_cast<int>(timeout)) + " s";
            return false;
        }
        sleepSeconds(0.01);
    }
}

// Bytes waiting to be read in the TCP connections to a local port (/proc/net/tcp).
uint64_t tcpQueued(uint16_t port) {
    std::istringstream rows(testutil::readFile("/proc/net/tcp"));
    std::string row;
    std::getline(rows, row);
    uint64_t queued = 0;
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const size_t colon = local.rfind(':'), q = queues.find(':');
        if (colon == std::string::npos || q == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
            queued += std::strtoull(queues.c_str() + q + 1, nullptr, 16);
    }
    return queued;
}

// Waits until the port's receive queue is empty (UDP, or every TCP connection to it); returns
// the seconds waited, or -1 on timeout.
double waitDrained(uint16_t port, bool tcp, double timeout) {
    double t0 = monoNow();
    for (;;) {
        if (tcp) {
            if (tcpQueued(port) == 0) return monoNow() - t0;
        } else {
            PortState st = readPortState(port);
            if (st.sockets == 0 || st.rxQueue == 0) return monoNow() - t0;
        }
        if (monoNow() - t0 >= timeout) return -1;
        sleepSeconds(0.005);
    }
}

}  // namespace

// Binds the port on all local addresses with the given receive buffer and counts datagrams in
// recvmmsg batches until SIGTERM, then takes what the kernel still holds and writes the count
// (8 bytes) to reportFd.
int bareReceiverMain(uint16_t port, int rcvbuf, int reportFd, int nice) {
    // The server's threads ask for nice -10; --bare-nice -10 lets the bare receiver meet the
    // load generator on the same terms.
    if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
    struct sigaction sa {};
    sa.sa_handler = onChildTerm;  // no SA_RESTART: a blocked recvmmsg returns EINTR
    sigaction(SIGTERM, &sa, nullptr);

    const int fd = testutil::bindUdpSocket("0.0.0.0", port);
    if (fd < 0) {
        perror("bare receiver: bind");
        return 3;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Wakes now and then so that a SIGTERM landing just before the call cannot be missed.
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // The same work per datagram as a server: payload up to kEchoMax bytes and the sender.
    static char bufs[kBatch][kEchoMax + 1];
    sockaddr_in from[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], kEchoMax};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
    }
    uint64_t count = 0;
    for (;;) {
        bool stopping = gChildStop != 0;
        for (unsigned i = 0; i < kBatch; ++i) msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        int n = recvmmsg(fd, msgs, kBatch, stopping ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
        if (n > 0) {
            count += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            perror("bare receiver: recvmmsg");
            break;
        }
        if (stopping) break;  // drained
    }
    ssize_t w = write(reportFd, &count, sizeof count);
    return w == static_cast<ssize_t>(sizeof count) ? 0 : 4;
}

RunResult runOnce(const Options& opt, const Target& target, double rate, double seconds,
                  uint64_t count, const std::string& workRoot, int runNo) {
    RunResult r;
    r.target = target;
    r.requested = rate;
    if (readPortState(opt.port).sockets > 0) {
        r.error = "port " + std::to_string(opt.port) + " is already bound by someone else";
        return r;
    }
    std::string runDir = workRoot + "/run" + std::to_string(runNo) + "-" + targetName(target);
    mkdir(runDir.c_str(), 0755);
    int pipeFds[2] = {-1, -1};
    std::vector<std::string> argv;
    std::string outFile, errFile;
    if (target.kind == Target::Kind::Server) {
        r.outDir = runDir + "/out";
        mkdir(r.outDir.c_str(), 0755);
        // Read from the working directory, as the server reads it; a relative statistics
        // file lands there too. The TCP target gets <tcp>true</tcp> in it.
        std::string config;
        if (!target.config.empty()) {
            config = testutil::readFile(target.config);
            if (config.empty()) {
                r.error = "cannot read the config " + target.config;
                return r;
            }
        }
        std::string streams = target.tcp ? "<tcp>true</tcp>" : "";
        if (target.tls) {
            // Its own certificate, made with the openssl command for this run.
            testutil::TestPki pki(runDir);
            if (!pki.makeCa("ca") ||
                !pki.makeCertificate("server", "ca", "bench.test", {"bench.test"})) {
                r.error = "cannot make the certificates: " + pki.error();
                return r;
            }
            streams += "<tls>true</tls><tls_port>" + std::to_string(opt.port) +
                       "</tls_port><tls_certificate>" + pki.crt("server") +
                       "</tls_certificate><tls_key>" + pki.key("server") + "</tls_key>";
        }
        if (!streams.empty()) {
            const size_t settings = config.find("<settings>");
            if (settings == std::string::npos)
                config = "<settings>" + streams + "</settings>\n" + config;
            else
                config.insert(settings + 10, streams);
        }
        if (!config.empty()) testutil::writeFile(runDir + "/config.xml", config);
        argv = {target.binary, "-p", std::to_string(opt.port), "-od", r.outDir};
        if (opt.fsKb > 0) {
            argv.push_back("-fs");
            argv.push_back(std::to_string(opt.fsKb));
        }
        outFile = runDir + "/server.stdout";
        errFile = runDir + "/server.stderr";
    } else {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            r.error = std::string("pipe: ") + strerror(errno);
            return r;
        }
        argv = {"/proc/self/exe",           kChildFlag,
                std::to_string(opt.port),   std::to_string(opt.rcvbuf),
                std::to_string(pipeFds[1]), std::to_string(opt.bareNice)};
        errFile = runDir + "/bare.stderr";
    }
    pid_t pid = spawn(argv, runDir, outFile, errFile, pipeFds[1]);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (pid < 0) {
        r.error = std::string("fork: ") + strerror(errno);
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        return r;
    }
    int status = 0;
    rusage ru{};
    bool reaped = false;
    if (!waitListening(opt.port, pid, 10, reaped, status, r.error) ||
        ((target.tcp || target.tls) && !testutil::waitTcpListening(opt.port, false, 10000))) {
        if (r.error.empty()) r.error = "not listening for TCP";
        if (!reaped) stopChild(pid, 5, status, ru, r.notes);
        std::string err = tail(testutil::readFile(errFile), 400);
        if (!err.empty()) r.error += ": " + err;
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        return r;
    }

    r.loadBefore = testutil::loadAverage();  // other work on the machine skews every figure
    int64_t errs0 = testutil::udpRcvbufErrors();
    r.load = runLoad(opt, rate, seconds, count, target.tcp || target.tls, target.tls);
    if (!r.load.error.empty()) r.notes.push_back("load generator: " + r.load.error);
    if (r.load.capped)
        r.notes.push_back("the time bound ended the run before every count was sent");
    r.drainSeconds = waitDrained(opt.port, target.tcp || target.tls, 30);
    if (r.drainSeconds < 0) r.notes.push_back("receive queue not empty after 30 s");
    PortState ps = readPortState(opt.port);
    r.socketDrops = ps.drops;
    r.rcvbuf = readRcvbuf(opt.port);

    double t0 = monoNow();
    bool ended = stopChild(pid, 120, status, ru, r.notes);
    r.stopSeconds = monoNow() - t0;
    int64_t errs1 = testutil::udpRcvbufErrors();
    if (errs0 >= 0 && errs1 >= 0) r.rcvbufErrorsDelta = errs1 - errs0;
    if (ended) {
        r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        r.maxRssKb = ru.ru_maxrss;
        // Counted when a page is dirtied, in 512-byte units: the log files and the journal,
        // pages of journal segments removed before writeback included.
        r.dirtiedBytes = static_cast<uint64_t>(ru.ru_oublock) * 512;
    }
    if (r.exitStatus != 0) {
        std::string err = tail(testutil::readFile(errFile), 400);
        r.notes.push_back("exit status " + std::to_string(r.exitStatus) +
                          (err.empty() ? "" : ": " + err));
    }

    if (target.kind == Target::Kind::Bare) {
        uint64_t n = 0;
        ssize_t got = read(pipeFds[0], &n, sizeof n);
        close(pipeFds[0]);
        if (got != static_cast<ssize_t>(sizeof n)) {
            r.error = "bare receiver reported no count";
            return r;
        }
        r.delivered = n;
        r.missing = r.load.sent > n ? r.load.sent - n : 0;
    } else {
        double rt0 = monoNow();
        r.tally = readOutput(opt, r.outDir, r.load.sentPer);
        r.readSeconds = monoNow() - rt0;
        r.checked = true;
        r.malformed = r.tally.malformed;
        for (const SenderTally& st : r.tally.senders) {
            r.delivered += st.delivered;
            r.duplicated += st.duplicated;
            r.outOfOrder += st.outOfOrder;
            r.malformed += st.malformed;
            r.missing += st.sent - st.delivered;
        }
        r.outputBytes = r.tally.bytes;
        r.outputFiles = r.tally.files;
        for (const std::string& n : r.tally.notes) r.notes.push_back(n);
        for (SenderTally& st : r.tally.senders) std::vector<uint64_t>().swap(st.seen);
    }
    if (!opt.keep) testutil::removeTree(runDir);
    r.ok = true;
    return r;
}

// Doubling from the low end, then bisection between the last lossless and the first lossy rate,
// down to a 5 % gap. A lossless step whose offered rate fell well short of the request means
// the load generator is the limit, and the sweep ends there.
SweepResult sweep(const Options& opt, const Target& target, double seconds, uint64_t count,
                  const std::string& workRoot, int& runNo,
                  const std::function<void(const RunResult&)>& onStep) {
    SweepResult s;
    s.target = target;
    const int maxSteps = 16;
    auto step = [&](double rate) {
        RunResult r = runOnce(opt, target, rate, seconds, count, workRoot, ++runNo);
        ++s.steps;
        onStep(r);
        return r;
    };
    auto good = [&](const RunResult& r, double rate) {
        s.best = rate;
        s.bestOffered = r.offered();
        s.bestCpuUs = r.delivered ? r.cpuSeconds * 1e6 / static_cast<double>(r.delivered) : 0;
    };
    double lo = 0, hi = 0;
    for (double rate = opt.sweepMin; s.steps < maxSteps && !gInterrupted.load();) {
        RunResult r = step(rate);
        if (!r.ok) return s;
        if (!r.lossless()) {
            hi = rate;
            s.firstLossy = rate;
            s.firstLossyPercent = r.lossPercent();
            break;
        }
        good(r, rate);
        lo = rate;
        if (r.offered() < 0.9 * rate) {
            s.generatorLimited = true;
            return s;
        }
        if (rate >= opt.sweepMax) return s;
        rate = std::min(rate * 2, opt.sweepMax);
    }
    while (hi > 0 && hi - lo > std::max(0.05 * lo, 5000.0) && s.steps < maxSteps &&
           !gInterrupted.load()) {
        double mid = std::round((lo + hi) / 2 / 1000) * 1000;
        if (mid <= lo || mid >= hi) break;
        RunResult r = step(mid);
        if (!r.ok) break;
        if (r.lossless()) {
            good(r, mid);
            lo = mid;
            if (r.offered() < 0.9 * mid) {
                s.generatorLimited = true;
                break;
            }
        } else {
            hi = mid;
            s.firstLossy = mid;
            s.firstLossyPercent = r.lossPercent();
        }
    }
    return s;
}

}  // namespace throughput
