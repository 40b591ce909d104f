/*
 * Keeps, for each stream kind and port, a pair of descriptors handed over by the service manager
 * (-1 when there is none) and a pair of listening sockets, with index 0 for IPv4 and index 1 for
 * IPv6. Listeners are added first, handOver records descriptors, and open then adopts each handed
 * descriptor or binds a new socket. If any socket fails, open drops every socket and reports why.
 * Descriptors that open never adopted are closed by the destructor or by move assignment.
 */
#include "reception/StreamListeners.h"

#include <unistd.h>

#include "reception/PracticalSocket.h"

namespace {
// Used only for sockets bound here; a handed-over socket is taken as it is.
constexpr int kBacklog = 1024;
}  // namespace

StreamListener::StreamListener(StreamKind itsKind, unsigned short itsPort)
    : kind(itsKind), port(itsPort) {}

StreamListener::~StreamListener() {
    // Only descriptors that were never adopted are closed here; the unique_ptr members free the
    // sockets.
    for (int fd : handed)
        if (fd >= 0) ::close(fd);
}

StreamListener::StreamListener(StreamListener&& other) noexcept
    : kind(other.kind),
      port(other.port),
      handed{other.handed[0], other.handed[1]},
      sockets{std::move(other.sockets[0]), std::move(other.sockets[1])} {
    // Leaves the moved-from listener holding no descriptors, so its destructor closes nothing
    // twice.
    other.handed[0] = other.handed[1] = -1;
}

StreamListener& StreamListener::operator=(StreamListener&& other) noexcept {
    if (this != &other) {
        for (int family = 0; family < 2; ++family) {
            // The descriptors this listener held are closed before it takes the other's, so none
            // leak.
            if (handed[family] >= 0) ::close(handed[family]);
            handed[family] = other.handed[family];
            other.handed[family] = -1;
            sockets[family] = std::move(other.sockets[family]);
        }
        kind = other.kind;
        port = other.port;
    }
    return *this;
}

int StreamListener::descriptor(bool ipv6) const {
    const TCPListenSocket* socket = sockets[ipv6 ? 1 : 0].get();
    // -1 for a family that was not opened, such as IPv6 after open(false, ...).
    return socket ? socket->getDescriptor() : -1;
}

StreamListeners::~StreamListeners() = default;

void StreamListeners::add(StreamKind kind, unsigned short port) {
    listeners_.emplace_back(kind, port);
}

void StreamListeners::handOver(StreamKind kind, int ipv4, int ipv6) {
    const int fds[2] = {ipv4, ipv6};
    for (StreamListener& listener : listeners_) {
        if (listener.kind != kind) continue;
        for (int family = 0; family < 2; ++family) {
            // A second handOver for the same kind closes the descriptors from the first.
            if (listener.handed[family] >= 0) ::close(listener.handed[family]);
            listener.handed[family] = fds[family];
        }
        return;
    }
    // No listener of this kind: the descriptors are closed rather than kept.
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// Every stream listener comes from here: a socket the service manager handed over (>= 0) is
// taken as it is; the rest are bound, IPv4 on all local addresses and IPv6 alone beside it.
bool StreamListeners::open(bool ipv6, std::string& problem) {
    try {
        for (StreamListener& listener : listeners_) {
            // Without IPv6, a handed IPv6 descriptor stays handed and the destructor closes it.
            for (int family = 0; family < (ipv6 ? 2 : 1); ++family) {
                int& handed = listener.handed[family];
                if (handed >= 0) {
                    listener.sockets[family].reset(new TCPListenSocket(AdoptedDescriptor{handed}));
                    // The socket holds it now, so the destructor must not close it as well.
                    handed = -1;
                } else {
                    listener.sockets[family].reset(
                        new TCPListenSocket(family == 1, listener.port, kBacklog));
                }
            }
        }
    } catch (const SocketException& e) {
        // Also drops the sockets opened before the failure, so a failed open leaves nothing
        // listening.
        close();
        problem = e.what();
        return false;
    }
    return true;
}

void StreamListeners::close() {
    // Descriptors still handed over are left for the destructor.
    for (StreamListener& listener : listeners_)
        for (std::unique_ptr<TCPListenSocket>& socket : listener.sockets) socket.reset();
}
