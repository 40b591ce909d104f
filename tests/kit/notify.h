// The service manager's end of NOTIFY_SOCKET: a datagram socket of the test's own that takes
// the server's messages ("READY=1", "FDSTORE=1", ...) and the descriptors they carry.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/server.h"

namespace testutil {

// One message to the manager: its lines, and the descriptors it carried.
struct NotifyMessage {
    std::vector<std::string> lines;
    std::vector<int> fds;
};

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
    // Runs `work` on a thread of its own and returns every message it sent meanwhile, in order
    // (the caller owns their descriptors). The socket queues only a few messages: a sender
    // waits for room, as it would for the manager.
    std::vector<NotifyMessage> collectWhile(const std::function<void()>& work);

  private:
    std::string path_;
    int fd_ = -1;
};

// The service manager's file-descriptor store, with the test as the manager: it takes what the
// server sends to the notify socket (FDSTORE=1 with FDNAME= and FDPOLL=0, FDSTOREREMOVE=1 with
// FDNAME=) and hands what it holds to the next start (handed(), names()), as the manager does
// at a restart. As the manager does: a message without FDNAME= stores under "stored"; a
// descriptor held already (the same socket or file) is not kept twice; one stored without
// FDPOLL=0 is dropped once it shows a hang-up or an error; and a start gets the newest first,
// so nothing may lean on the order.
class DescriptorStore {
  public:
    explicit DescriptorStore(NotifyListener& notify) : notify_(notify) {}
    ~DescriptorStore();  // closes every descriptor held
    DescriptorStore(const DescriptorStore&) = delete;
    DescriptorStore& operator=(const DescriptorStore&) = delete;

    // Takes the messages that came, and waits up to timeoutMs for one holding `line` (none:
    // takes those there now and returns true). Lines that are not about the store go to
    // lines().
    bool pump(const std::string& line = "", int timeoutMs = 0);
    // Runs `work` (in this process) on a thread of its own while the store takes what it sends.
    void takeWhile(const std::function<void()>& work);
    // What the next start gets: the descriptors as 3, 4, ... and their names, colon-separated
    // (ServerProcess's handed and handedNames).
    std::vector<int> handed() const;
    std::string names() const;
    // The names held now, in the order they came.
    std::vector<std::string> held() const;
    // Held under names that begin with `prefix`.
    size_t count(const std::string& prefix) const;
    // The descriptor held under `name`; -1 when there is none.
    int fdOf(const std::string& name) const;
    // A descriptor of the test's own, held from now on as if the server had stored it.
    void put(int fd, const std::string& name, bool poll = false);
    // Every other line the server sent ("READY=1", "STOPPING=1", ...), in order.
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    struct Entry {
        int fd;
        std::string name;
        bool poll;
    };
    NotifyListener& notify_;
    std::vector<Entry> entries_;
    std::vector<std::string> lines_;
    // One message: its lines and the descriptors it carried.
    void take(const std::vector<std::string>& lines, const std::vector<int>& fds);
    void dropHungUp();
};

// Stops `server` with `signal` while the store takes what it sends meanwhile (a stop may send
// more messages than the notify socket queues, and the server waits for room as it would for
// the manager). The exit status, as ServerProcess::stop gives it; SIGKILL after timeoutMs.
int stopTakingStore(ServerProcess& server, DescriptorStore& store, int signal = SIGTERM,
                    int timeoutMs = 30000);

}  // namespace testutil
