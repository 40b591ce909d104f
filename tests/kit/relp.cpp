/*
 * Gives RELP to tests and drives rsyslog as the other RELP end. Numbered messages from
 * relpLoadText go out over plain TCP through sendRelpLoad to an rsyslog relay that startRelpRelay
 * configures, and the relay forwards them over RELP. tallyRelpLoad then finds each message again
 * in a log by its " relp s=S n=" marker. Both start functions write an rsyslog.conf into a work
 * directory and run rsyslogd on it through startRsyslog. readRelpReplies reads back, frame by
 * frame, what a server sent to a client socket.
 */
#include "kit/relp.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/platform.h"
#include "kit/files.h"
#include "kit/logs.h"

namespace testutil {

std::string relpFrame(uint32_t txnr, const std::string& command, const std::string& data) {
    // The length field counts the data bytes. A frame with no data has no space after it:
    // relpFrame(1, "close") is "1 close 0\n".
    std::string frame = std::to_string(txnr) + " " + command + " " + std::to_string(data.size());
    if (!data.empty()) frame += " " + data;
    return frame + "\n";
}

std::string relpOpen() {
    // TXNR 1, as the first frame of a session.
    return relpFrame(1, "open", "relp_version=0\nrelp_software=test\ncommands=syslog");
}

std::vector<RelpReply> readRelpReplies(int fd, size_t count, int timeoutMs, bool* closed) {
    std::vector<RelpReply> replies;
    std::string bytes;
    // at marks where the next unread frame begins. bytes only grows, so frames already read stay
    // in the buffer behind at.
    size_t at = 0;
    const int64_t deadline = platform::monotonicMs() + timeoutMs;
    if (closed) *closed = false;
    while (replies.size() < count) {
        // Every whole frame in what has come.
        for (;;) {
            // A frame can be judged only once its two spaces, after TXNR and COMMAND, have come.
            const size_t sp1 = bytes.find(' ', at);
            const size_t sp2 = sp1 == std::string::npos ? sp1 : bytes.find(' ', sp1 + 1);
            if (sp2 == std::string::npos) break;
            size_t lenEnd = sp2 + 1;
            while (lenEnd < bytes.size() && bytes[lenEnd] >= '0' && bytes[lenEnd] <= '9') ++lenEnd;
            // No byte has come after the digits yet, so DATALEN may still grow; the loop waits for
            // more.
            if (lenEnd >= bytes.size()) break;
            const size_t length = std::strtoul(bytes.c_str() + sp2 + 1, nullptr, 10);
            // With data, one separator byte follows DATALEN; without data, the LF follows at once.
            // For "3 rsp 6 200 OK\n": sp1 is 1, sp2 is 5, lenEnd is 7 and dataAt is 8, so the
            // frame needs 15 bytes and the data is "200 OK".
            const size_t dataAt = length > 0 ? lenEnd + 1 : lenEnd;
            if (bytes.size() < dataAt + length + 1) break;
            replies.push_back({static_cast<uint32_t>(std::strtoul(bytes.c_str() + at, nullptr, 10)),
                               bytes.substr(sp1 + 1, sp2 - sp1 - 1), bytes.substr(dataAt, length)});
            // The byte after the data, the LF, is skipped without being checked.
            at = dataAt + length + 1;
        }
        if (replies.size() >= count) break;
        const int64_t left = deadline - platform::monotonicMs();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        // A poll that times out or is interrupted goes back round, and the deadline check ends the
        // wait.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // End of stream and a read error both count as the server having closed.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    return replies;
}

std::string relpLoadText(unsigned s, uint64_t n, size_t bytes) {
    char head[96];
    // n is zero-padded to nine digits, so every message of one size has the same length up to n =
    // 999999999.
    std::snprintf(head, sizeof head, "<13>Dec 13 10:00:00 host app: relp s=%u n=%09llu ", s,
                  static_cast<unsigned long long>(n));
    std::string text = head;
    // A shorter head is padded with 'x' up to bytes. A head already longer than bytes is kept
    // whole.
    if (text.size() < bytes) text.append(bytes - text.size(), 'x');
    return text;
}

LoadTally tallyRelpLoad(const std::string& logBytes, unsigned s, uint64_t sent) {
    LoadTally tally;
    const std::string mark = " relp s=" + std::to_string(s) + " n=";
    // One flag per message number of stream s.
    std::vector<bool> seen(sent);
    long long highest = -1;
    for (const std::string& line : splitCrLf(logBytes)) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) {
            // A line with no marker at all counts as foreign. A line of another stream is skipped
            // without being counted.
            if (line.find(" relp s=") == std::string::npos) ++tally.foreign;
            continue;
        }
        // atoll stops at the first non-digit, so the filler after the number is ignored. A number
        // at or past sent counts as foreign.
        const long long n = std::atoll(line.c_str() + at + mark.size());
        if (n < 0 || static_cast<uint64_t>(n) >= sent) {
            ++tally.foreign;
            continue;
        }
        // Each extra copy counts once as duplicated and changes neither present nor the order
        // count.
        if (seen[static_cast<size_t>(n)]) {
            ++tally.duplicated;
            continue;
        }
        seen[static_cast<size_t>(n)] = true;
        ++tally.present;
        // Counts first sightings below the highest number seen so far: the order 0, 2, 1 counts
        // one.
        if (n < highest) ++tally.outOfOrder;
        highest = std::max(highest, n);
    }
    // present counts distinct numbers below sent, so it never exceeds sent.
    tally.lost = sent - tally.present;
    return tally;
}

namespace {
void prepare(const std::string& work) {
    // An existing directory makes mkdir fail, and that failure is ignored.
    mkdir(work.c_str(), 0700);
}
}  // namespace

std::unique_ptr<ServerProcess> startRelpRelay(const std::string& work, unsigned short inPort,
                                              unsigned short relpPort, const RelpTlsFiles* tls) {
    prepare(work);
    // Retries without end (resumeRetryCount -1), once a second, with an in-memory queue of up to
    // two million messages.
    std::string action = "  action(type=\"omrelp\" target=\"127.0.0.1\" port=\"" +
                         std::to_string(relpPort) +
                         "\" action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\""
                         " queue.type=\"LinkedList\" queue.size=\"2000000\"";
    if (tls) {
        // In name mode the relay accepts the server only when its certificate carries
        // permittedPeer.
        action += " tls=\"on\" tls.caCert=\"" + tls->ca + "\" tls.myCert=\"" + tls->cert +
                  "\" tls.myPrivKey=\"" + tls->key +
                  "\" tls.authMode=\"name\" tls.permittedPeer=[\"" + tls->permittedPeer + "\"]";
    }
    action += ")\n";
    writeFile(work + "/rsyslog.conf", "global(workDirectory=\"" + work +
                                          "\")\n"
                                          "module(load=\"imtcp\" maxSessions=\"16\")\n"
                                          "module(load=\"omrelp\")\n"
                                          "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                                          std::to_string(inPort) +
                                          "\" ruleset=\"relay\")\n"
                                          "ruleset(name=\"relay\") {\n" +
                                          action + "}\n");
    return startRsyslog(work);
}

std::unique_ptr<ServerProcess> startImrelp(const std::string& work, unsigned short port,
                                           const std::string& file) {
    prepare(work);
    // The template writes %rawmsg% and a newline, so each stored line is a message's text as
    // received.
    writeFile(work + "/rsyslog.conf",
              "global(workDirectory=\"" + work +
                  "\")\n"
                  "module(load=\"imrelp\")\n"
                  "template(name=\"text\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                  "input(type=\"imrelp\" port=\"" +
                  std::to_string(port) +
                  "\" ruleset=\"store\")\n"
                  "ruleset(name=\"store\") {\n"
                  "  action(type=\"omfile\" file=\"" +
                  file + "\" template=\"text\")\n}\n");
    return startRsyslog(work);
}

bool sendRelpLoad(unsigned short port, unsigned streams, uint64_t count, double rate,
                  size_t bytes) {
    try {
        TcpClient client("127.0.0.1", port);
        const int64_t begin = platform::monotonicMs();
        std::string chunk;
        uint64_t sent = 0;
        // Messages are numbered across the streams: message i goes to stream i % streams as number
        // i / streams. With 3 streams the order is s0 n0, s1 n0, s2 n0, s0 n1. With 0 streams
        // nothing is sent.
        const uint64_t total = count * streams;
        while (sent < total) {
            // Slices of a millisecond's worth at the rate, sent as one write.
            uint64_t due = total;
            if (rate > 0) {
                const double elapsed = static_cast<double>(platform::monotonicMs() - begin);
                // due is how many messages should be out by now, plus one: at 1000 a second, 5 ms
                // in, due is 6. When nothing more is due, the loop sleeps 1 ms.
                due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate / 1000.0) + 1);
                if (due <= sent) {
                    platform::sleepMs(1);
                    continue;
                }
            }
            chunk.clear();
            // A chunk stops growing once it reaches 1 MiB; the rest of what is due goes out in the
            // next turn.
            for (uint64_t i = sent; i < due && chunk.size() < (1u << 20); ++i, ++sent) {
                chunk += relpLoadText(static_cast<unsigned>(i % streams), i / streams, bytes);
                chunk += '\n';
            }
            if (!client.send(chunk)) return false;
        }
        client.close();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace testutil
