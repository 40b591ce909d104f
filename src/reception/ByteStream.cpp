/*
 * Keeps one connection's socket and, once startTls() succeeds, a TLS session over it. read, write,
 * wantsWrite and handshaking go through the session when there is one and to the socket otherwise.
 * The stream owns the descriptor and closes it exactly once: in close(), in the destructor, or
 * when a move-assignment replaces it.
 */
#include "reception/ByteStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "reception/TlsSession.h"

ByteStream::ByteStream() = default;

ByteStream::~ByteStream() {
    // The session is freed first, while the socket it was made over is still open; only then is
    // the descriptor closed.
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
}

ByteStream::ByteStream(ByteStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), tls_(std::move(other.tls_)) {}

ByteStream& ByteStream::operator=(ByteStream&& other) noexcept {
    if (this != &other) {
        // The old session is replaced, freed without close_notify, before the old socket is
        // closed, the same order the destructor keeps.
        tls_ = std::move(other.tls_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void ByteStream::open(int fd) {
    // Whatever stream was held is ended first, with close_notify if it was an established TLS one,
    // so a reused object never leaks a descriptor.
    close();
    fd_ = fd;
}

bool ByteStream::startTls(const TlsContext& context) {
    tls_ = TlsSession::start(context, fd_);
    return tls_ != nullptr;
}

bool ByteStream::handshaking() const {
    return tls_ && tls_->handshaking();
}

StreamRead ByteStream::read(char* buffer, size_t size) {
    if (tls_) return tls_->read(buffer, size);
    StreamRead got;
    // EAGAIN or EWOULDBLOCK leave `got` as it was constructed, with no bytes and no state set, so
    // the caller waits for the next readiness.
    const ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) {
        got.bytes = static_cast<size_t>(n);
    } else if (n == 0) {
        got.state = StreamRead::State::Ended;
    } else if (errno == EINTR) {
        got.state = StreamRead::State::Interrupted;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        got.state = StreamRead::State::Failed;
    }
    return got;
}

long ByteStream::write(const char* data, size_t size) {
    if (tls_) return tls_->write(data, size);
    for (;;) {
        // MSG_NOSIGNAL: a client gone away is an error here, not a SIGPIPE.
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool ByteStream::wantsWrite() const {
    return tls_ && tls_->wantsWrite();
}

void ByteStream::close() {
    if (tls_) {
        tls_->close();
        tls_.reset();
    }
    if (fd_ >= 0) ::close(fd_);
    // Reset even for a plain stream, so that a later close() or the destructor never closes a
    // descriptor number that may since have been reused.
    fd_ = -1;
}
