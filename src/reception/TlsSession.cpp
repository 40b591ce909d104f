#include "reception/TlsSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "reception/TlsContext.h"

namespace {
// The most a TLS record holds. A read leaves at least this much room, so the record it takes
// is taken whole.
constexpr size_t kMostRecordBytes = 16 * 1024;
constexpr int kMostRecordsPerTurn = 4;
}  // namespace

std::unique_ptr<TlsSession> TlsSession::start(const TlsContext& context, int fd) {
    SSL* ssl = context.newSession(fd);
    if (!ssl) return nullptr;
    // Answers (RELP) are written from a buffer that grows and moves while a write waits for
    // room, and as records the socket takes one by one.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return std::unique_ptr<TlsSession>(new TlsSession(context, ssl));
}

TlsSession::~TlsSession() {
    SSL_free(ssl_);
}

TlsSession::Step TlsSession::handshake(TlsFailure& why, std::string& detail) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) {
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            wantsWrite_ = e == SSL_ERROR_WANT_WRITE;
            return Step::Waiting;
        }
        why = TlsContext::classify(ssl_, e, detail);
        failed_ = true;
        return Step::Refused;
    }
    if (!context_.permitted(ssl_)) {
        why = TlsFailure::PeerNotPermitted;
        detail = "its certificate names no permitted peer (tls_permitted_peer)";
        failed_ = true;
        return Step::Refused;
    }
    handshaking_ = false;
    return Step::Done;
}

bool TlsSession::stillPermitted() const {
    return context_.permitted(ssl_);
}

StreamRead TlsSession::read(char* buffer, size_t size) {
    StreamRead got;
    for (int records = 0; records < kMostRecordsPerTurn && size - got.bytes >= kMostRecordBytes;
         ++records) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer + got.bytes,
                               static_cast<int>(std::min<size_t>(size - got.bytes, INT_MAX)));
        if (n > 0) {
            got.bytes += static_cast<size_t>(n);
            continue;
        }
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            wantsWrite_ = e == SSL_ERROR_WANT_WRITE;
            break;
        }
        // close_notify ends the session in order; anything else ends it for good.
        if (e != SSL_ERROR_ZERO_RETURN) failed_ = true;
        ERR_clear_error();
        got.state = failed_ ? StreamRead::State::Failed : StreamRead::State::Ended;
        break;
    }
    return got;
}

long TlsSession::write(const char* data, size_t size) {
    if (handshaking_ || failed_) return handshaking_ && !failed_ ? 0 : -1;
    if (size == 0) return 0;
    ERR_clear_error();
    const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (n > 0) return n;
    const int e = SSL_get_error(ssl_, n);
    // Room to write, or a record to read first (a key update): the next call goes on.
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return 0;
    failed_ = true;
    ERR_clear_error();
    return -1;
}

void TlsSession::close() {
    if (handshaking_ || failed_) return;
    // Without waiting for the client's close_notify: what it sends after is not read.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}
