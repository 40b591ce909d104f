/*
 * Test-side TLS: a certificate authority and certificates made by running the openssl command line
 * in the directory `dir_`, a call that pipes bytes through `openssl s_client`, and an in-process
 * OpenSSL client over a `TcpClient`. `makeCertificate` reads `<ca>.crt` and `<ca>.key`, so
 * `makeCa` for that name comes first. `TlsClient` handshakes in its constructor; `write` and
 * `closedByServer` act on that session, and `close` frees it before the TCP connection.
 */
#include "kit/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/files.h"

namespace testutil {

// Commands run in `dir_`, so the file names they use are relative to it; standard error is kept in
// `error_` even on success.
bool TestPki::run(const std::string& commandLine) {
    const RunResult r = runCommand(commandLine, dir_);
    error_ = r.err;
    return r.status == 0;
}

bool TestPki::makeCa(const std::string& name) {
    writeFile(dir_ + "/" + name + ".ext",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\n");
    // `-signkey` with the request's own key makes the CA certificate self-signed.
    return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               name + ".key -out " + name + ".csr -subj '/CN=" + name + " test CA' && " +
               "openssl x509 -req -in " + name + ".csr -signkey " + name + ".key -out " + name +
               ".crt -days 3650 -extfile " + name + ".ext");
}

bool TestPki::makeCertificate(const std::string& name, const std::string& ca, const std::string& cn,
                              const std::vector<std::string>& dnsNames, bool expired, int days) {
    std::string ext =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth,clientAuth\n";
    // {"a","b"} gives "subjectAltName=DNS:a,DNS:b\n"; an empty list writes no subjectAltName line.
    for (size_t i = 0; i < dnsNames.size(); ++i)
        ext += (i == 0 ? "subjectAltName=DNS:" : ",DNS:") + dnsNames[i] +
               (i + 1 == dnsNames.size() ? "\n" : "");
    writeFile(dir_ + "/" + name + ".ext", ext);
    // Shared by every `TestPki` in the process, so each certificate gets its own serial, counting
    // from 1000.
    static std::atomic<unsigned> serial{1000};
    // With `expired`, signing runs under libfaketime at 2020-01-01 with 30 days of validity, so
    // the certificate has already expired.
    return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               name + ".key -out " + name + ".csr -subj '/CN=" + cn + "' && chmod 600 " + name +
               ".key && " +
               (expired ? std::string("LD_PRELOAD=") + FakeClockFile::kLibrary +
                              " FAKETIME='@2020-01-01 00:00:00' "
                        : std::string()) +
               "openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
               ".key -set_serial " + std::to_string(serial++) + " -out " + name + ".crt -days " +
               std::to_string(expired ? 30 : days) + " -extfile " + name + ".ext");
}

std::string TestPki::fingerprint(const std::string& name) const {
    const RunResult r =
        runCommand("openssl x509 -in " + name + ".crt -noout -fingerprint -sha256", dir_);
    // The hex is whatever follows the first '='; the result is "" when openssl failed or printed
    // no '='.
    const size_t eq = r.out.find('=');
    if (r.status != 0 || eq == std::string::npos) return "";
    std::string hex = r.out.substr(eq + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return "SHA256:" + hex;
}

RunResult sClient(unsigned short port, const std::string& bytes, const std::string& caFile,
                  const std::string& cert, const std::string& key, const std::string& workDir,
                  const std::string& sh, const std::string& options) {
    static std::atomic<unsigned> count{0};
    // The counter gives each call its own input file, so calls in one `workDir` don't overwrite
    // each other's bytes.
    const std::string input = workDir + "/s_client." + std::to_string(count++) + ".in";
    writeFile(input, bytes);
    // `sh` runs after `cat` inside the group, so the pipe, and with it the connection, stays open
    // until it ends; with `-no_ign_eof`, s_client quits at end of input.
    std::string command =
        "{ cat '" + input + "'; " + (sh.empty() ? ":" : sh) +
        "; } | timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
        " -quiet -no_ign_eof -CAfile '" + caFile + "'";
    if (!cert.empty()) command += " -cert '" + cert + "' -key '" + key + "'";
    if (!options.empty()) command += " " + options;
    return runCommand(command, workDir);
}

TlsClient::TlsClient(const std::string& source, unsigned short port, int maxVersion,
                     const std::string& cert, const std::string& key)
    : tcp_(source, port), context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    // An empty queue lets `ERR_peek_error` below report only this handshake's failure.
    ERR_clear_error();
    SSL_CTX* ctx = context_.get();
    if (!ctx || tcp_.fd() < 0) {
        error_ = "no context or no connection";
        return;
    }
    // TLS 1.2 is the floor; `maxVersion` set to `TLS1_2_VERSION` pins the connection to 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    if (!cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        error_ = "cannot use " + cert;
        return;
    }
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, tcp_.fd()) != 1) {
        error_ = "no session";
        return;
    }
    const int r = SSL_connect(ssl_);
    if (r != 1) {
        const unsigned long e = ERR_peek_error();
        // For example "handshake: <reason> (<SSL_get_error code>)", or "closed" when OpenSSL
        // queued no error.
        error_ = "handshake: " + std::string(e ? ERR_reason_error_string(e) : "closed") + " (" +
                 std::to_string(SSL_get_error(ssl_, r)) + ")";
        ERR_clear_error();
        return;
    }
    connected_ = true;
}

TlsClient::~TlsClient() {
    close();
}

bool TlsClient::write(const std::string& bytes) {
    size_t done = 0;
    // At most 1 MiB per call keeps the length within int; a partial write advances `done`. Not
    // connected gives false.
    while (connected_ && done < bytes.size()) {
        const int n = SSL_write(ssl_, bytes.data() + done,
                                static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20)));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return connected_;
}

bool TlsClient::closedByServer(int timeoutMs) {
    // No session counts as closed.
    if (!ssl_) return true;
    // A record that is no data (a session ticket) ends the read instead of waiting for data
    // on the blocking socket.
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    for (;;) {
        // Decrypted bytes already held by OpenSSL are read without polling, since `poll` sees only
        // the socket; a `poll` timeout or interruption loops back to the deadline check.
        if (SSL_pending(ssl_) == 0) {
            pollfd p = {tcp_.fd(), POLLIN, 0};
            const int64_t left = deadline - platform::monotonicMs();
            if (left <= 0) return false;
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        }
        char buf[4096];
        const int n = SSL_read(ssl_, buf, sizeof buf);
        // Data from the server is read and discarded.
        if (n > 0) continue;
        const int e = SSL_get_error(ssl_, n);
        ERR_clear_error();
        // WANT_READ (a non-data record) keeps waiting; a close_notify, end of stream or reset
        // counts as closed.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return true;
    }
}

void TlsClient::close() {
    // The session is freed before the descriptor it uses is closed; a second call finds `ssl_`
    // null.
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    connected_ = false;
    tcp_.close();
}

}  // namespace testutil
