// What TLS reception costs beside TCP, on the real binary over loopback: the server's RSS with
// many idle connections open (TLS, then TCP, each on a fresh server), and the full handshakes
// a second that the server's one stream thread sustains (new sessions, no resumption). It
// prints figures and asserts nothing.
//
//   bash scripts/build-program.sh build/bench tls_bench
//   build/bench/tls_bench [--connections N] [--seconds S] [--clients C] [--port P]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "kit/files.h"
#include "kit/procfs.h"
#include "kit/server.h"
#include "kit/tls.h"

namespace {

// Seconds on the steady clock as a double; it is monotonic, so the handshake deadline and elapsed
// time are unaffected by changes to the wall clock.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A TCP connection from `source` (127.0.0.x) to 127.0.0.1:port; -1 on failure.
int connectFrom(const std::string& source, unsigned short port) {
    // If socket() fails, fd is -1, the test below is false and -1 is returned without a close.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding first fixes the source address, so each connection leaves from its own loopback
    // address rather than from 127.0.0.1.
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string sourceOf(unsigned i) {
    return "127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// The stream thread's CPU time, seconds.
double streamCpuSeconds(pid_t pid) {
    // Only the first thread named "tcp" counts; if there is none, the result is 0, and the
    // handshake rate printed at the end then falls back to 0.
    for (const testutil::ThreadStat& t : testutil::threadStats(pid))
        if (t.name == "tcp") return static_cast<double>(t.cpuNs) * 1e-9;
    return 0;
}

// One server instance in its own temporary directory; start() must be called before process is
// used.
struct Server {
    testutil::TempDir dir{"/tmp/brindleaf-tls-bench-"};
    std::unique_ptr<testutil::ServerProcess> process;
    bool start(const std::string& streams, unsigned short port, unsigned connections) {
        // tcp_max_connections is set 100 above the idle count, so the server's limit never caps
        // the measurement; streams supplies either the TLS settings or plain TCP.
        testutil::writeFile(dir.file("config.xml"),
                            "<settings><output_dir>" + dir.file("logs") + "</output_dir><port>" +
                                std::to_string(port) + "</port>" + streams +
                                "<tcp_max_connections>" + std::to_string(connections + 100) +
                                "</tcp_max_connections></settings>\n");
        process.reset(new testutil::ServerProcess({}, dir.path()));
        // Succeeds only when both the process reports listening and a TCP connect to the port
        // succeeds.
        return process->waitListening(port) && testutil::waitTcpListening(port);
    }
};

}  // namespace

int main(int argc, char** argv) {
    unsigned connections = 1000, clients = 2;
    double seconds = 5;
    unsigned short port = 16514;
    // Options are read in flag/value pairs: a trailing flag without a value is ignored, and an
    // unknown flag skips its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--connections")
            connections = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--clients")
            clients = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--port")
            port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    }
    // A negative count passed to atoi wraps to a huge unsigned and is rejected here; the port is
    // not range-checked.
    if (connections < 1 || connections > 50000 || clients < 1 || clients > 64 || seconds <= 0 ||
        seconds > 600) {
        fprintf(stderr,
                "usage: tls_bench [--connections N] [--seconds S] [--clients C] "
                "[--port P]\n");
        return 2;
    }
    testutil::TempDir pkiDir{"/tmp/brindleaf-tls-bench-pki-"};
    testutil::TestPki pki(pkiDir.path());
    // Builds a throwaway CA and a server certificate for bench.test signed by it.
    if (!pki.makeCa("ca") || !pki.makeCertificate("server", "ca", "bench.test", {"bench.test"})) {
        fprintf(stderr, "certificates: %s\n", pki.error().c_str());
        return 1;
    }
    const std::string tls = "<tls>true</tls><tls_port>" + std::to_string(port) +
                            "</tls_port><tls_certificate>" + pki.crt("server") +
                            "</tls_certificate><tls_key>" + pki.key("server") + "</tls_key>";
    // No CA is loaded into the client context and its verify mode is left at the default, so
    // handshakes complete without checking the server certificate.
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    printf(
        "tls_bench: %u idle connections, %u handshaking clients for %.0f s, port %u, "
        "load average %.2f\n",
        connections, clients, seconds, port, testutil::loadAverage());

    // RSS with idle connections: each one handshaken (TLS) and one message sent, then quiet.
    for (const bool overTls : {true, false}) {
        // Each pass gets a fresh server, so the TLS and TCP figures don't share memory already
        // grown by the other.
        Server server;
        if (!server.start(overTls ? tls : "<tcp>true</tcp>", port, connections)) {
            fprintf(stderr, "the server did not start: %s\n", server.process->err().c_str());
            return 1;
        }
        // Lets the new server settle before the baseline RSS is read.
        platform::sleepMs(300);
        const long before = testutil::vmRssKb(server.process->pid());
        std::vector<int> fds;
        std::vector<SSL*> sessions;
        for (unsigned i = 0; i < connections; ++i) {
            const int fd = connectFrom(sourceOf(i), port);
            if (fd < 0) {
                fprintf(stderr, "connection %u: %s\n", i, strerror(errno));
                break;
            }
            fds.push_back(fd);
            const std::string line = "<13>idle bench " + std::to_string(i) + "\n";
            // A TLS connection gets a full handshake plus one message; a TCP one just gets the
            // message.
            if (overTls) {
                SSL* s = SSL_new(client);
                SSL_set_fd(s, fd);
                if (SSL_connect(s) != 1 ||
                    SSL_write(s, line.data(), static_cast<int>(line.size())) <= 0) {
                    fprintf(stderr, "TLS connection %u failed\n", i);
                    SSL_free(s);
                    break;
                }
                sessions.push_back(s);
            } else if (write(fd, line.data(), line.size()) < 0) {
                break;
            }
        }
        // Gives the server time to finish processing every connection before the second RSS
        // reading; for example 10000 KiB before, 60000 after and 1000 connections print 50.0 KiB
        // each.
        platform::sleepMs(1000);
        const long after = testutil::vmRssKb(server.process->pid());
        printf("%s: RSS %ld KiB before, %ld KiB with %zu idle connections: %.1f KiB each\n",
               overTls ? "TLS" : "TCP", before, after, fds.size(),
               fds.empty() ? 0.0
                           : static_cast<double>(after - before) / static_cast<double>(fds.size()));
        // The sessions are freed without SSL_shutdown, so no close_notify is sent; SSL objects go
        // before their descriptors are closed.
        for (SSL* s : sessions) SSL_free(s);
        for (int fd : fds) close(fd);
        server.process->stop();
    }

    // Full handshakes, each on a new connection: connect, handshake, close_notify both ways.
    Server server;
    if (!server.start(tls, port, connections)) return 1;
    const pid_t pid = server.process->pid();
    // Atomic because every client thread increments both counters.
    std::atomic<uint64_t> done{0}, failed{0};
    // Baselines are taken before any client starts, so only handshake work is counted.
    const double cpu0 = testutil::cpuSeconds(pid), stream0 = streamCpuSeconds(pid), t0 = now();
    std::vector<std::thread> pool;
    for (unsigned c = 0; c < clients; ++c) {
        // c is captured by value; everything else, including the deadline t0 and the shared
        // context, by reference.
        pool.emplace_back([&, c] {
            for (unsigned n = 0; now() - t0 < seconds; ++n) {
                // Each client cycles through its own block of 1000 source addresses, for example
                // client 1 uses indexes 1000..1999.
                const int fd = connectFrom(sourceOf(c * 1000 + n % 1000), port);
                if (fd < 0) {
                    ++failed;
                    // A short pause keeps a failing connect from spinning the thread.
                    platform::sleepMs(10);
                    continue;
                }
                SSL* s = SSL_new(client);
                SSL_set_fd(s, fd);
                if (SSL_connect(s) == 1) {
                    ++done;
                    SSL_shutdown(s);
                    char rest[256];
                    // Drains until the server's close_notify or the connection closes, completing
                    // the shutdown in both directions.
                    while (SSL_read(s, rest, sizeof rest) > 0) {
                    }
                } else {
                    ++failed;
                }
                SSL_free(s);
                close(fd);
            }
        });
    }
    for (std::thread& t : pool) t.join();
    // Measured after the joins, so this can exceed the requested seconds by the handshakes still
    // in flight at the deadline.
    const double elapsed = now() - t0;
    // For example 6000 handshakes over 2.0 s of stream-thread CPU print 3000 handshakes per
    // CPU-second.
    const double cpu = testutil::cpuSeconds(pid) - cpu0, stream = streamCpuSeconds(pid) - stream0;
    printf(
        "handshakes: %llu in %.1f s (%.0f/s), %llu failed; server CPU %.2f s (stream thread "
        "%.2f s): %.0f handshakes per CPU-second of the stream thread\n",
        static_cast<unsigned long long>(done.load()), elapsed,
        static_cast<double>(done.load()) / elapsed, static_cast<unsigned long long>(failed.load()),
        cpu, stream, stream > 0 ? static_cast<double>(done.load()) / stream : 0.0);
    server.process->stop();
    // Freed only after every thread has joined and every SSL object made from it is gone.
    SSL_CTX_free(client);
    return 0;
}
