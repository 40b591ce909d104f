#include "kit/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/platform.h"

namespace testutil {

NotifyListener::NotifyListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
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
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &m, MSG_CMSG_CLOEXEC | (timeoutMs > 0 ? 0 : MSG_DONTWAIT));
    std::vector<std::string> lines;
    if (n <= 0) return lines;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (fds)
                fds->push_back(fd);
            else
                close(fd);
        }
    }
    std::string text(buf, static_cast<size_t>(n));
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
        const int64_t left = deadline - platform::monotonicMs();
        if (left <= 0) return false;
        for (const std::string& l : next(static_cast<int>(left), fds)) {
            if (seen) seen->push_back(l);
            if (l == line) return true;
        }
    }
}

}  // namespace testutil
