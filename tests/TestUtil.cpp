/*
 * Helpers for the tests. They cover a temporary directory removed with its tree, whole-file
 * reading and writing, directory listing, gzip reading, shell commands, stdout and stderr capture,
 * expected texts of the program, and running the real binary over loopback UDP. ServerProcess
 * forks the binary with its output sent to files in its own TempDir, reaps it once and keeps the
 * status. It finds its UDP socket by matching inodes from /proc/net/udp against its open
 * descriptors. The log helpers read a sender's files in date and number order, unzipping .gz ones.
 */
#include "TestUtil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "platform.h"

namespace testutil {

TempDir::TempDir() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/brindleaf-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    removeTree(path_);
}

void removeTree(const std::string& path) {
    struct stat sb;
    // lstat, so a symlink is removed itself and never followed into its target. Every failure here
    // is ignored.
    if (lstat(path.c_str(), &sb) != 0) return;
    if (S_ISDIR(sb.st_mode)) {
        // A directory a test made unreadable or unwritable gets 0700 first, so it can be listed
        // and emptied.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (struct dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            }
            closedir(d);
            // Names are all collected and the directory stream closed before any entry is removed.
            for (const auto& n : names) removeTree(path + "/" + n);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file reads as an empty string, the same as an empty file.
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat, so a dangling symlink counts as existing.
bool fileExists(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

std::vector<std::string> listNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    // Sorted, because readdir returns names in no set order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string gunzipFile(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) throw std::runtime_error("gzopen failed: " + path);
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // gzread returns 0 at the end and a negative value on error; gzerror reports the error state
    // too. The message belongs to the gzFile, so it is copied before gzclose.
    int errnum = 0;
    const char* msg = gzerror(gz, &errnum);
    std::string error = (n < 0 || errnum < 0) ? std::string(msg ? msg : "gzread failed") : "";
    gzclose(gz);
    if (!error.empty()) throw std::runtime_error(error + ": " + path);
    return out;
}

RunResult runCommand(const std::string& commandLine, const std::string& workDir) {
    TempDir capture;
    std::string outFile = capture.file("out"), errFile = capture.file("err");
    std::string cmd;
    if (!workDir.empty()) cmd = "cd '" + workDir + "' && ";
    // The parentheses run the whole command line in a subshell, so the redirections catch output
    // from every command in it. Stdin from /dev/null means nothing waits for input.
    cmd += "( " + commandLine + " ) >'" + outFile + "' 2>'" + errFile + "' </dev/null";
    RunResult r;
    int rc = std::system(cmd.c_str());
    // A command ended by a signal has no exit status and gives -1.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
}

std::string binaryPath() {
    const char* env = std::getenv("BRINDLEAF_BINARY");
    // The environment variable, when set and non-empty, overrides the path built into the tests.
    return env && *env ? env : BRINDLEAF_BINARY;
}

namespace {
// Points fd at a new temporary file and returns a duplicate of what fd was. stdio buffers are
// flushed first, so output written before the capture does not land in the file.
int redirect(int fd, std::string& file) {
    char tmpl[] = "/tmp/brindleaf-capture-XXXXXX";
    int tmp = mkstemp(tmpl);
    file = tmpl;
    std::fflush(nullptr);
    int saved = dup(fd);
    dup2(tmp, fd);
    close(tmp);
    return saved;
}
std::string restore(int fd, int saved, const std::string& file) {
    // Flushing before dup2 puts buffered output into the capture file, not the restored stream.
    // The file is then read and removed.
    std::fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string text = readFile(file);
    unlink(file.c_str());
    return text;
}
}  // namespace

StdoutCapture::StdoutCapture() {
    saved_ = redirect(1, file_);
}
StdoutCapture::~StdoutCapture() {
    // The descriptor is restored even when the test never took the text.
    if (!taken_) take();
}
std::string StdoutCapture::take() {
    taken_ = true;
    return restore(1, saved_, file_);
}

StderrCapture::StderrCapture() {
    saved_ = redirect(2, file_);
}
StderrCapture::~StderrCapture() {
    if (!taken_) take();
}
std::string StderrCapture::take() {
    taken_ = true;
    return restore(2, saved_, file_);
}

std::string expectedHelpText(const std::string& programName) {
    return "BRINDLEAF 1.06 \n"
           "Usage: " +
           programName +
           " [options] \n"
           "\n"
           " Available options: \n"
           "   -o          also output to screen. \n"
           "   -r          log syslog messages, without formatting them to csv. \n"
           "   -fs <size>  log file cut size, how big should the pieces be, in Kilobytes. \n"
           "   -od <dir>   output directory \n"
           "   -p  <port>  port number where the server will listen on. (default: 514) \n"
           "   -?  show this help. \n"
           "\n";
}

std::string expectedStoredText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Every control byte except tab, and DEL, becomes '#' and three octal digits: a carriage
        // return (13) gives #015 and DEL gives #177. Bytes from 0x80 up pass unchanged.
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "#%03o", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string stampOf(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char text[32];
    // Local time as day-month-year;hour:minute, e.g. 14:07 on 5 March 2008 gives
    // "05-03-2008;14:07".
    std::strftime(text, sizeof text, "%d-%m-%Y;%H:%M", &local);
    return text;
}

std::set<std::string> stampsBetween(time_t from, time_t to) {
    std::set<std::string> stamps;
    // Steps of 60 seconds from `from`, plus `to` itself. Every minute the span touches is then in
    // the set, even when to - from is not a whole number of minutes.
    for (time_t t = from; t < to; t += 60) stamps.insert(stampOf(t));
    stamps.insert(stampOf(to));
    return stamps;
}

time_t localTimeOf(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date.
    t.tm_isdst = -1;
    return mktime(&t);
}

// ---- The real binary over loopback ------------------------------------------------------

namespace {
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

unsigned short pickUdpPort(unsigned index) {
    // A port from the pid and index. pid 12345 and index 3 give 20000 + 345 * 10 + 3 = 23453, then
    // 33453 or 43453 if that is taken. Indexes past 9 reuse index % 10.
    const unsigned base = 20000 + static_cast<unsigned>(getpid() % 1000) * 10 + index % 10;
    for (unsigned k = 0; k < 3; ++k) {
        const auto port = static_cast<unsigned short>(base + k * 10000);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        // A successful bind shows only that the port was free at this moment; the socket is closed
        // before the server binds it.
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free UDP port for index " + std::to_string(index));
}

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
        // The local address is hex IP:hex port, e.g. a port part of 0202 is 514. Rows whose port
        // differs are skipped.
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        UdpSocketRow row;
        row.found = true;
        // st and both queues are hex; rx_queue is the part after the colon. inode and drops are
        // decimal.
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
        // The first "Udp:" line holds the names and the next holds the values, matched word by
        // word. 0 comes back when no RcvbufErrors column is found.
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

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& workDir,
                             const std::string& argv0, const std::string& program,
                             unsigned openFiles) {
    const std::string path = program.empty() ? binaryPath() : program;
    std::vector<std::string> words;
    words.push_back(argv0.empty() ? path : argv0);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words, so words must live until execv; &w[0] gives the writable chars that
    // execv's array wants.
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Paths are built before fork, so the child needs no allocation.
    const std::string outFile = capture_.file("out"), errFile = capture_.file("err");

    // Only async-signal-safe calls between fork and exec.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored signals survive exec. Resetting them lets the signals stop()
        // sends end the binary.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (openFiles > 0) {
            struct rlimit limit = {openFiles, openFiles};
            // 126 marks a child that failed before exec and 127 one whose execv failed, as shells
            // report them.
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
}

ServerProcess::~ServerProcess() {
    // A child still running when the object dies is killed and reaped, so no zombie outlives the
    // test.
    if (pid_ > 0 && !reap(false)) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

bool ServerProcess::reap(bool block) {
    // status_ stays negative until the child is reaped. Once it is set, waitpid is never called
    // again.
    if (status_ >= 0) return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    // The exit code, or 128 plus the signal number for a child killed by a signal (SIGKILL gives
    // 137), or 255 otherwise.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
    return true;
}

bool ServerProcess::running() {
    return !reap(false);
}

// Polls every 2 ms and gives -1 if the deadline passes before the child ends.
int ServerProcess::wait(int timeoutMs) {
    const int64_t deadline = steadyMs() + timeoutMs;
    while (!reap(false)) {
        if (steadyMs() >= deadline) return -1;
        usleep(2000);
    }
    return status_;
}

int ServerProcess::stop(int signal, int timeoutMs) {
    if (reap(false)) return status_;
    kill(pid_, signal);
    if (wait(timeoutMs) < 0) {
        // killed_ records that the requested signal alone did not end the process in time.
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
        // readlink adds no terminator, hence one byte kept free and set after the call. Targets
        // such as "socket:[12345]" give the inode.
        ssize_t n = readlink((fdDir + "/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
    }
    return inodes;
}

UdpSocketRow ServerProcess::socketRow(unsigned short port) {
    const std::vector<UdpSocketRow> rows = udpSocketsOnPort(port);
    // A process that has exited has no socket row, even if a row for the port is still listed.
    if (rows.empty() || !running()) return UdpSocketRow();
    const std::vector<unsigned long> mine = socketInodes();
    for (const UdpSocketRow& row : rows) {
        if (std::find(mine.begin(), mine.end(), row.inode) != mine.end()) return row;
    }
    return UdpSocketRow();
}

bool ServerProcess::waitListening(unsigned short port, int timeoutMs) {
    const int64_t deadline = steadyMs() + timeoutMs;
    for (;;) {
        const UdpSocketRow row = socketRow(port);
        // State 7 in /proc/net/udp is TCP_CLOSE, the state a bound, unconnected UDP socket shows.
        if (row.found && row.state == 7) return true;
        if (!running() || steadyMs() >= deadline) return false;
        usleep(5000);
    }
}

bool ServerProcess::waitQueueAtMost(unsigned short port, unsigned long bytes, int timeoutMs) {
    const int64_t deadline = steadyMs() + timeoutMs;
    for (;;) {
        const UdpSocketRow row = socketRow(port);
        // Gives false at once when the server's socket is no longer found.
        if (!row.found) return false;
        if (row.rxQueue <= bytes) return true;
        if (steadyMs() >= deadline) return false;
        usleep(500);
    }
}

bool ServerProcess::waitQueueEmpty(unsigned short port, int timeoutMs) {
    return waitQueueAtMost(port, 0, timeoutMs);
}

std::string ServerProcess::out() const {
    return readFile(capture_.file("out"));
}
std::string ServerProcess::err() const {
    return readFile(capture_.file("err"));
}

UdpSender::UdpSender(const std::string& sourceAddress, unsigned short port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // sin_port stays 0, so the kernel picks the source port while the source address is the one
    // asked for.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, sourceAddress.c_str(), &a.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::string why = std::strerror(errno);
        close(fd_);
        throw std::runtime_error("cannot bind a sender to " + sourceAddress + ": " + why);
    }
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
    // A send that took fewer bytes than given counts as failed.
    return n == static_cast<ssize_t>(bytes.size());
}

namespace {
struct LogFileKey {
    int year, month, day;
    unsigned long long number;
    std::string name;
    // Orders by year, month, day, then number, then name, so a .csv sorts before the .csv.gz of
    // the same number.
    bool operator<(const LogFileKey& o) const {
        return std::tie(year, month, day, number, name) <
               std::tie(o.year, o.month, o.day, o.number, o.name);
    }
};
}  // namespace

std::vector<std::string> senderLogFiles(const std::string& dir) {
    // Matches names like log05032008.3.csv: day, month, year, then up to 18 digits, so stoull
    // cannot overflow.
    static const std::regex pattern(R"(log(\d\d)(\d\d)(\d{4})\.(\d{1,18})\.csv(\.gz)?)");
    std::vector<LogFileKey> keys;
    for (const std::string& name : listNames(dir)) {
        std::smatch m;
        if (!std::regex_match(name, m, pattern)) continue;
        keys.push_back(
            {std::stoi(m[3]), std::stoi(m[2]), std::stoi(m[1]), std::stoull(m[4]), name});
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> names;
    for (const LogFileKey& k : keys) names.push_back(k.name);
    return names;
}

std::string readSenderLog(const std::string& dir) {
    std::string all;
    for (const std::string& name : senderLogFiles(dir)) {
        const std::string path = dir + "/" + name;
        const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        all += gz ? gunzipFile(path) : readFile(path);
    }
    return all;
}

std::vector<std::string> splitCrLf(const std::string& text, std::string* rest) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Lines end at each "\r\n". The text after the last one is an unfinished line, handed back in
    // rest when asked for.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (rest) *rest = text.substr(start);
    return lines;
}

}  // namespace testutil
