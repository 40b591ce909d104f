// The bytes of one accepted connection, as the stream receiver reads them: straight from the
// socket, or through the connection's TLS session (TlsSession.h) once startTls() has made one.
// Either way a turn of the event loop and the drain at the stop read it with the one read(),
// and close() ends it in the way its kind asks for (close_notify first for TLS).
#pragma once

#include <cstddef>
#include <memory>

#include "reception/StreamRead.h"

class TlsContext;
class TlsSession;

class ByteStream {
  public:
    ByteStream();
    // Abandons a stream still open: its TLS session freed without close_notify, its socket
    // closed.
    ~ByteStream();
    ByteStream(ByteStream&& other) noexcept;
    ByteStream& operator=(ByteStream&& other) noexcept;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // Takes the connected, non-blocking socket `fd`, read plain until startTls().
    void open(int fd);
    // From now on its bytes pass through a server session of `context` (which outlives it),
    // the handshake first. False when no session can be made.
    bool startTls(const TlsContext& context);

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Its TLS session; null for a plain stream.
    TlsSession* tls() const { return tls_.get(); }
    // A TLS stream whose handshake is not over: it has nothing to read yet.
    bool handshaking() const;

    // At most `size` bytes into `buffer`: what the kernel holds for a plain stream, a few whole
    // records for a TLS one (see TlsSession::read).
    StreamRead read(char* buffer, size_t size);
    // The stream cannot go on until the socket takes bytes (TLS wants to write within a
    // read): the socket is to be watched for room to write instead of for bytes to read.
    bool wantsWrite() const;

    // Writes up to `size` bytes without waiting (through the TLS session for a TLS stream):
    // how many went, 0 when the socket has no room now (write again when it is writable), -1
    // when the stream is broken.
    long write(const char* data, size_t size);

    // Ends the stream: an established TLS session sends close_notify (without waiting for the
    // peer's), then the socket is closed.
    void close();

  private:
    int fd_ = -1;
    std::unique_ptr<TlsSession> tls_;
};
