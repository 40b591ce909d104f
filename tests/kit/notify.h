// The service manager's end of NOTIFY_SOCKET: a datagram socket of the test's own that takes
// the server's messages ("READY=1", "FDSTORE=1", ...) and the descriptors they carry.
#pragma once

#include <string>
#include <vector>

namespace testutil {

class NotifyListener {
  public:
    // Binds a Unix datagram socket at `path`; throws when it cannot.
    explicit NotifyListener(const std::string& path);
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;
    const std::string& path() const { return path_; }
    // The lines of the next message ("READY=1", "STATUS=..."); empty after timeoutMs (0: at
    // once, when none is there yet). The descriptors it carried (FDSTORE=1) are added to
    // `fds` when given, else closed.
    std::vector<std::string> next(int timeoutMs, std::vector<int>* fds = nullptr);
    // Waits for a message holding `line`; every line seen on the way goes to `seen`, every
    // descriptor to `fds` (else closed).
    bool waitFor(const std::string& line, int timeoutMs, std::vector<std::string>* seen = nullptr,
                 std::vector<int>* fds = nullptr);

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace testutil
