// RELP for tests and benchmarks: frames by hand, and rsyslog as the real client (omrelp, fed
// over TCP by a numbered load of ours) and as the receiver to compare with (imrelp). Every
// socket is on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/load.h"
#include "kit/server.h"

namespace testutil {

// One RELP frame: relpFrame(2, "syslog", "hi") == "2 syslog 2 hi\n".
std::string relpFrame(uint32_t txnr, const std::string& command, const std::string& data = "");
// The open a client sends first (relp_version 0, commands syslog).
std::string relpOpen();

// The frames the server sent, as read from a client's socket.
struct RelpReply {
    uint32_t txnr;
    std::string command;  // "rsp", "serverclose"
    std::string data;     // "200 OK", ...
};
// Reads from `fd` until `count` frames have come, the server closed, or `timeoutMs` passed;
// every frame read so far. `closed` (when given) tells whether the server closed.
std::vector<RelpReply> readRelpReplies(int fd, size_t count, int timeoutMs, bool* closed = nullptr);

// Stream s's message n of the numbered load, as it goes to rsyslog (one line, LF-framed):
// "<13>Dec 13 10:00:00 host app: relp s=S n=000000042 " and filler up to `bytes`.
std::string relpLoadText(unsigned s, uint64_t n, size_t bytes = 120);

// What a log (its lines, as readSenderLog gives them) holds of streams 0..streams-1, each of
// `sent` messages: lost ones, repeated ones, first sightings after a later one, and lines of
// no stream. Duplicates are counted apart: a client sends again what was not answered.
LoadTally tallyRelpLoad(const std::string& logBytes, unsigned s, uint64_t sent);

// TLS for rsyslog's side: the CA that signed the server's certificate, and the client's
// certificate and key (its name is the one the server permits).
struct RelpTlsFiles {
    std::string ca, cert, key;
    std::string permittedPeer;  // the server's name as the client checks it
};

// rsyslogd in the foreground (its own work directory `work`, made when missing) taking
// LF-framed syslog over TCP on 127.0.0.1:inPort and sending it with omrelp to
// 127.0.0.1:relpPort, over TLS when `tls` is given. Its queue holds everything (in memory),
// and it retries without end: what the server did not answer is sent again.
std::unique_ptr<ServerProcess> startRelpRelay(const std::string& work, unsigned short inPort,
                                              unsigned short relpPort,
                                              const RelpTlsFiles* tls = nullptr);
// rsyslogd receiving RELP (imrelp) on 127.0.0.1:port, writing each message's text as a line
// to `file`.
std::unique_ptr<ServerProcess> startImrelp(const std::string& work, unsigned short port,
                                           const std::string& file);

// Sends streams' numbered messages over one TCP connection to 127.0.0.1:port, at `rate`
// messages a second in all (0: as fast as it goes), round-robin over the streams, `count`
// per stream. Returns false when the connection failed.
bool sendRelpLoad(unsigned short port, unsigned streams, uint64_t count, double rate,
                  size_t bytes = 120);

}  // namespace testutil
