// The real binary over loopback: starting it, sending to it, watching its socket.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/procfs.h"

namespace testutil {

// Runs a command line through /bin/sh, returns its exit status; stdout/stderr captured.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult runCommand(const std::string& commandLine, const std::string& workDir = "");

// Path of the brindleaf binary under test: $BRINDLEAF_BINARY, else the one of this build.
std::string binaryPath();

// A UDP socket (close-on-exec: a server the test starts does not inherit it) bound to
// address:port, port 0 for any; -1 with errno set when it cannot be made or bound.
int bindUdpSocket(const std::string& address, unsigned short port);
// A socket of `type` bound to `port` on the wildcard address of `family` (IPv6 alone on an
// IPv6 one unless `v6only` is false, SO_REUSEADDR when `reuseAddress`), listening with
// `backlog` when it is above 0; -1 when it cannot be made.
int bindWildcardSocket(int family, int type, unsigned short port, bool v6only = true,
                       bool reuseAddress = true, int backlog = 0);

// The settings that BRINDLEAF_TEST_RECEPTION=on switches on, as config.xml children of
// `settings`; "" when it is not set.
std::string receptionSettingsUnderTest();

// A UDP port for a test, 20000 + (pid % 1000) * 10 + index (ctest runs test processes side by
// side), moved on by 10000 while something already holds it. index: 0..9.
unsigned short pickUdpPort(unsigned index = 0);

// Runs a program (the brindleaf binary by default) in `workDir` by fork/exec, standard input
// /dev/null, standard output and error into files of its own. Signals go to its PID alone;
// the destructor kills (SIGKILL) a process still running.
//
// With BRINDLEAF_TEST_RECEPTION=on in the environment, the same tests run with TCP and IPv6
// reception switched on: a brindleaf binary started with arguments, whose work directory has
// no config.xml of the test's own, runs in a directory of its own beside it whose config.xml
// holds only <tcp>true</tcp> and <ipv6>true</ipv6> (the tests give absolute paths), and the
// echo of those two lines is left out of out().
class ServerProcess {
  public:
    // argv0: the program name as typed (argv[0]); empty: the program path. openFiles > 0: the
    // soft and hard limit of open descriptors of the process (RLIMIT_NOFILE). stdoutFd >= 0:
    // the process's standard output (a pipe of the test's, say) instead of a file of its own;
    // stderrFd >= 0 the same for standard error (err() is then empty).
    //
    // handed: descriptors of the test's (sockets, say) that the process gets as a service
    // manager hands them over: as descriptors 3, 4, ..., with LISTEN_FDS, LISTEN_PID (its own)
    // and LISTEN_FDNAMES (`handedNames`, colon-separated) in its environment; `handedCount`,
    // when given, is the text of LISTEN_FDS in place of their number.
    explicit ServerProcess(const std::vector<std::string>& args, const std::string& workDir = "",
                           const std::string& argv0 = "", const std::string& program = "",
                           unsigned openFiles = 0, int stdoutFd = -1, int stderrFd = -1,
                           const std::vector<int>& handed = {}, const std::string& handedNames = "",
                           const std::string& handedCount = "");
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // True once this process's own socket is bound to `port` (/proc/PID/net/udp, state 07:
    // the network namespace the process runs in); false at the timeout or when the process
    // ended first.
    bool waitListening(unsigned short port, int timeoutMs = 10000);
    // True once the kernel holds nothing more for this process's socket on `port`.
    bool waitQueueEmpty(unsigned short port, int timeoutMs = 10000);
    // Waits while the kernel holds more than `bytes` for the socket; false at the timeout.
    bool waitQueueAtMost(unsigned short port, unsigned long bytes, int timeoutMs = 10000);
    // This process's socket on `port`, in its own network namespace; found is false when it
    // has none.
    UdpSocketRow socketRow(unsigned short port);
    // Waits for the process to end by itself: its status (see stop), -1 at the timeout.
    int wait(int timeoutMs = 10000);
    // Sends `signal`, waits up to timeoutMs, then SIGKILL. Returns the exit code, or 128 + the
    // signal number that ended it.
    int stop(int signal = SIGTERM, int timeoutMs = 30000);
    bool killedAfterTimeout() const { return killed_; }
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far

  private:
    TempDir capture_;
    std::string hiddenEcho_;  // the start of standard output that out() leaves out
    pid_t pid_ = -1;
    int status_ = -1;
    bool killed_ = false;
    bool reap(bool block);
    std::vector<unsigned long> socketInodes() const;
};

// The statistics file `path` of a running server written now: SIGUSR1, then the file read by
// sample (promSamples) once it was written anew (each write puts a new file in its place), or
// as it is after 2 s. Not after the server stopped: read the file itself then.
std::map<std::string, std::string> statsNow(ServerProcess& server, const std::string& path);

// rsyslogd, the relay some tests drive (scripts/setup.sh installs it), run in the foreground
// on WORK/rsyslog.conf with its pid file beside it.
constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";
std::unique_ptr<ServerProcess> startRsyslog(const std::string& work);

// A UDP socket bound to `sourceAddress` (127.0.0.x), sending to 127.0.0.1:port.
class UdpSender {
  public:
    UdpSender(const std::string& sourceAddress, unsigned short port);
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    // One datagram of exactly these bytes; false when the send failed.
    bool send(const std::string& bytes);

  private:
    int fd_ = -1;
    unsigned short port_;
};

// Many senders from one socket: each datagram names its own source address (IP_PKTINFO) among
// 127.1.0.1 on, sender i being ManySenders::address(i): a hundred thousand senders without a
// hundred thousand sockets.
class ManySenders {
  public:
    explicit ManySenders(unsigned short port);
    ~ManySenders();
    ManySenders(const ManySenders&) = delete;
    ManySenders& operator=(const ManySenders&) = delete;
    // One datagram of `bytes` from sender i; false when the send failed.
    bool send(unsigned i, const std::string& bytes);
    // 127.(1 + i / 64516).(i / 254 % 254 + 1).(i % 254 + 1): no .0 and no .255.
    static std::string address(unsigned i);

  private:
    int fd_ = -1;
    unsigned short port_;
};

// True once some socket listens for TCP on `port` (/proc/net/tcp, and /proc/net/tcp6 with
// `ipv6`); false at the timeout.
bool waitTcpListening(unsigned short port, bool ipv6 = false, int timeoutMs = 10000);

// A TCP connection to the server on `port`: from `sourceAddress` (127.0.0.x) to 127.0.0.1, or
// from ::1 to ::1 when sourceAddress is "::1". Close-on-exec; throws when it cannot connect.
class TcpClient {
  public:
    TcpClient(const std::string& sourceAddress, unsigned short port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    // Every byte, waiting while the kernel's buffers are full; false when the connection
    // failed.
    bool send(const std::string& bytes);
    // True once the server has closed the connection (a read gives 0 or a reset), false at the
    // timeout.
    bool closedByServer(int timeoutMs = 5000);
    void close();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// One TCP connection over loopback with both ends in this process: `server` is the end the
// stream receiver would accept (non-blocking), `client` the sender's. The destructor closes
// an end still open (-1: taken or closed).
struct LoopbackConnection {
    LoopbackConnection();  // throws when it cannot connect
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;
    // The client resets the connection (SO_LINGER 0, then close): no FIN, an RST.
    void resetByClient();

    int server = -1;
    int client = -1;
};

}  // namespace testutil
