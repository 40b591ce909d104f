// The server's side of syslog over TLS: its certificate and key, the CAs that client
// certificates are checked against, how much it asks of a client, and who may send. The
// stream receiver makes each TLS connection's session from the context in force when it is
// accepted; reload() puts new files in force for the connections after it, while sessions
// already running keep theirs. change() puts new settings in force the same way, except
// for the permitted peers: a session whose peer they no longer name is closed by the stream
// receiver (it asks permitted() again when peersGeneration() moves).
#pragma once

#include <atomic>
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
    // A reload of config.xml: these settings (files, client checks, permitted peers) for
    // every session from now on, and permitted() answers by the new peers at once, for
    // sessions already running too. False with `problem`, as load() gives it, when they will
    // not do: the ones in force stay.
    bool change(const TlsSettings& settings, std::string& problem);
    // The settings in force.
    TlsSettings settings() const;
    // Counts the changes of the permitted peers: a session admitted under an older count may
    // not be permitted any more.
    uint64_t peersGeneration() const { return peersGeneration_.load(std::memory_order_acquire); }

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
    // What is asked of clients, replaced whole by change().
    struct Policy {
        TlsSettings settings;
        std::vector<PermittedPeer> permitted;
    };
    TlsContext() = default;
    // The settings' policy, or null with `problem` (see load()).
    static std::shared_ptr<const Policy> policyOf(const TlsSettings& settings,
                                                  std::string& problem);
    static std::shared_ptr<ssl_ctx_st> build(const Policy& policy, std::string& problem);

    mutable std::mutex mutex_;
    std::shared_ptr<const Policy> policy_;  // guarded by mutex_, as current_
    std::shared_ptr<ssl_ctx_st> current_;
    std::atomic<uint64_t> peersGeneration_{0};
};
