// The TLS session of one accepted connection, on its non-blocking socket: the handshake in
// steps, the client's certificate held against the permitted peers once it is over, then the
// records read a few a turn, and at the end close_notify, unless the session failed.
// Whenever OpenSSL must write before it can go on (SSL_ERROR_WANT_WRITE), wantsWrite() says
// so until a later call wants to read again; the event loop watches the socket accordingly.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/Statistics.h"
#include "reception/StreamRead.h"

struct ssl_st;
class TlsContext;

class TlsSession {
  public:
    // A server session of `context` (which outlives it) on the connected socket `fd`; null
    // when none can be made.
    static std::unique_ptr<TlsSession> start(const TlsContext& context, int fd);
    // Frees the session; close() sends close_notify first.
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    enum class Step {
        Done,     // the handshake is over and the client may send: its records can be read
        Waiting,  // more of the handshake must come or go first
        Refused,  // the handshake failed, or the client is not a permitted peer
    };
    // One step of the handshake. Refused gives why, and the detail for the operator's line
    // ("certificate: certificate has expired"); the session is then failed.
    Step handshake(TlsFailure& why, std::string& detail);
    bool handshaking() const { return handshaking_; }
    // After the handshake: whether the client is still a permitted peer of the context (its
    // permitted peers may have changed since).
    bool stillPermitted() const;

    // Decrypted bytes into `buffer`, a few records a turn at the most, as a plain connection
    // gets one read: a client of 1-byte records takes no longer than one of full ones. Each
    // record is taken whole (a read needs room for the largest), so nothing decrypted stays
    // inside the session, where epoll would not see it. Ended: close_notify came; Failed: a
    // reset or a broken record.
    StreamRead read(char* buffer, size_t size);
    bool wantsWrite() const { return wantsWrite_; }
    // Writes up to `size` bytes as records, without waiting (see ByteStream::write). A
    // write the socket had no room for is taken up again by the next call, which must begin
    // with the same bytes (it may pass more, and from another place in memory).
    long write(const char* data, size_t size);

    // close_notify, when the handshake is over and the session has not failed; what the
    // client sends after it is not read.
    void close();

  private:
    TlsSession(const TlsContext& context, ssl_st* ssl) : context_(context), ssl_(ssl) {}

    const TlsContext& context_;
    ssl_st* ssl_;
    bool handshaking_ = true;
    bool wantsWrite_ = false;
    bool failed_ = false;  // a fatal error: no close_notify can follow
};
