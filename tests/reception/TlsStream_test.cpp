// The TLS side of the stream receiver in this process, with openssl s_client as the client:
// both framings through the session, a reload from another thread while clients come, and
// the stop, which gives a connection's partial frame and closes it with close_notify (under a
// service manager too, where plain connections are carried instead); and a change of the
// permitted peers from another thread, which closes the sessions of a peer no longer permitted.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "kit/clock.h"
#include "kit/files.h"
#include "kit/notify.h"
#include "kit/scoped.h"
#include "kit/server.h"
#include "kit/tls.h"
#include "reception/StreamReceiver.h"
#include "reception/TlsContext.h"

namespace {

TEST(TlsStream, FramesThroughTheSessionWhileAnotherThreadReloads) {
    signal(SIGPIPE, SIG_IGN);  // as the server has it: a client gone fails the write instead
    testutil::TempDir dir;
    testutil::TestPki pki(dir.path());
    ASSERT_TRUE(pki.makeCa("ca") &&
                pki.makeCertificate("server", "ca", "server.test", {"server.test"}))
        << pki.error();
    TlsSettings tls;
    tls.certificate = pki.crt("server");
    tls.key = pki.key("server");
    std::string problem;
    std::unique_ptr<TlsContext> context = TlsContext::load(tls, problem);
    ASSERT_TRUE(context) << problem;

    StreamSettings settings;
    settings.plain = false;
    settings.tls = context.get();
    settings.tlsPort = testutil::pickUdpPort(4);
    IncomingList list;
    StreamReceiver receiver(list, settings, Reporter::standard());
    ASSERT_TRUE(receiver.open());
    pthread_t thread;
    pthread_create(&thread, nullptr, streamReceiver, &receiver);

    std::atomic<bool> reloading{true};
    std::atomic<int> reloads{0};
    std::thread reloader([&] {
        std::string why;
        while (reloading) {
            if (context->reload(why)) ++reloads;
            platform::sleepMs(5);
        }
    });
    constexpr int kClients = 4;
    for (int i = 0; i < kClients; ++i) {
        const testutil::RunResult r = testutil::sClient(
            settings.tlsPort, "17 <13>counted frame<13>lf frame\r\n<13>" + std::to_string(i) + "\n",
            pki.crt("ca"), "", "", dir.path());
        EXPECT_NE(r.err.find("CN = server.test"), std::string::npos) << r.err;
    }
    reloading = false;
    reloader.join();
    EXPECT_GT(reloads.load(), 0);
    ASSERT_TRUE(testutil::eventually([&] { return list.size() >= 3 * kClients; }, 10000));

    // At the stop: a connection with a partial frame gives it as it stands.
    const std::string go = dir.file("go");
    testutil::RunResult heldResult;
    std::thread held([&] {
        heldResult = testutil::sClient(
            settings.tlsPort, "<13>partial frame", pki.crt("ca"), "", "", dir.path(),
            "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done",
            "-msg");
    });
    ASSERT_TRUE(testutil::eventually(
        [&] { return receiver.counters().tlsHandshakes.get() == kClients + 1; }, 10000));
    platform::sleepMs(100);  // its record read
    receiver.stop();
    pthread_join(thread, nullptr);
    testutil::writeFile(go, "");
    held.join();

    MessageBatch batch;
    list.takeAll(batch);
    std::vector<std::string> texts;
    for (const message& m : batch.toMessages()) {
        EXPECT_EQ(m.sourceaddress, "127.0.0.1");
        texts.push_back(m.m_message);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kClients; ++i)
        expected.insert(expected.end(),
                        {"<13>counted frame", "<13>lf frame", "<13>" + std::to_string(i)});
    expected.push_back("<13>partial frame");
    EXPECT_EQ(texts, expected);
    // And it was closed in order: the client got close_notify ("<<<": received).
    EXPECT_TRUE(std::regex_search(heldResult.out, std::regex("<<< TLS.*Alert.*close_notify")))
        << heldResult.out;
    const StreamCounters& c = receiver.counters();
    EXPECT_EQ(c.tlsMessages.get(), expected.size());
    EXPECT_EQ(c.tlsConnections.get(), 0u);
    EXPECT_EQ(c.connections.get(), 0u);
    for (unsigned i = 0; i < static_cast<unsigned>(TlsFailure::Count); ++i)
        EXPECT_EQ(c.tlsFailures[i].get(), 0u) << tlsFailureLabels[i];
}

// The permitted peers changed from another thread (as a reload does, with the files read
// again meanwhile): the session of the peer taken off is closed at the receiver's next wake,
// with what it sent kept; the other's goes on, and a new one of the first is refused.
TEST(TlsStream, APeerNoLongerPermittedIsClosedWhileAnotherGoesOn) {
    signal(SIGPIPE, SIG_IGN);
    testutil::TempDir dir;
    testutil::TestPki pki(dir.path());
    ASSERT_TRUE(pki.makeCa("ca") &&
                pki.makeCertificate("server", "ca", "server.test", {"server.test"}) &&
                pki.makeCertificate("alpha", "ca", "alpha", {"alpha.test"}) &&
                pki.makeCertificate("beta", "ca", "beta", {"beta.test"}))
        << pki.error();
    TlsSettings tls;
    tls.certificate = pki.crt("server");
    tls.key = pki.key("server");
    tls.ca = pki.crt("ca");
    tls.permittedPeers = {"alpha.test", "beta.test"};
    std::string problem;
    std::unique_ptr<TlsContext> context = TlsContext::load(tls, problem);
    ASSERT_TRUE(context) << problem;
    StreamSettings settings;
    settings.plain = false;
    settings.tls = context.get();
    settings.tlsPort = testutil::pickUdpPort(5);
    IncomingList list;
    StreamReceiver receiver(list, settings, Reporter::standard());
    ASSERT_TRUE(receiver.open());
    pthread_t thread;
    pthread_create(&thread, nullptr, streamReceiver, &receiver);

    testutil::TlsClient alpha("127.0.0.2", settings.tlsPort, TLS1_3_VERSION, pki.crt("alpha"),
                              pki.key("alpha"));
    testutil::TlsClient beta("127.0.0.3", settings.tlsPort, TLS1_3_VERSION, pki.crt("beta"),
                             pki.key("beta"));
    ASSERT_TRUE(alpha.connected() && beta.connected()) << alpha.error() << beta.error();
    ASSERT_TRUE(alpha.write("<13>alpha\n"));
    ASSERT_TRUE(testutil::eventually([&] { return list.size() >= 1; }, 10000));
    ASSERT_TRUE(beta.write("<13>beta\n"));
    ASSERT_TRUE(testutil::eventually([&] { return list.size() >= 2; }, 10000));

    std::atomic<bool> reloading{true};
    std::thread reloader([&] {
        std::string why;
        while (reloading) {
            context->reload(why);
            platform::sleepMs(2);
        }
    });
    std::thread changer([&] {
        TlsSettings fewer = tls;
        fewer.permittedPeers = {"beta.test"};
        std::string why;
        EXPECT_TRUE(context->change(fewer, why)) << why;
        receiver.recheckPeers();
    });
    changer.join();
    EXPECT_TRUE(alpha.closedByServer(5000));
    EXPECT_FALSE(beta.closedByServer(200));
    ASSERT_TRUE(beta.write("<13>beta again\n"));
    testutil::TlsClient again("127.0.0.4", settings.tlsPort, TLS1_3_VERSION, pki.crt("alpha"),
                              pki.key("alpha"));
    EXPECT_TRUE(again.closedByServer(5000));
    reloading = false;
    reloader.join();
    ASSERT_TRUE(testutil::eventually([&] { return list.size() >= 3; }, 10000));
    receiver.stop();
    pthread_join(thread, nullptr);

    MessageBatch batch;
    list.takeAll(batch);
    std::vector<std::string> texts;
    for (const message& m : batch.toMessages()) texts.push_back(m.m_message);
    EXPECT_EQ(texts, (std::vector<std::string>{"<13>alpha", "<13>beta", "<13>beta again"}));
    EXPECT_EQ(
        receiver.counters().tlsFailures[static_cast<unsigned>(TlsFailure::PeerNotPermitted)].get(),
        1u);
}

// Under a service manager the stop carries the plain connections to its store, and a TLS one
// (whose session lives in the process) is read and closed with close_notify as before.
TEST(TlsStream, UnderAManagerOnlyPlainConnectionsAreCarried) {
    signal(SIGPIPE, SIG_IGN);
    testutil::TempDir dir;
    testutil::TestPki pki(dir.path());
    ASSERT_TRUE(pki.makeCa("ca") &&
                pki.makeCertificate("server", "ca", "server.test", {"server.test"}))
        << pki.error();
    TlsSettings tls;
    tls.certificate = pki.crt("server");
    tls.key = pki.key("server");
    std::string problem;
    std::unique_ptr<TlsContext> context = TlsContext::load(tls, problem);
    ASSERT_TRUE(context) << problem;
    testutil::NotifyListener notify(dir.file("notify.sock"));
    testutil::DescriptorStore store(notify);
    testutil::ScopedEnv env;
    env.set("NOTIFY_SOCKET", notify.path());

    StreamSettings settings;
    settings.port = testutil::pickUdpPort(5);
    settings.tls = context.get();
    settings.tlsPort = testutil::pickUdpPort(6);
    IncomingList list;
    StreamReceiver receiver(list, settings, Reporter::standard());
    ASSERT_TRUE(receiver.open());
    receiver.carryAtStop(SIZE_MAX);
    pthread_t thread;
    pthread_create(&thread, nullptr, streamReceiver, &receiver);
    testutil::TcpClient plain("127.0.0.2", settings.port);
    ASSERT_TRUE(plain.send("<13>plain, half"));
    const std::string go = dir.file("go");
    testutil::RunResult heldResult;
    std::thread held([&] {
        heldResult = testutil::sClient(
            settings.tlsPort, "<13>tls, half", pki.crt("ca"), "", "", dir.path(),
            "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done",
            "-msg");
    });
    ASSERT_TRUE(
        testutil::eventually([&] { return receiver.counters().tlsHandshakes.get() == 1; }, 10000));
    platform::sleepMs(100);  // the records read
    store.takeWhile([&] {
        receiver.stop();
        pthread_join(thread, nullptr);
    });
    testutil::writeFile(go, "");
    held.join();
    EXPECT_EQ(store.count("tcp-carry-"), 2u) << "the plain connection and its record";
    EXPECT_FALSE(plain.closedByServer(0));
    MessageBatch batch;
    list.takeAll(batch);
    std::vector<std::string> texts;
    for (const message& m : batch.toMessages()) texts.push_back(m.m_message);
    EXPECT_EQ(texts, std::vector<std::string>{"<13>tls, half"});
    EXPECT_TRUE(std::regex_search(heldResult.out, std::regex("<<< TLS.*Alert.*close_notify")))
        << heldResult.out;
}

}  // namespace
