#include "reception/TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "core/platform.h"

namespace {

// A certificate file with a long chain is a few kilobytes; a CA bundle is a few hundred.
constexpr size_t kMostPemBytes = 4 * 1024 * 1024;

// An encrypted key would ask for its passphrase on the terminal: the server has none.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

// The whole of a regular file; false with the problem ("tls_key /x: ...").
bool readPem(const char* setting, const std::string& path, std::string& text,
             std::string& problem) {
    const std::error_code error = platform::readFile(path, kMostPemBytes, text);
    if (!error) return true;
    problem = std::string(setting) + " " + path + ": ";
    if (error == platform::notRegularFile() || error == platform::fileTooLarge()) {
        problem += "not a regular file of at most 4 MiB";
    } else if (error == platform::fileGrewTooLarge()) {
        problem += "larger than 4 MiB";
    } else {
        problem += error.message();
    }
    return false;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio memoryBio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The first certificate of a PEM text; null when it holds none.
X509* firstCertificate(const std::string& pem) {
    Bio bio = memoryBio(pem);
    X509* x = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    ERR_clear_error();
    return x;
}

// "Dec 13 12:00:00 2026 GMT"
std::string timeText(const ASN1_TIME* t) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "?";
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string lastError(const char* otherwise) {
    const unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return reason ? reason : otherwise;
}

// The names a certificate gives its owner: its subjectAltName DNS entries, or when it has
// none its (last) subject CN. Each as the certificate holds it, NULs and all: PeerMatch
// refuses what is no host name.
std::vector<std::string> namesOf(X509* certificate) {
    std::vector<std::string> names;
    GENERAL_NAMES* alt = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (alt) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
            if (n->type != GEN_DNS) continue;
            const ASN1_STRING* s = n->d.dNSName;
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<size_t>(ASN1_STRING_length(s)));
        }
        GENERAL_NAMES_free(alt);
    }
    if (!names.empty()) return names;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    int last = -1;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
    if (last >= 0) {
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
    }
    return names;
}

}  // namespace

std::shared_ptr<SSL_CTX> TlsContext::build(const Policy& policy, std::string& problem) {
    const TlsSettings& settings = policy.settings;
    // With permitted peers, a certificate is required whatever tls_client_auth says.
    const bool requireCertificate =
        settings.clientAuth == ClientAuth::Required || !policy.permitted.empty();
    const bool askForCertificate =
        requireCertificate || settings.clientAuth == ClientAuth::Optional;
    std::string certificate, key, ca;
    if (!readPem("tls_certificate", settings.certificate, certificate, problem) ||
        !readPem("tls_key", settings.key, key, problem) ||
        (!settings.ca.empty() && !readPem("tls_ca", settings.ca, ca, problem)))
        return nullptr;
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        problem = "tls: cannot make a context: " + lastError("out of memory");
        return nullptr;
    }
    SSL_CTX* ctx = context.get();
    // TLS 1.2 and newer; the ciphers are the host's policy (/etc/ssl/openssl.cnf).
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // An idle connection gives its read buffer back: 1,000 quiet senders cost little.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Resumed sessions (TLS 1.2 tickets) must belong to this server and its client checks.
    static const unsigned char kSessionContext[] = "brindleaf";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // No TLS 1.3 session tickets: they come after the handshake, and a sender that writes and
    // never reads leaves them in its socket, so its kernel answers its close with a reset and
    // ours throws away what we had not read yet, the end of its messages:
    //   20,000 lines written, then close(): 18,328 stored with tickets, 20,000 without.
    // Syslog sessions last long, so resumption saves little. (A TLS 1.2 ticket is part of
    // the handshake, which the client reads.)
    SSL_CTX_set_num_tickets(ctx, 0);

    {
        Bio bio = memoryBio(certificate);
        X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr);
        if (!leaf) {
            ERR_clear_error();
            problem = "tls_certificate " + settings.certificate + ": no PEM certificate in it";
            return nullptr;
        }
        const int used = SSL_CTX_use_certificate(ctx, leaf);
        X509_free(leaf);
        if (used != 1) {
            problem = "tls_certificate " + settings.certificate + ": " +
                      lastError("not a usable certificate");
            return nullptr;
        }
        // The chain that may follow it, sent to clients with it.
        while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
            if (SSL_CTX_add0_chain_cert(ctx, link) != 1) X509_free(link);
        }
        ERR_clear_error();
    }
    {
        Bio bio = memoryBio(key);
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
        ERR_clear_error();
        if (!pkey) {
            problem = "tls_key " + settings.key +
                      ": no PEM private key in it (a key with a passphrase cannot be used)";
            return nullptr;
        }
        const bool matches =
            SSL_CTX_use_PrivateKey(ctx, pkey) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        EVP_PKEY_free(pkey);
        ERR_clear_error();
        if (!matches) {
            problem = "tls_key " + settings.key + " does not match tls_certificate " +
                      settings.certificate;
            return nullptr;
        }
    }
    if (!ca.empty()) {
        Bio bio = memoryBio(ca);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        int count = 0;
        while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
            X509_STORE_add_cert(store, x);
            // Named to the client, so that one with several certificates picks the right one.
            SSL_CTX_add_client_CA(ctx, x);
            X509_free(x);
            ++count;
        }
        ERR_clear_error();
        if (count == 0) {
            problem = "tls_ca " + settings.ca + ": no PEM certificate in it";
            return nullptr;
        }
    }
    SSL_CTX_set_verify(ctx,
                       !askForCertificate   ? SSL_VERIFY_NONE
                       : requireCertificate ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                            : SSL_VERIFY_PEER,
                       nullptr);
    return context;
}

TlsContext::~TlsContext() = default;

std::shared_ptr<const TlsContext::Policy> TlsContext::policyOf(const TlsSettings& settings,
                                                               std::string& problem) {
    if (settings.certificate.empty() || settings.key.empty()) {
        problem = "tls needs tls_certificate and tls_key";
        return nullptr;
    }
    std::shared_ptr<Policy> policy = std::make_shared<Policy>();
    policy->settings = settings;
    for (const std::string& text : settings.permittedPeers) {
        PermittedPeer peer;
        std::string why;
        if (!parsePermittedPeer(text, peer, why)) {
            problem = "tls_permitted_peer \"" + text + "\" " + why;
            return nullptr;
        }
        policy->permitted.push_back(peer);
    }
    if ((settings.clientAuth != ClientAuth::None || !policy->permitted.empty()) &&
        settings.ca.empty()) {
        problem =
            "client certificates (tls_client_auth optional or required, tls_permitted_peer) "
            "need tls_ca";
        return nullptr;
    }
    return policy;
}

std::unique_ptr<TlsContext> TlsContext::load(const TlsSettings& settings, std::string& problem) {
    std::unique_ptr<TlsContext> context(new TlsContext);
    if (!context->change(settings, problem)) return nullptr;
    return context;
}

bool TlsContext::reload(std::string& problem) {
    std::shared_ptr<const Policy> policy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        policy = policy_;
    }
    std::shared_ptr<SSL_CTX> fresh = build(*policy, problem);
    if (!fresh) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // A change() meanwhile put newer files in force: they stay.
    if (policy_ == policy) current_ = std::move(fresh);
    return true;
}

bool TlsContext::change(const TlsSettings& settings, std::string& problem) {
    std::shared_ptr<const Policy> policy = policyOf(settings, problem);
    std::shared_ptr<SSL_CTX> fresh = policy ? build(*policy, problem) : nullptr;
    if (!fresh) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool peersChanged =
        policy_ && policy_->settings.permittedPeers != settings.permittedPeers;
    policy_ = std::move(policy);
    current_ = std::move(fresh);
    if (peersChanged) peersGeneration_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

TlsSettings TlsContext::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_->settings;
}

SSL* TlsContext::newSession(int fd) const {
    std::shared_ptr<SSL_CTX> context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        context = current_;
    }
    // The session holds its own reference to the context: a reload meanwhile leaves it be.
    SSL* session = SSL_new(context.get());
    if (!session) return nullptr;
    if (SSL_set_fd(session, fd) != 1) {
        SSL_free(session);
        return nullptr;
    }
    SSL_set_accept_state(session);
    return session;
}

bool TlsContext::permitted(SSL* session) const {
    std::shared_ptr<const Policy> policy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        policy = policy_;
    }
    if (policy->permitted.empty()) return true;
    X509* certificate = SSL_get0_peer_certificate(session);
    if (!certificate || SSL_get_verify_result(session) != X509_V_OK) return false;
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1 || length != 32)
        return false;
    return peerPermitted(policy->permitted, namesOf(certificate), digest);
}

TlsFailure TlsContext::classify(SSL* session, int sslError, std::string& detail) {
    const unsigned long e = ERR_peek_error();
    // The client's end, with nothing or part of its hello sent (a health check, a port scan):
    // OpenSSL 3 calls an end without close_notify an error of the protocol.
    if (sslError != SSL_ERROR_SSL || e == 0 ||
        (ERR_GET_LIB(e) == ERR_LIB_SSL &&
         ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ERR_clear_error();
        detail = "closed during the handshake";
        return TlsFailure::Closed;
    }
    const long verified = SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        detail = std::string("certificate: ") + X509_verify_cert_error_string(verified);
        return verified == X509_V_ERR_CERT_HAS_EXPIRED ? TlsFailure::CertificateExpired
                                                       : TlsFailure::CertificateUnverified;
    }
    if (ERR_GET_REASON(e) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        ERR_clear_error();
        detail = "no client certificate";
        return TlsFailure::NoCertificate;
    }
    detail = lastError("handshake failed");
    return TlsFailure::Protocol;
}

std::vector<std::string> TlsContext::warnings(const TlsSettings& settings, int days) {
    std::vector<std::string> lines;
    struct stat sb;
    if (!settings.key.empty() && stat(settings.key.c_str(), &sb) == 0 && (sb.st_mode & S_IROTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(sb.st_mode & 07777));
        lines.push_back("tls_key " + settings.key + " may be read by every user (mode " + mode +
                        "); chmod 600 it");
    }
    std::string pem, problem;
    if (settings.certificate.empty() ||
        !readPem("tls_certificate", settings.certificate, pem, problem))
        return lines;
    X509* certificate = firstCertificate(pem);
    if (!certificate) return lines;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    int leftDays = 0, leftSeconds = 0;
    if (ASN1_TIME_diff(&leftDays, &leftSeconds, nullptr, notAfter) == 1) {
        if (leftDays < 0 || leftSeconds < 0) {
            lines.push_back("tls_certificate " + settings.certificate + " expired on " +
                            timeText(notAfter));
        } else if (leftDays < days) {
            lines.push_back("tls_certificate " + settings.certificate + " expires in " +
                            std::to_string(leftDays) + (leftDays == 1 ? " day" : " days") +
                            ", on " + timeText(notAfter));
        }
    }
    X509_free(certificate);
    ERR_clear_error();
    return lines;
}
