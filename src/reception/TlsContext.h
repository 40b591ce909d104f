// The server's side of syslog over TLS: its certificate and key, the CAs that client
// certificates are checked against, how much it asks of a client, and who may send. The
// stream receiver makes each TLS connection's session from the context in force when it is
// accepted; reload() puts new files in force for the connections after it, while sessions
// already running keep theirs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Statistics.h"
#include "reception/PeerMatch.h"

struct ssl_st;
struct ssl_ctx_st;

enum class ClientAuth { None, Optional, Required };

struct TlsSettings {
    std::string certificate;  // PEM: the server's certificate, its chain may follow
    std::string key;          // PEM: its private key
    std::string ca;           // PEM: the CAs client certificates are verified against; "": none
    ClientAuth clientAuth = ClientAuth::None;
    std::vector<std::string> permittedPeers;  // as written in config.xml
};

class TlsContext {
  public:
    // Reads the files and settles what is asked of clients. Null, with one line's text in
    // `problem`, when a file cannot be read, holds no usable certificate or key, the key does
    // not match the certificate, a permitted peer is unreadable, or client certificates are
    // asked for without tls_ca.
    static std::unique_ptr<TlsContext> load(const TlsSettings& settings, std::string& problem);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Reads the certificate, key and CA files again (from any thread). False with `problem`
    // when they do not do: the ones in force stay.
    bool reload(std::string& problem);

    // A server session on the connected socket `fd`, with the files in force now; null when
    // none can be made.
    ssl_st* newSession(int fd) const;
    // After a finished handshake: whether the client may send (always, without permitted
    // peers).
    bool permitted(ssl_st* session) const;
    // After a failed handshake step (`sslError` from SSL_get_error): why, and the detail for
    // the operator's line.
    static TlsFailure classify(ssl_st* session, int sslError, std::string& detail);

    // Lines worth a warning about these settings' files: a key file that others may read, a
    // certificate that has expired or expires within `days` days. Files that cannot be read
    // give none (load() tells of them).
    static std::vector<std::string> warnings(const TlsSettings& settings, int days);

  private:
    struct Loaded;
    explicit TlsContext(const TlsSettings& settings, std::vector<PermittedPeer> permitted);
    static std::shared_ptr<ssl_ctx_st> build(const TlsSettings& settings, bool askForCertificate,
                                             bool requireCertificate, std::string& problem);

    const TlsSettings settings_;
    const std::vector<PermittedPeer> permitted_;
    mutable std::mutex mutex_;
    std::shared_ptr<ssl_ctx_st> current_;
};
