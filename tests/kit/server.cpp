/*
 * Starts and watches child processes for tests and gives them loopback peers. ServerProcess forks
 * and execs the server or rsyslogd with its output in files of its own capture directory, and can
 * hand over descriptors in the LISTEN_FDS manner. reap caches the exit status, so wait, stop,
 * running and the destructor work in any order and any number of times. Socket state is read back
 * from /proc, and socketRow keeps only the UDP rows whose inode is one of the process's own
 * descriptors. UdpSender, ManySenders and TcpClient send from chosen loopback source addresses,
 * and LoopbackConnection is a connected pair made inside this process.
 */
#include "kit/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/logs.h"

namespace testutil {

RunResult runCommand(const std::string& commandLine, const std::string& workDir) {
    TempDir capture;
    std::string outFile = capture.file("out"), errFile = capture.file("err");
    std::string cmd;
    if (!workDir.empty()) cmd = "cd '" + workDir + "' && ";
    // The command runs in a subshell with stdin from /dev/null and both outputs going to files in
    // a temporary directory that capture owns.
    cmd += "( " + commandLine + " ) >'" + outFile + "' 2>'" + errFile + "' </dev/null";
    RunResult r;
    int rc = std::system(cmd.c_str());
    // The exit code 0 to 255, or -1 when the shell did not exit normally, such as on a signal.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
}

std::string binaryPath() {
    const char* env = std::getenv("BRINDLEAF_BINARY");
    // An empty BRINDLEAF_BINARY counts as unset, and the compiled-in BRINDLEAF_BINARY is used
    // instead.
    return env && *env ? env : BRINDLEAF_BINARY;
}

int bindUdpSocket(const std::string& address, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // A text that is not a dotted IPv4 address fails with errno EINVAL, so callers can report
    // errno alike for every failure.
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is saved around close so the caller sees bind's error.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int bindWildcardSocket(int family, int type, unsigned short port, bool v6only, bool reuseAddress,
                       int backlog) {
    // Binds the family's any-address. backlog 0 or less leaves the socket without listen, as UDP
    // needs.
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (family == AF_INET6) {
        int only = v6only ? 1 : 0;
        // IPV6_V6ONLY is set either way, so the result does not hang on the system's default.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A failed bind or a failed listen closes the socket.
    if (rc != 0 || (backlog > 0 && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

unsigned short pickUdpPort(unsigned index) {
    // Mixes the pid and the index: pid 12345 with index 3 gives 20000 + 345*10 + 3 = 23453, and
    // then 33453 and 43453 are tried in turn. The index counts only modulo 10.
    const unsigned base = 20000 + static_cast<unsigned>(getpid() % 1000) * 10 + index % 10;
    for (unsigned k = 0; k < 3; ++k) {
        const auto port = static_cast<unsigned short>(base + k * 10000);
        // The port is only checked: the trial socket is closed again before the port is returned.
        const int fd = bindUdpSocket("0.0.0.0", port);
        if (fd >= 0) {
            close(fd);
            return port;
        }
        // Only EADDRINUSE moves on to the next candidate; any other error throws.
        if (errno != EADDRINUSE) break;
    }
    throw std::runtime_error("no free UDP port for index " + std::to_string(index));
}

std::string receptionSettingsUnderTest() {
    const char* env = std::getenv("BRINDLEAF_TEST_RECEPTION");
    // Only the exact value "on" turns on the TCP and IPv6 reception settings.
    return env && std::string(env) == "on" ? "<tcp>true</tcp><ipv6>true</ipv6>" : "";
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& givenDir,
                             const std::string& argv0, const std::string& program,
                             unsigned openFiles, int stdoutFd, int stderrFd,
                             const std::vector<int>& handed, const std::string& handedNames,
                             const std::string& handedCount) {
    const std::string path = program.empty() ? binaryPath() : program;
    std::string workDir = givenDir;
    const std::string reception = receptionSettingsUnderTest();
    // The settings are written only when running the server binary (no program given) with
    // arguments, and only when the work directory has no config.xml. The server then runs in a new
    // directory under the capture directory.
    if (!reception.empty() && program.empty() && !args.empty() &&
        !fileExists((givenDir.empty() ? std::string(".") : givenDir) + "/config.xml")) {
        workDir = capture_.file("run");
        mkdir(workDir.c_str(), 0700);
        writeFile(workDir + "/config.xml", "<settings>" + reception + "</settings>\n");
        hiddenEcho_ = "true\ntrue\n0\n";  // tcp, ipv6, no groups
    }
    std::vector<std::string> words;
    words.push_back(argv0.empty() ? path : argv0);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words and envp points into environment. Both vectors stay alive and
    // unchanged until execve, as locals of this constructor.
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const std::string outFile = capture_.file("out"), errFile = capture_.file("err");
    // The environment, with the hand-over's variables when there is one. LISTEN_PID is the
    // child's own pid, written into its place after the fork; LISTEN_FDS is the count of the
    // handed descriptors unless `handedCount` gives another text.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        // LISTEN_ variables of the test's own environment are dropped, so a child without a
        // hand-over never sees them.
        if (std::strncmp(*e, "LISTEN_", 7) != 0) environment.push_back(*e);
    }
    size_t pidEntry = 0;
    if (!handed.empty()) {
        environment.push_back("LISTEN_FDS=" +
                              (handedCount.empty() ? std::to_string(handed.size()) : handedCount));
        if (!handedNames.empty()) environment.push_back("LISTEN_FDNAMES=" + handedNames);
        pidEntry = environment.size();
        // Twenty NUL bytes reserve room for the pid's digits, written after the fork. The NULs
        // left after the digits end the string.
        environment.push_back("LISTEN_PID=" + std::string(20, '\0'));
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // Only async-signal-safe calls between fork and exec.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The child drops the test's signal mask and handlers, since execve keeps a blocked mask
        // and ignored signals.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (openFiles > 0) {
            // Soft and hard limits are both set to openFiles; 0 keeps the inherited limit.
            struct rlimit limit = {openFiles, openFiles};
            // Exit status 126 marks a failure in the child before exec; 127 marks a failed execve.
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        // A given descriptor is duplicated first, so the close after the dup2 onto 1 or 2 closes
        // only the copy and leaves the caller's descriptor open.
        int out = stdoutFd >= 0 ? dup(stdoutFd)
                                : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = stderrFd >= 0 ? dup(stderrFd)
                                : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        if (!handed.empty()) {
            // Out of the way first, so that placing one never overwrites another.
            int high[64];
            // At most 64 descriptors can be handed over.
            if (handed.size() > 64) _exit(126);
            for (size_t i = 0; i < handed.size(); ++i) {
                // F_DUPFD with 100 gives copies at 100 or above, clear of slots 3 onward. Handing
                // over {4, 3} directly, dup2(4, 3) would replace 3 before it was copied to 4.
                high[i] = fcntl(handed[i], F_DUPFD, 100);
                if (high[i] < 0) _exit(126);
            }
            for (size_t i = 0; i < handed.size(); ++i) {
                if (dup2(high[i], static_cast<int>(3 + i)) < 0) _exit(126);
                close(high[i]);
            }
            char digits[24];
            int n = 0;
            // The pid's digits go into digits least significant first, then are copied back in
            // reverse into the reserved room: pid 4071 fills "4071".
            for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
            char* at = envp[pidEntry] + std::strlen("LISTEN_PID=");
            while (n > 0) *at++ = digits[--n];
        }
        // Descriptors made by dup2 do not carry FD_CLOEXEC, so the handed copies at 3 onward stay
        // open across execve.
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

ServerProcess::~ServerProcess() {
    // A child still running when the object ends is killed and reaped, so no test leaves a server
    // or a zombie behind.
    if (pid_ > 0 && !reap(false)) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

bool ServerProcess::reap(bool block) {
    // A status at or above 0 means the child was already reaped. Since waitpid cannot report it a
    // second time, the cached status is returned.
    if (status_ >= 0) return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    // The exit code as given; for a death by signal, 128 plus the signal number (SIGKILL gives
    // 137); anything else gives 255.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
    return true;
}

bool ServerProcess::running() {
    return !reap(false);
}

int ServerProcess::wait(int timeoutMs) {
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    while (!reap(false)) {
        // Polls every 2 ms and gives -1 at the deadline with the child still running.
        if (platform::monotonicMs() >= deadline) return -1;
        usleep(2000);
    }
    return status_;
}

int ServerProcess::stop(int signal, int timeoutMs) {
    if (reap(false)) return status_;
    kill(pid_, signal);
    // If the signal does not end the child within timeoutMs, killed_ records the escalation to
    // SIGKILL and the blocking reap collects the status, 137.
    if (wait(timeoutMs) < 0) {
        killed_ = true;
        kill(pid_, SIGKILL);
        reap(true);
    }
    return status_;
}

std::vector<unsigned long> ServerProcess::socketInodes() const {
    std::vector<unsigned long> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
    for (const std::string& name : listNames(fdDir)) {
        char target[128];
        // Each fd entry is a link, and a socket's link reads "socket:[INODE]". Other links fail
        // the sscanf and are skipped.
        ssize_t n = readlink((fdDir + "/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
    }
    return inodes;
}

UdpSocketRow ServerProcess::socketRow(unsigned short port) {
    // The process's own view: the network namespace it runs in may not be the test's.
    const std::vector<UdpSocketRow> rows = udpSocketsOnPort(port, pid_);
    // With no row, or with the process gone, the result is an empty row whose found is false.
    if (rows.empty() || !running()) return UdpSocketRow();
    // Several rows can share the port, and matching the inode picks the one this process holds.
    const std::vector<unsigned long> mine = socketInodes();
    for (const UdpSocketRow& row : rows) {
        if (std::find(mine.begin(), mine.end(), row.inode) != mine.end()) return row;
    }
    return UdpSocketRow();
}

std::map<std::string, std::string> statsNow(ServerProcess& server, const std::string& path) {
    // Another file at the name (its inode), or the same one changed: written since the signal.
    const auto stamp = [&path] {
        struct stat st {};
        // A missing file stamps as empty, so its first appearance also counts as a change.
        if (::stat(path.c_str(), &st) != 0) return std::string();
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    };
    const std::string before = stamp();
    kill(server.pid(), SIGUSR1);
    eventually([&] { return stamp() != before; }, 2000, 5);
    return promSamples(readFile(path));
}

std::unique_ptr<ServerProcess> startRsyslog(const std::string& work) {
    return std::unique_ptr<ServerProcess>(
        new ServerProcess({"-n", "-f", work + "/rsyslog.conf", "-i", work + "/rsyslogd.pid"}, work,
                          "rsyslogd", kRsyslogd));
}

bool ServerProcess::waitListening(unsigned short port, int timeoutMs) {
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    for (;;) {
        const UdpSocketRow row = socketRow(port);
        // State 7 is a bound, unconnected UDP socket. The wait ends early, with false, once the
        // process has exited.
        if (row.found && row.state == 7) return true;
        if (!running() || platform::monotonicMs() >= deadline) return false;
        usleep(5000);
    }
}

bool ServerProcess::waitQueueAtMost(unsigned short port, unsigned long bytes, int timeoutMs) {
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    for (;;) {
        const UdpSocketRow row = socketRow(port);
        // A socket that is gone fails at once instead of waiting out the timeout.
        if (!row.found) return false;
        if (row.rxQueue <= bytes) return true;
        if (platform::monotonicMs() >= deadline) return false;
        // Polls every 0.5 ms.
        usleep(500);
    }
}

bool ServerProcess::waitQueueEmpty(unsigned short port, int timeoutMs) {
    return waitQueueAtMost(port, 0, timeoutMs);
}

std::string ServerProcess::out() const {
    std::string text = readFile(capture_.file("out"));
    // The reception settings make the server print hiddenEcho_ ahead of its own output. Only that
    // exact prefix is cut, so out() reads as it would without the settings.
    if (!hiddenEcho_.empty() && text.compare(0, hiddenEcho_.size(), hiddenEcho_) == 0)
        text.erase(0, hiddenEcho_.size());
    return text;
}
std::string ServerProcess::err() const {
    return readFile(capture_.file("err"));
}

UdpSender::UdpSender(const std::string& sourceAddress, unsigned short port) : port_(port) {
    // Binds port 0 on sourceAddress, so datagrams leave from that address on a port the kernel
    // picks.
    fd_ = bindUdpSocket(sourceAddress, 0);
    if (fd_ < 0)
        throw std::runtime_error("cannot bind a sender to " + sourceAddress + ": " +
                                 std::strerror(errno));
}

UdpSender::~UdpSender() {
    if (fd_ >= 0) close(fd_);
}

bool UdpSender::send(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    ssize_t n =
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size());
}

ManySenders::ManySenders(unsigned short port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot make a socket: ") + strerror(errno));
}

ManySenders::~ManySenders() {
    if (fd_ >= 0) close(fd_);
}

std::string ManySenders::address(unsigned i) {
    return "127." + std::to_string(1 + i / 64516) + "." + std::to_string(i / 254 % 254 + 1) + "." +
           std::to_string(i % 254 + 1);
}

bool ManySenders::send(unsigned i, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    struct in_pktinfo info {};
    // IP_PKTINFO's ipi_spec_dst sets the source address of this one datagram, so one unbound
    // socket can send as many different senders.
    inet_pton(AF_INET, address(i).c_str(), &info.ipi_spec_dst);
    // The control buffer is aligned for cmsghdr, as CMSG_FIRSTHDR and CMSG_DATA expect.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof info)] = {};
    struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
    struct msghdr msg {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(bytes.size());
}

namespace {
// A row of /proc/net/tcp or tcp6 in state LISTEN (0A) on the port.
bool listensIn(const std::string& table, unsigned short port) {
    std::istringstream rows(readFile(table));
    std::string row;
    // The heading line is skipped.
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.rfind(':');
        // "0A" is the LISTEN state in hex, and the port is the hex after the last colon of the
        // local column.
        if (colon != std::string::npos && state == "0A" &&
            std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
            return true;
    }
    return false;
}
}  // namespace

bool waitTcpListening(unsigned short port, bool ipv6, int timeoutMs) {
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    // With ipv6 set, the port must be listening in both tables before the wait ends.
    while (!listensIn("/proc/net/tcp", port) || (ipv6 && !listensIn("/proc/net/tcp6", port))) {
        if (platform::monotonicMs() >= deadline) return false;
        usleep(5000);
    }
    return true;
}

TcpClient::TcpClient(const std::string& sourceAddress, unsigned short port) {
    // A colon marks an IPv6 source, whose destination is then ::1; otherwise the destination is
    // 127.0.0.1.
    const bool six = sourceAddress.find(':') != std::string::npos;
    sockaddr_storage from{}, to{};
    socklen_t length;
    if (six) {
        auto& f = reinterpret_cast<sockaddr_in6&>(from);
        auto& t = reinterpret_cast<sockaddr_in6&>(to);
        f.sin6_family = t.sin6_family = AF_INET6;
        // The source port stays 0, so the kernel picks it.
        inet_pton(AF_INET6, sourceAddress.c_str(), &f.sin6_addr);
        t.sin6_addr = in6addr_loopback;
        t.sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto& f = reinterpret_cast<sockaddr_in&>(from);
        auto& t = reinterpret_cast<sockaddr_in&>(to);
        f.sin_family = t.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress.c_str(), &f.sin_addr);
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    fd_ = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&from), length) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        // The error text is taken before close, which could change errno.
        const std::string why = std::strerror(errno);
        close();
        throw std::runtime_error("cannot connect from " + sourceAddress + ": " + why);
    }
}

TcpClient::~TcpClient() {
    close();
}

void TcpClient::close() {
    // A second call does nothing, since fd_ is then -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TcpClient::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
        // Partial sends loop until every byte is written, and EINTR is retried.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TcpClient::closedByServer(int timeoutMs) {
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    for (;;) {
        // Data that comes is read and thrown away. Only an end of stream or a real error counts as
        // closed, and false means the deadline passed first.
        pollfd p = {fd_, POLLIN, 0};
        const int64_t left = deadline - platform::monotonicMs();
        if (left <= 0) return false;
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // EINTR and EAGAIN are not closure, and the loop goes on.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

LoopbackConnection::LoopbackConnection() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Binding port 0 on loopback and then calling getsockname gives the port the kernel chose. The
    // backlog of 1 holds the single connection until accept4.
    const bool listening = listener >= 0 &&
                           bind(listener, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
                           listen(listener, 1) == 0 &&
                           getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    if (listening) {
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    // errno is read before the listener's close can change it; it goes into the message only when
    // no server end was made.
    const int err = errno;
    if (listener >= 0) ::close(listener);
    if (server < 0) {
        if (client >= 0) ::close(client);
        throw std::runtime_error(std::string("no loopback connection: ") + std::strerror(err));
    }
}

LoopbackConnection::~LoopbackConnection() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
}

void LoopbackConnection::resetByClient() {
    const linger now = {1, 0};
    // SO_LINGER on with a zero timeout makes close send a reset instead of a normal FIN.
    setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(client);
    client = -1;
}

}  // namespace testutil
