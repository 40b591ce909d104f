// TLS for tests and benchmarks: certificates made at run time with the openssl command,
// openssl s_client as a client, and a client in the process itself for what s_client cannot
// be made to do (write without ever reading).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/server.h"

struct ssl_st;
struct ssl_ctx_st;

namespace testutil {

// Certificates (EC P-256) in a directory: NAME.crt and NAME.key for each NAME made. Each
// command's standard error is kept for a failure message.
class TestPki {
  public:
    explicit TestPki(std::string dir) : dir_(std::move(dir)) {}
    // A CA of its own (self-signed, CA:TRUE).
    bool makeCa(const std::string& name);
    // A certificate issued by the CA `ca` with subject CN `cn` and these subjectAltName DNS
    // entries (none: the CN alone names it), for server and client use; `days` from now, or
    // with `expired` valid only in January 2020.
    bool makeCertificate(const std::string& name, const std::string& ca, const std::string& cn,
                         const std::vector<std::string>& dnsNames, bool expired = false,
                         int days = 365);
    std::string crt(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
    // "SHA256:AB:CD:..." of NAME.crt, as openssl prints it; "" on failure.
    std::string fingerprint(const std::string& name) const;
    const std::string& error() const { return error_; }

  private:
    std::string dir_;
    std::string error_;
    bool run(const std::string& commandLine);
};

// openssl s_client to 127.0.0.1:port: checks the server against `caFile`, offers the client
// certificate `name` of `pki` when it is not empty, sends `bytes` (from a file in `workDir`)
// and closes with close_notify. `sh` may put a shell command before s_client's input ends
// (run within the same standard input, as "{ cat FILE; SH; }"); `options` are more of
// s_client's (-msg shows the alerts it receives).
RunResult sClient(unsigned short port, const std::string& bytes, const std::string& caFile,
                  const std::string& cert, const std::string& key, const std::string& workDir,
                  const std::string& sh = "", const std::string& options = "");

// A TLS client in this process over a TcpClient's blocking connection from `source` to
// 127.0.0.1:port: the handshake at most at `maxVersion` (TLS1_2_VERSION, TLS1_3_VERSION),
// offering the client certificate `cert` and `key` when they are given; the server's own is
// not checked. After the handshake it reads only in closedByServer(): a client that never
// calls it is a sender that writes and never reads, as many appliances and load clients are.
class TlsClient {
  public:
    TlsClient(const std::string& source, unsigned short port, int maxVersion,
              const std::string& cert = "", const std::string& key = "");
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    // The handshake is over; else error() says why.
    bool connected() const { return connected_; }
    const std::string& error() const { return error_; }
    // Every byte, as fast as the connection takes them; false when a write fails.
    bool write(const std::string& bytes);
    // True once the server has ended the session or the connection (close_notify, a FIN or a
    // reset), false at the timeout; what it sends meanwhile is read and dropped.
    bool closedByServer(int timeoutMs = 5000);
    // The socket closed at once: no close_notify, nothing read first.
    void close();

  private:
    TcpClient tcp_;
    std::shared_ptr<ssl_ctx_st> context_;
    ssl_st* ssl_ = nullptr;
    bool connected_ = false;
    std::string error_;
};

}  // namespace testutil
