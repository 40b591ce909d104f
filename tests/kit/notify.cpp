/*
 * Stands in for the service manager on NOTIFY_SOCKET. NotifyListener owns a bound Unix datagram
 * socket and turns each datagram into its newline-separated lines plus any descriptors passed with
 * SCM_RIGHTS; waitFor and collectWhile loop over next. DescriptorStore reads through a
 * NotifyListener and interprets FDSTORE, FDSTOREREMOVE, FDNAME and FDPOLL in take. It drops
 * hung-up entries after each pump or takeWhile and owns every descriptor it holds until its
 * destructor closes them. stopTakingStore keeps pumping while a signalled server exits, so the
 * server's sends do not stall on a full socket.
 */
#include "kit/notify.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/platform.h"

namespace testutil {

NotifyListener::NotifyListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, so the address stays NUL-terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("notify socket " + path + ": " + std::strerror(errno));
    // The manager takes descriptors only from a sender it can tell: the credentials come along.
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

NotifyListener::~NotifyListener() {
    close(fd_);
}

std::vector<std::string> NotifyListener::next(int timeoutMs, std::vector<int>* fds) {
    // A receive timeout of 0 would wait without end: 0 asks only for what is there.
    timeval t{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (timeoutMs > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    char buf[4096];
    iovec iov{buf, sizeof buf};
    // Room for up to 16 passed descriptors plus the sender credentials that SO_PASSCRED attaches.
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &m, MSG_CMSG_CLOEXEC | (timeoutMs > 0 ? 0 : MSG_DONTWAIT));
    std::vector<std::string> lines;
    // A timeout, an empty queue under MSG_DONTWAIT or an error all give no lines.
    if (n <= 0) return lines;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The descriptor count follows from the payload length after the header. memcpy reads each
        // descriptor because CMSG_DATA need not be aligned for int.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // Without a vector to take them, descriptors are closed so they do not pile up in the
            // test process.
            if (fds)
                fds->push_back(fd);
            else
                close(fd);
        }
    }
    std::string text(buf, static_cast<size_t>(n));
    // Splits on LF with no empty last line after a trailing LF: "READY=1\nSTATUS=x\n" gives two
    // lines, while "a\n\nb" keeps an empty middle one.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool NotifyListener::waitFor(const std::string& line, int timeoutMs, std::vector<std::string>* seen,
                             std::vector<int>* fds) {
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    for (;;) {
        // next may come back early with no lines, so the remaining time is worked out each round.
        // Lines after the match in the same message are not added to seen.
        const int64_t left = deadline - platform::monotonicMs();
        if (left <= 0) return false;
        for (const std::string& l : next(static_cast<int>(left), fds)) {
            if (seen) seen->push_back(l);
            if (l == line) return true;
        }
    }
}

std::vector<NotifyMessage> NotifyListener::collectWhile(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    std::vector<NotifyMessage> all;
    for (;;) {
        // Once the work is done, whatever it sent is queued: an empty socket is the end.
        const bool finished = done.load();
        NotifyMessage m;
        // While the work runs, each read waits 20 ms so done is checked often; after it finishes,
        // reads do not wait.
        m.lines = next(finished ? 0 : 20, &m.fds);
        if (!m.lines.empty()) {
            all.push_back(std::move(m));
        } else if (finished) {
            break;
        }
    }
    worker.join();
    return all;
}

DescriptorStore::~DescriptorStore() {
    for (const Entry& e : entries_) close(e.fd);
}

namespace {

// Same device and inode means the same open file or socket, also across descriptors that dup or
// passing produced.
bool sameFile(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

void DescriptorStore::take(const std::vector<std::string>& lines, const std::vector<int>& fds) {
    // Defaults are the name "stored" and polling on, as when FDNAME= or FDPOLL=0 is absent. Keys
    // are read from the whole message before acting, so their order within it does not matter.
    bool store = false, remove = false, poll = true;
    std::string name = "stored";
    for (const std::string& l : lines) {
        if (l == "FDSTORE=1") {
            store = true;
        } else if (l == "FDSTOREREMOVE=1") {
            remove = true;
        } else if (l == "FDPOLL=0") {
            poll = false;
        } else if (l.compare(0, 7, "FDNAME=") == 0) {
            name = l.substr(7);
        } else {
            lines_.push_back(l);
        }
    }
    // Removal runs before storing, so a message with both FDSTOREREMOVE=1 and FDSTORE=1 under one
    // name replaces what that name held.
    if (remove) {
        for (auto e = entries_.begin(); e != entries_.end();) {
            if (e->name != name) {
                ++e;
                continue;
            }
            close(e->fd);
            e = entries_.erase(e);
        }
    }
    for (int fd : fds) {
        // Descriptors sent without FDSTORE=1, and those already held under any name, are closed
        // rather than kept.
        bool held = !store;
        for (const Entry& e : entries_) held = held || sameFile(e.fd, fd);
        if (held) {
            close(fd);
        } else {
            entries_.push_back(Entry{fd, name, poll});
        }
    }
}

void DescriptorStore::dropHungUp() {
    for (auto e = entries_.begin(); e != entries_.end();) {
        pollfd p{e->fd, 0, 0};
        // With no events requested, poll still reports POLLHUP and POLLERR; timeout 0 keeps the
        // check from waiting.
        if (e->poll && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
            close(e->fd);
            e = entries_.erase(e);
        } else {
            ++e;
        }
    }
}

bool DescriptorStore::pump(const std::string& line, int timeoutMs) {
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    // An empty line counts as seen at once, so every read uses timeout 0 and the call only drains
    // what is queued. Example: pump("READY=1", 5000) waits up to the remaining time per read, and
    // once READY=1 has come it drains the rest without waiting.
    bool seen = line.empty();
    for (;;) {
        const int64_t left = deadline - platform::monotonicMs();
        std::vector<int> fds;
        const std::vector<std::string> lines =
            notify_.next(seen || left <= 0 ? 0 : static_cast<int>(left), &fds);
        if (lines.empty()) break;
        for (const std::string& l : lines) seen = seen || l == line;
        take(lines, fds);
    }
    dropHungUp();
    return seen;
}

void DescriptorStore::takeWhile(const std::function<void()>& work) {
    for (const NotifyMessage& m : notify_.collectWhile(work)) take(m.lines, m.fds);
    dropHungUp();
}

std::vector<int> DescriptorStore::handed() const {
    std::vector<int> fds;
    // Newest first. names walks the same order, so the i-th name belongs to handed()[i].
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) fds.push_back(e->fd);
    return fds;
}

std::string DescriptorStore::names() const {
    std::string text;
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e)
        text += (text.empty() ? "" : ":") + e->name;
    return text;
}

std::vector<std::string> DescriptorStore::held() const {
    std::vector<std::string> names;
    for (const Entry& e : entries_) names.push_back(e.name);
    return names;
}

size_t DescriptorStore::count(const std::string& prefix) const {
    size_t n = 0;
    // An empty prefix counts every entry.
    for (const Entry& e : entries_) n += e.name.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

int DescriptorStore::fdOf(const std::string& name) const {
    for (const Entry& e : entries_)
        if (e.name == name) return e.fd;
    return -1;
}

void DescriptorStore::put(int fd, const std::string& name, bool poll) {
    // No sameFile check is made here; the store closes fd in its destructor like any other entry.
    entries_.push_back(Entry{fd, name, poll});
}

int stopTakingStore(ServerProcess& server, DescriptorStore& store, int signal, int timeoutMs) {
    if (server.running()) kill(server.pid(), signal);
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    int status = -1;
    while ((status = server.wait(5)) < 0 && platform::monotonicMs() < deadline) store.pump();
    // Past the deadline the server is killed. The last pump takes what it sent just before
    // exiting.
    if (status < 0) status = server.stop(SIGKILL);
    store.pump();
    return status;
}

}  // namespace testutil
