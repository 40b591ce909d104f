// The real binary with syslog over TLS: certificates made at test time with the openssl
// command, openssl s_client and an rsyslog relay with each of its two TLS stream drivers as
// the clients. Every client is on loopback.
#include "kit/tls.h"

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/logs.h"
#include "kit/oracle.h"
#include "kit/procfs.h"
#include "kit/server.h"

using testutil::ServerProcess;
using testutil::stampsBetween;
using testutil::TcpClient;
using testutil::TestPki;

namespace {

// The certificates of every test here, made once: two CAs, the server's (and a second one
// for the reload), clients of the first CA named in several ways, one of the other CA, one
// expired.
class Certificates {
  public:
    Certificates() : pki(dir.path()) {
        struct Leaf {
            const char* name;
            const char* ca;
            const char* cn;
            std::vector<std::string> dns;
            bool expired;
        } leaves[] = {
            {"server", "ca", "server.test", {"server.test"}, false},
            {"server2", "ca", "server2.test", {"server2.test"}, false},
            {"alpha", "ca", "alpha", {"alpha.branch.test"}, false},
            {"deep", "ca", "deep", {"a.alpha.branch.test"}, false},
            {"beta", "ca", "beta", {"beta.test"}, false},
            {"gamma", "ca", "gamma", {"gamma.test"}, false},
            {"cnonly", "ca", "gw.cn.test", {}, false},
            {"stranger", "other", "stranger", {"alpha.branch.test"}, false},
            {"expired", "ca", "expired", {"alpha.branch.test"}, true},
        };
        made = pki.makeCa("ca") && pki.makeCa("other");
        for (const Leaf& l : leaves)
            made = made && pki.makeCertificate(l.name, l.ca, l.cn, l.dns, l.expired);
    }
    testutil::TempDir dir{"/tmp/brindleaf-pki-"};
    TestPki pki;
    bool made = false;
};

Certificates& certificates() {
    static Certificates* made = new Certificates;
    return *made;
}

// The count of brindleaf_tls_handshake_failures_total{reason=...} in a statistics file, or
// of a family without labels; -1 when it is not there.
long long statValue(const std::string& stats, const std::string& series) {
    const std::string at = "\n" + series + " ";
    const size_t p = stats.find(at);
    if (p == std::string::npos) return -1;
    return std::stoll(stats.substr(p + at.size()));
}

long long failures(const std::string& stats, const std::string& reason) {
    return statValue(stats, "brindleaf_tls_handshake_failures_total{reason=\"" + reason + "\"}");
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

class Tls : public testutil::TempDirTest {
  protected:
    TestPki& pki = certificates().pki;
    unsigned short port = testutil::pickUdpPort(0);
    unsigned short tlsPort = testutil::pickUdpPort(5);

    void SetUp() override { ASSERT_TRUE(certificates().made) << certificates().pki.error(); }
    std::string logs(int run = 0) const { return dir.file("logs" + std::to_string(run)); }
    std::string stats(int run = 0) const { return dir.file("stats" + std::to_string(run)); }
    std::string config(int run, const std::string& more, const std::string& certificate = "",
                       const std::string& key = "") {
        return "<settings><output_dir>" + logs(run) + "</output_dir><port>" + std::to_string(port) +
               "</port><stats_file>" + stats(run) +
               "</stats_file><output_screen>true</output_screen><tls>true</tls><tls_port>" +
               std::to_string(tlsPort) + "</tls_port><tls_certificate>" +
               (certificate.empty() ? pki.crt("server") : certificate) +
               "</tls_certificate><tls_key>" + (key.empty() ? pki.key("server") : key) +
               "</tls_key><tls_ca>" + pki.crt("ca") + "</tls_ca>" + more + "</settings>\n";
    }
    std::unique_ptr<ServerProcess> start(int run, const std::string& more,
                                         const std::string& certificate = "",
                                         const std::string& key = "") {
        testutil::writeFile(dir.file("config.xml"), config(run, more, certificate, key));
        std::unique_ptr<ServerProcess> server(new ServerProcess({}, dir.path()));
        EXPECT_TRUE(server->waitListening(port)) << server->err();
        EXPECT_TRUE(testutil::waitTcpListening(tlsPort)) << server->err();
        return server;
    }
    // s_client with the client certificate `cert` ("" none) sends `text` and an LF.
    testutil::RunResult send(const std::string& text, const std::string& cert = "",
                             const std::string& sh = "") {
        return testutil::sClient(tlsPort, text + "\n", pki.crt("ca"),
                                 cert.empty() ? "" : pki.crt(cert),
                                 cert.empty() ? "" : pki.key(cert), dir.path(), sh);
    }
    // Waits until the statistics file (written at SIGUSR1) shows `ended` TLS connections
    // handshaken or refused.
    bool settled(ServerProcess& server, int run, long long ended) {
        return testutil::eventually(
            [&] {
                kill(server.pid(), SIGUSR1);
                platform::sleepMs(50);
                const std::string s = testutil::readFile(stats(run));
                long long sum = statValue(s, "brindleaf_tls_handshakes_total");
                for (const char* r :
                     {"protocol", "no_certificate", "certificate_unverified", "certificate_expired",
                      "peer_not_permitted", "handshake_timeout", "handshake_limit", "closed"})
                    sum += failures(s, r);
                return sum >= ended;
            },
            20000, 100);
    }
};

// Client certificates in each mode, against a CA, names, a wildcard and a fingerprint: each
// client refused for its reason is counted under it and nothing of it is stored; the others'
// lines are.
TEST_F(Tls, ClientCertificatesAreCheckedAsConfigured) {
    struct Client {
        const char* what;
        const char* cert;     // "": none offered
        const char* refusal;  // null: served
    };
    struct Mode {
        std::string settings;
        std::vector<Client> clients;
    } modes[] = {
        {"<tls_client_auth>required</tls_client_auth>",
         {{"required, none", "", "no_certificate"},
          {"required, another CA", "stranger", "certificate_unverified"},
          {"required, expired", "expired", "certificate_expired"},
          {"required, of the CA", "alpha", nullptr}}},
        {"<tls_permitted_peer>*.branch.test</tls_permitted_peer>"
         "<tls_permitted_peer>gw.cn.test</tls_permitted_peer><tls_permitted_peer>" +
             pki.fingerprint("beta") + "</tls_permitted_peer>",
         {{"permitted, by the wildcard", "alpha", nullptr},
          {"permitted, two labels below the wildcard", "deep", "peer_not_permitted"},
          {"permitted, by the fingerprint", "beta", nullptr},
          {"permitted, a name not permitted", "gamma", "peer_not_permitted"},
          {"permitted, by the CN of a certificate without DNS names", "cnonly", nullptr},
          {"permitted, none", "", "no_certificate"},
          {"permitted, a permitted name of another CA", "stranger", "certificate_unverified"},
          {"permitted, a permitted name expired", "expired", "certificate_expired"}}},
        {"<tls_client_auth>optional</tls_client_auth>",
         {{"optional, none", "", nullptr},
          {"optional, another CA", "stranger", "certificate_unverified"},
          {"optional, expired", "expired", "certificate_expired"},
          {"optional, of the CA", "alpha", nullptr}}},
        {"",
         {{"none asked, none", "", nullptr}, {"none asked, another CA's", "stranger", nullptr}}},
    };
    ASSERT_NE(pki.fingerprint("beta"), "");
    int run = 0;
    for (const Mode& mode : modes) {
        ++run;
        SCOPED_TRACE(mode.settings);
        const time_t begin = time(nullptr);
        std::unique_ptr<ServerProcess> server = start(run, mode.settings);
        std::vector<std::string> stored;
        std::map<std::string, long long> refused;
        long long served = 0;
        long long ended = 0;
        for (const Client& c : mode.clients) {
            SCOPED_TRACE(c.what);
            const std::string text = std::string("<13>") + c.what;
            send(text, c.cert);
            if (c.refusal) {
                ++refused[c.refusal];
            } else {
                stored.push_back(text);
                ++served;
            }
            ASSERT_TRUE(settled(*server, run, ++ended));
        }
        EXPECT_EQ(server->stop(), 0) << server->err();
        const time_t end = time(nullptr);
        const std::string s = testutil::readFile(stats(run));
        EXPECT_EQ(statValue(s, "brindleaf_tls_handshakes_total"), served) << s;
        EXPECT_EQ(statValue(s, "brindleaf_tls_messages_total"),
                  static_cast<long long>(stored.size()));
        EXPECT_EQ(statValue(s, "brindleaf_tls_connections"), 0);
        for (const char* r : {"protocol", "no_certificate", "certificate_unverified",
                              "certificate_expired", "peer_not_permitted"})
            EXPECT_EQ(failures(s, r), refused[r]) << r;
        EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(logs(run) + "/127.0.0.1"),
                                            "127.0.0.1", stored, stampsBetween(begin, end)));
        // One line per refused client, at most one a second.
        const size_t lines = countOf(server->err(), "brindleaf: tls: refused 127.0.0.1: ");
        size_t all = 0;
        for (const auto& r : refused) all += static_cast<size_t>(r.second);
        EXPECT_GE(lines, all ? 1u : 0u) << server->err();
        EXPECT_LE(lines, std::min<size_t>(all, static_cast<size_t>(end - begin) + 1))
            << server->err();
        EXPECT_EQ(countOf(server->err(), "\n"), lines) << server->err();
    }
}

// Plaintext syslog on the TLS port is closed and the next TLS client served; a client that
// never handshakes is closed after 10 s; past 256 connections in their handshake one more is
// closed at once; and meanwhile a sender whose session is established goes on.
TEST_F(Tls, PlaintextAndSilentClientsCostEstablishedSendersNothing) {
    const time_t begin = time(nullptr);
    std::unique_ptr<ServerProcess> server = start(0, "");
    TcpClient plain("127.0.0.2", tlsPort);
    ASSERT_TRUE(plain.send("<13>plain syslog on the TLS port\n"));
    EXPECT_TRUE(plain.closedByServer(5000));
    send("<13>served after the plaintext");
    // Established before the flood, its second line sent once the flood is in place.
    const std::string go = dir.file("go");
    std::thread held([&] {
        send("<13>held first\n<13>held second", "",
             "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
    });
    ASSERT_TRUE(testutil::eventually(
        [&] { return server->out().find("held first") != std::string::npos; }, 10000))
        << server->out();
    std::vector<std::unique_ptr<TcpClient>> silent;
    for (int i = 0; i < 256; ++i)
        silent.emplace_back(new TcpClient("127.0.1." + std::to_string(1 + i), tlsPort));
    TcpClient onePast("127.0.0.4", tlsPort);
    EXPECT_TRUE(onePast.closedByServer(5000));
    EXPECT_FALSE(silent.front()->closedByServer(100));
    testutil::writeFile(go, "");
    held.join();
    ASSERT_TRUE(testutil::eventually(
        [&] { return server->out().find("held second") != std::string::npos; }, 10000))
        << server->out();
    // The handshake's 10 s.
    EXPECT_TRUE(silent.front()->closedByServer(15000));
    EXPECT_TRUE(silent.back()->closedByServer(5000));
    EXPECT_EQ(server->stop(), 0) << server->err();
    const std::string s = testutil::readFile(stats(0));
    EXPECT_EQ(failures(s, "protocol"), 1) << s;
    EXPECT_EQ(failures(s, "handshake_limit"), 1);
    EXPECT_EQ(failures(s, "handshake_timeout"), 256);
    EXPECT_EQ(statValue(s, "brindleaf_tls_handshakes_total"), 2);
    EXPECT_TRUE(testutil::holdsLogLines(
        testutil::readSenderLog(logs(0) + "/127.0.0.1"), "127.0.0.1",
        {"<13>served after the plaintext", "<13>held first", "<13>held second"},
        stampsBetween(begin, time(nullptr))));
    EXPECT_FALSE(testutil::fileExists(logs(0) + "/127.0.0.2"));
    // 258 refusals within seconds: a few lines, the last ones telling how many were not told.
    EXPECT_LE(countOf(server->err(), "tls: refused"),
              static_cast<size_t>(time(nullptr) - begin) + 1)
        << server->err();
    EXPECT_NE(server->err().find(" more since the last such line)"), std::string::npos)
        << server->err();
}

// SIGHUP reads the certificate files again: new clients get the new certificate, a session
// established before goes on, and broken files keep the ones in force, with one line.
TEST_F(Tls, SighupReloadsTheCertificate) {
    const std::string crt = dir.file("server.crt"), key = dir.file("server.key");
    testutil::writeFile(crt, testutil::readFile(pki.crt("server")));
    testutil::writeFile(key, testutil::readFile(pki.key("server")));
    chmod(key.c_str(), 0600);
    const time_t begin = time(nullptr);
    std::unique_ptr<ServerProcess> server = start(0, "", crt, key);
    EXPECT_NE(send("<13>before").err.find("CN = server.test"), std::string::npos);
    const std::string go = dir.file("go");
    testutil::RunResult heldResult;
    std::thread held([&] {
        heldResult = send(
            "<13>held across\n<13>the reload", "",
            "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
    });
    ASSERT_TRUE(testutil::eventually(
        [&] { return server->out().find("held across") != std::string::npos; }, 10000))
        << server->out();
    testutil::writeFile(crt, testutil::readFile(pki.crt("server2")));
    testutil::writeFile(key, testutil::readFile(pki.key("server2")));
    kill(server->pid(), SIGHUP);
    // The reload is done once a new client sees the new certificate.
    testutil::RunResult after;
    ASSERT_TRUE(testutil::eventually(
        [&] {
            after = send("<13>after");
            return after.err.find("CN = server2.test") != std::string::npos;
        },
        10000, 200))
        << after.err;
    testutil::writeFile(go, "");
    held.join();
    EXPECT_NE(heldResult.err.find("CN = server.test"), std::string::npos) << heldResult.err;
    // Broken files: the certificate in force stays.
    testutil::writeFile(crt, "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
    kill(server->pid(), SIGHUP);
    ASSERT_TRUE(testutil::eventually(
        [&] { return server->err().find("the certificate in force stays") != std::string::npos; },
        10000))
        << server->err();
    EXPECT_NE(send("<13>still served").err.find("CN = server2.test"), std::string::npos);
    EXPECT_EQ(server->stop(), 0) << server->err();
    EXPECT_EQ(server->err(), "brindleaf: tls: tls_certificate " + crt +
                                 ": no PEM certificate in it; the certificate in force stays\n");
    const std::string log = testutil::readSenderLog(logs(0) + "/127.0.0.1");
    for (const char* text : {"before", "held across", "the reload", "still served"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    std::string rest;
    EXPECT_GE(testutil::splitCrLf(log, &rest).size(), 5u);  // "after" once or more
    (void)begin;
}

// TLS on the port that TCP has: the start ends before anything is bound or made, with one
// line naming both settings (the bind of the second would fail), and --check-config says so.
TEST_F(Tls, TlsOnThePortOfTcpEndsTheStartAndFailsTheCheck) {
    std::string text = config(0, "<tcp>true</tcp>");
    const std::string tlsPortText = "<tls_port>" + std::to_string(tlsPort) + "</tls_port>";
    text.replace(text.find(tlsPortText), tlsPortText.size(),
                 "<tls_port>" + std::to_string(port) + "</tls_port>");
    testutil::writeFile(dir.file("config.xml"), text);
    const std::string line = "port (TCP) and tls_port (TLS) are both TCP port " +
                             std::to_string(port) + "; each needs a port of its own";
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(testutil::eventually([&] { return !server.running(); }, 10000));
    EXPECT_EQ(server.stop(), 1);
    EXPECT_EQ(server.err(), "brindleaf: " + line + "; not started\n");
    EXPECT_FALSE(testutil::fileExists(logs(0)));
    const testutil::RunResult check =
        testutil::runCommand(testutil::binaryPath() + " --check-config config.xml", dir.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "brindleaf: config.xml: " + line + "\n");
}

// A reload of config.xml puts the TLS settings in force: a peer taken off tls_permitted_peer
// has its running session closed (one line) and a new one refused, while another peer's
// session goes on; a tls_port change needs a restart (said, and the reading still applied, as
// for port); settings that will not do change nothing; and a key that others may read is
// warned of at each SIGHUP, as at the start.
TEST_F(Tls, AReloadPutsTheTlsSettingsInForceAndWarnsAsTheStartDoes) {
    const std::string key = dir.file("server.key");
    testutil::writeFile(key, testutil::readFile(pki.key("server")));
    chmod(key.c_str(), 0600);
    const std::string alphaAndBeta =
        "<tls_permitted_peer>alpha.branch.test</tls_permitted_peer>"
        "<tls_permitted_peer>beta.test</tls_permitted_peer>";
    std::unique_ptr<ServerProcess> server = start(0, alphaAndBeta, "", key);
    testutil::TlsClient alpha("127.0.0.2", tlsPort, TLS1_3_VERSION, pki.crt("alpha"),
                              pki.key("alpha"));
    testutil::TlsClient beta("127.0.0.3", tlsPort, TLS1_3_VERSION, pki.crt("beta"),
                             pki.key("beta"));
    ASSERT_TRUE(alpha.connected() && beta.connected()) << alpha.error() << beta.error();
    ASSERT_TRUE(alpha.write("<13>alpha before\n") && beta.write("<13>beta before\n"));
    ASSERT_TRUE(testutil::eventually([&] { return countOf(server->out(), " before") == 2; }, 10000))
        << server->out();

    // alpha off, the port moved, the key made readable to every user.
    std::string text = config(0, "<tls_permitted_peer>beta.test</tls_permitted_peer>", "", key);
    const std::string portText = "<tls_port>" + std::to_string(tlsPort) + "</tls_port>";
    text.replace(text.find(portText), portText.size(),
                 "<tls_port>" + std::to_string(tlsPort + 1) + "</tls_port>");
    testutil::writeFile(dir.file("config.xml"), text);
    chmod(key.c_str(), 0644);
    kill(server->pid(), SIGHUP);
    EXPECT_TRUE(alpha.closedByServer(5000));
    EXPECT_FALSE(beta.closedByServer(300));
    EXPECT_TRUE(beta.write("<13>beta after\n"));
    testutil::TlsClient again("127.0.0.4", tlsPort, TLS1_3_VERSION, pki.crt("alpha"),
                              pki.key("alpha"));
    EXPECT_TRUE(again.closedByServer(5000));
    ASSERT_TRUE(settled(*server, 0, 3));

    // A CA that cannot be read: the whole reading is refused, alpha stays refused.
    const std::string caText = "<tls_ca>" + pki.crt("ca") + "</tls_ca>";
    text.replace(text.find(caText), caText.size(), "<tls_ca>/nonexistent/ca.crt</tls_ca>");
    testutil::writeFile(dir.file("config.xml"), text);
    kill(server->pid(), SIGHUP);
    ASSERT_TRUE(testutil::eventually(
        [&] { return server->err().find("stays as it was") != std::string::npos; }, 10000))
        << server->err();
    EXPECT_TRUE(beta.write("<13>beta at the end\n"));
    ASSERT_TRUE(testutil::eventually(
        [&] { return server->out().find("beta at the end") != std::string::npos; }, 10000));
    EXPECT_EQ(server->stop(), 0) << server->err();

    const std::string warning = "brindleaf: tls: warning: tls_key " + key +
                                " may be read by every user (mode 0644); chmod 600 it\n";
    const std::string moved = "brindleaf: reload: tls_port " + std::to_string(tlsPort + 1) +
                              " needs a restart; still " + std::to_string(tlsPort) + "\n";
    EXPECT_EQ(server->err(),
              warning + moved +
                  "brindleaf: tls: closed 1 connection whose peer is no longer permitted "
                  "(tls_permitted_peer)\n"
                  "brindleaf: tls: refused 127.0.0.4: its certificate names no permitted peer "
                  "(tls_permitted_peer)\n" +
                  warning + moved +
                  "brindleaf: reload: tls: tls_ca /nonexistent/ca.crt: No such file or "
                  "directory; the configuration stays as it was\n");
    const std::string s = testutil::readFile(stats(0));
    // The port waits for a restart: that reading is not counted as applied.
    EXPECT_EQ(statValue(s, "brindleaf_reloads_total"), 0) << s;
    EXPECT_EQ(statValue(s, "brindleaf_reloads_restart_needed_total"), 1) << s;
    EXPECT_EQ(statValue(s, "brindleaf_reloads_failed_total"), 1);
    EXPECT_EQ(failures(s, "peer_not_permitted"), 1);
    const std::string log = testutil::readSenderLog(logs(0) + "/127.0.0.2");
    EXPECT_NE(log.find("alpha before"), std::string::npos);
    const std::string betaLog = testutil::readSenderLog(logs(0) + "/127.0.0.3");
    for (const char* line : {"beta before", "beta after", "beta at the end"})
        EXPECT_NE(betaLog.find(line), std::string::npos) << line;
    EXPECT_FALSE(testutil::fileExists(logs(0) + "/127.0.0.4"));
}

// A start with files that will not do ends at once (exit 1, one line, no socket bound), and
// --check-config says the same; a key others may read and a certificate near its end are
// warned of.
TEST_F(Tls, BadFilesRefuseTheStartAndTheCheck) {
    ASSERT_TRUE(pki.makeCertificate("short", "ca", "short.test", {"short.test"}, false, 10))
        << pki.error();
    const std::string readable = dir.file("readable.key");
    testutil::writeFile(readable, testutil::readFile(pki.key("server")));
    chmod(readable.c_str(), 0644);
    struct Case {
        const char* what;
        std::string more, certificate, key;
        std::string problem;  // "": starts
        std::string warning;
    } cases[] = {
        {"a key of another certificate", "", "", pki.key("alpha"),
         "tls_key " + pki.key("alpha") + " does not match tls_certificate " + pki.crt("server"),
         ""},
        {"no certificate file", "", dir.file("missing.crt"), "",
         "tls_certificate " + dir.file("missing.crt") + ": No such file or directory", ""},
        {"a key where the certificate belongs", "", pki.key("server"), "",
         "tls_certificate " + pki.key("server") + ": no PEM certificate in it", ""},
        {"a permitted peer that is no name", "<tls_permitted_peer>*.test</tls_permitted_peer>", "",
         "", "tls_permitted_peer \"*.test\" has a wildcard with fewer than two labels after it",
         ""},
        {"a key others may read", "", "", readable, "",
         "tls_key " + readable + " may be read by every user (mode 0644); chmod 600 it"},
        {"a certificate ending within 30 days", "", pki.crt("short"), pki.key("short"), "",
         "tls_certificate " + pki.crt("short") + " expires in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::writeFile(dir.file("config.xml"), config(0, c.more, c.certificate, c.key));
        const testutil::RunResult check = testutil::runCommand(
            "'" + testutil::binaryPath() + "' --check-config config.xml", dir.path());
        ServerProcess server({}, dir.path());
        if (!c.problem.empty()) {
            EXPECT_EQ(check.status, 1);
            EXPECT_NE(check.err.find("brindleaf: config.xml: " + c.problem + "\n"),
                      std::string::npos)
                << check.err;
            EXPECT_EQ(server.wait(10000), 1);
            EXPECT_EQ(server.err(), "brindleaf: tls: " + c.problem + "\n");
            EXPECT_FALSE(testutil::fileExists(logs(0)));  // nothing touched, nothing bound
        } else if (!c.warning.empty()) {
            EXPECT_EQ(check.status, 0) << check.err;
            EXPECT_NE(check.err.find("brindleaf: config.xml: warning: " + c.warning),
                      std::string::npos)
                << check.err;
            EXPECT_TRUE(server.waitListening(port)) << server.err();
            EXPECT_EQ(server.stop(), 0);
            EXPECT_NE(server.err().find("brindleaf: tls: warning: " + c.warning), std::string::npos)
                << server.err();
        }
        EXPECT_NE(check.out.find("tls_port        " + std::to_string(tlsPort) + "\n"),
                  std::string::npos)
            << check.out;
        if (!c.more.empty()) {
            EXPECT_NE(check.out.find("tls_permitted_peer *.test\n"), std::string::npos)
                << check.out;
        }
    }
}

// rsyslog as a relay over TLS with each of its stream drivers (GnuTLS and OpenSSL): without a
// client certificate to a server that asks for none, and in x509/name mode (it checks the
// server's name) with a client certificate to a server that permits only *.branch.test, which
// refuses the same relay without its certificate.
TEST_F(Tls, RsyslogRelaysOverTlsWithBothDrivers) {
    ASSERT_TRUE(testutil::fileExists(testutil::kRsyslogd))
        << "rsyslogd missing: scripts/setup.sh installs rsyslog";
    const unsigned short relayPort = testutil::pickUdpPort(1);
    struct Relay {
        const char* driver;
        const char* auth;
        bool clientCertificate;
        bool served;
    };
    struct Mode {
        const char* settings;
        std::vector<Relay> relays;
    } modes[] = {
        {"", {{"gtls", "anon", false, true}, {"ossl", "anon", false, true}}},
        {"<tls_permitted_peer>*.branch.test</tls_permitted_peer>",
         {{"gtls", "x509/name", true, true},
          {"ossl", "x509/name", true, true},
          {"ossl", "anon", false, false}}},
    };
    int run = 0, relays = 0;
    for (const Mode& mode : modes) {
        ++run;
        SCOPED_TRACE(mode.settings);
        const time_t begin = time(nullptr);
        std::unique_ptr<ServerProcess> server = start(run, mode.settings);
        std::vector<std::string> expected;
        for (const Relay& r : mode.relays) {
            const std::string what = std::string(r.driver) + " " + r.auth;
            SCOPED_TRACE(what);
            const std::string work = dir.file("rsyslog" + std::to_string(++relays));
            ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
            std::string global = "global(workDirectory=\"" + work +
                                 "\" DefaultNetstreamDriverCAFile=\"" + pki.crt("ca") + "\"";
            if (r.clientCertificate)
                global += " DefaultNetstreamDriverCertFile=\"" + pki.crt("alpha") +
                          "\" DefaultNetstreamDriverKeyFile=\"" + pki.key("alpha") + "\"";
            testutil::writeFile(
                work + "/rsyslog.conf",
                global +
                    ")\nmodule(load=\"imudp\")\ninput(type=\"imudp\" address=\"127.0.0.1\" "
                    "port=\"" +
                    std::to_string(relayPort) +
                    "\" ruleset=\"relay\")\nruleset(name=\"relay\") {\n"
                    "  action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" +
                    std::to_string(tlsPort) + "\" protocol=\"tcp\" StreamDriver=\"" + r.driver +
                    "\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"" + r.auth + "\"" +
                    (std::string(r.auth) == "anon"
                         ? ""
                         : " StreamDriverPermittedPeers=\"server.test\"") +
                    " TCP_Framing=\"octet-counted\")\n}\n");
            std::unique_ptr<ServerProcess> relay = testutil::startRsyslog(work);
            ASSERT_TRUE(relay->waitListening(relayPort)) << relay->err();
            testutil::UdpSender sender("127.0.0.2", relayPort);
            constexpr int kMessages = 20;
            for (int i = 0; i < kMessages; ++i) {
                const std::string text = "<13>Dec 13 13:00:00 host tag: via " + what + " " +
                                         std::to_string(i) + " ; semi";
                ASSERT_TRUE(sender.send(text));
                if (r.served) expected.push_back(text);
            }
            if (r.served) {
                EXPECT_TRUE(testutil::eventually(
                    [&] {
                        return server->out().find("via " + what + " " +
                                                  std::to_string(kMessages - 1)) !=
                               std::string::npos;
                    },
                    20000))
                    << server->out() << relay->err();
            } else {
                EXPECT_TRUE(testutil::eventually(
                    [&] {
                        kill(server->pid(), SIGUSR1);
                        platform::sleepMs(50);
                        return failures(testutil::readFile(stats(run)), "no_certificate") >= 1;
                    },
                    20000, 100));
            }
            EXPECT_EQ(relay->stop(SIGTERM, 10000), 0) << relay->err();
        }
        EXPECT_EQ(server->stop(), 0) << server->err();
        EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(logs(run) + "/127.0.0.1"),
                                            "127.0.0.1", testutil::expectedStoredTexts(expected),
                                            stampsBetween(begin, time(nullptr))));
    }
}

// TLS connections count against tcp_max_connections with the TCP ones, and an established
// session that sends nothing for tcp_idle_seconds is closed like a TCP connection.
TEST_F(Tls, TlsConnectionsShareTheTcpLimitAndIdleTime) {
    const time_t begin = time(nullptr);
    std::unique_ptr<ServerProcess> server =
        start(0,
              "<tcp>true</tcp><tcp_max_connections>2</tcp_max_connections>"
              "<tcp_idle_seconds>2</tcp_idle_seconds>");
    ASSERT_TRUE(testutil::waitTcpListening(port));
    TcpClient plain("127.0.0.2", port);
    ASSERT_TRUE(plain.send("<13>over tcp\n"));
    // Held open and quiet after its line: the idle time closes it.
    const std::string go = dir.file("go");
    testutil::RunResult idle;
    std::thread held([&] {
        idle = send(
            "<13>then idle", "",
            "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
    });
    ASSERT_TRUE(testutil::eventually(
        [&] { return server->out().find("then idle") != std::string::npos; }, 10000))
        << server->out();
    // Two open: one more, over TLS or TCP, is closed at once.
    TcpClient third("127.0.0.3", tlsPort), fourth("127.0.0.4", port);
    EXPECT_TRUE(third.closedByServer(2000));
    EXPECT_TRUE(fourth.closedByServer(2000));
    // The idle time: both closed.
    EXPECT_TRUE(plain.closedByServer(6000));
    EXPECT_TRUE(testutil::eventually(
        [&] {
            kill(server->pid(), SIGUSR1);
            platform::sleepMs(50);
            const std::string now = testutil::readFile(stats(0));
            return statValue(now, "brindleaf_tls_connections") == 0 &&
                   statValue(now, "brindleaf_tcp_connections") == 0;
        },
        6000, 100));
    testutil::writeFile(go, "");
    held.join();
    EXPECT_EQ(server->stop(), 0) << server->err();
    const std::string s = testutil::readFile(stats(0));
    EXPECT_EQ(statValue(s, "brindleaf_tcp_connections_refused_total"), 2) << s;
    EXPECT_EQ(statValue(s, "brindleaf_tls_handshakes_total"), 1);
    EXPECT_TRUE(testutil::holdsLogLines(testutil::readSenderLog(logs(0) + "/127.0.0.1"),
                                        "127.0.0.1", {"<13>then idle"},
                                        stampsBetween(begin, time(nullptr))));
}

// A client that connects and closes without a byte (a health check, a port scan), or after
// part of a ClientHello, ended its handshake: counted as closed, not as broken TLS, which
// stays for a client that speaks something else.
TEST_F(Tls, AHandshakeEndedByTheClientIsCountedAsClosed) {
    std::unique_ptr<ServerProcess> server = start(0, "");
    TcpClient silent("127.0.0.2", tlsPort);
    silent.close();
    TcpClient partial("127.0.0.3", tlsPort);
    // A handshake record of 512 bytes announced, a ClientHello begun, then the end.
    ASSERT_TRUE(partial.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                             std::string(20, '\x5a')));
    partial.close();
    TcpClient plain("127.0.0.4", tlsPort);
    ASSERT_TRUE(plain.send("<13>plain syslog on the TLS port\n"));
    EXPECT_TRUE(plain.closedByServer(5000));
    ASSERT_TRUE(settled(*server, 0, 3));
    EXPECT_EQ(server->stop(), 0) << server->err();
    const std::string s = testutil::readFile(stats(0));
    EXPECT_EQ(failures(s, "closed"), 2) << s;
    EXPECT_EQ(failures(s, "protocol"), 1) << s;
}

// A sender that writes flat out and closes without ever reading (many appliances and load
// clients do): every message it wrote is stored, over TLS 1.3 as over TLS 1.2. Session
// tickets sent after the handshake would wait unread in its socket, its kernel would answer
// the close with a reset, and the server's kernel would throw away what was not read yet.
TEST_F(Tls, AWriteOnlySenderLosesNothingAtItsClose) {
    std::string quiet = config(0, "");
    quiet.replace(quiet.find("<output_screen>true"), 19, "<output_screen>false");
    testutil::writeFile(dir.file("config.xml"), quiet);
    ServerProcess server({}, dir.path());
    ASSERT_TRUE(server.waitListening(port)) << server.err();
    ASSERT_TRUE(testutil::waitTcpListening(tlsPort)) << server.err();
    constexpr int kMessages = 20000;
    const struct {
        const char* source;
        int version;
    } senders[] = {{"127.0.0.2", TLS1_3_VERSION},
                   {"127.0.0.3", TLS1_3_VERSION},
                   {"127.0.0.4", TLS1_2_VERSION}};
    std::vector<std::thread> threads;
    for (const auto& sender : senders) {
        threads.emplace_back([&] {
            testutil::TlsClient client(sender.source, tlsPort, sender.version);
            ASSERT_TRUE(client.connected()) << client.error();
            std::string lines;
            for (int i = 0; i < kMessages; ++i)
                lines +=
                    "<13>write only " + std::string(sender.source) + " " + std::to_string(i) + "\n";
            EXPECT_TRUE(client.write(lines));
            client.close();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(testutil::eventually(
        [&] {
            kill(server.pid(), SIGUSR1);
            platform::sleepMs(50);
            return statValue(testutil::readFile(stats(0)), "brindleaf_tls_connections") == 0;
        },
        10000, 100));
    EXPECT_EQ(server.stop(), 0) << server.err();
    for (const auto& sender : senders) {
        const std::vector<std::string> lines =
            testutil::splitCrLf(testutil::readSenderLog(logs(0) + "/" + sender.source));
        EXPECT_EQ(lines.size(), static_cast<size_t>(kMessages)) << sender.source;
        const std::string last =
            "write only " + std::string(sender.source) + " " + std::to_string(kMessages - 1);
        EXPECT_NE((lines.empty() ? std::string() : lines.back()).find(last), std::string::npos)
            << sender.source;
    }
}

}  // namespace
