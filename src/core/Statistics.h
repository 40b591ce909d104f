// What the server did, for the operator's dashboards and alerts: counts kept by the threads
// that do the work, gathered now and then into a snapshot and written as a Prometheus text
// file (node_exporter's textfile collector, or any scraper that reads a file).
//
// Every count has exactly one writing thread and is a relaxed atomic that the writer bumps
// with a plain load and store: no lock and no locked instruction on the per-message path,
// and any other thread may read it at any time (the value it reads may lag by a batch).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/HostField.h"
#include "core/Reporter.h"

// A count with one writing thread.
class Counter {
  public:
    void add(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

    // For a count of things open now (a gauge): the same writing thread closes them.
    void sub(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    }

  private:
    std::atomic<uint64_t> value_{0};
};

// Written by the receiver thread. A cache line of their own, so that the dispatcher's counts
// do not bounce between the cores with them.
struct alignas(64) ReceiverCounters {
    Counter datagrams;      // read from the socket
    Counter empty;          // gave an empty text: nothing to store
    Counter truncated;      // longer than ECHOMAX: the kernel cut them (MSG_TRUNC)
    Counter memoryPauses;   // reading stopped for the memory load
    Counter memoryPauseMs;  // how long, in all
};

// Written by the thread that runs the rotators' write passes.
struct alignas(64) WriteCounters {
    Counter linesWritten;  // lines whose last byte reached a file
    Counter bytesWritten;
    Counter writeErrors;      // failed writes (each retry of the same lines counts again)
    Counter dayLimitDropped;  // lines dropped past their directory's day limit
};

// Written by the thread that archives past days and removes old ones (the archiver's).
struct alignas(64) ArchiveCounters {
    Counter filesArchived;
    Counter archiveErrors;
    Counter filesRemoved;
};

// Why a TLS client was refused, in the order of tlsFailureLabels.
enum class TlsFailure : unsigned {
    Protocol,               // not TLS, a version before 1.2, nothing in common
    NoCertificate,          // none sent where one is required
    CertificateUnverified,  // not of the CAs in tls_ca, or otherwise invalid
    CertificateExpired,
    PeerNotPermitted,  // verified, but no tls_permitted_peer names it
    HandshakeTimeout,  // not finished within the handshake's time
    HandshakeLimit,    // too many connections were already in their handshake
    Closed,            // the client went away during the handshake
    Count
};
// The label values of brindleaf_tls_handshake_failures_total, by TlsFailure.
extern const char* const tlsFailureLabels[static_cast<unsigned>(TlsFailure::Count)];

// Why a RELP session was closed by the server, in the order of relpCloseLabels: the stream
// ended inside a frame, then the frame and session rules a client broke (the reception
// wing's RelpFault, in its order).
constexpr unsigned kRelpCloseReasons = 12;
extern const char* const relpCloseLabels[kRelpCloseReasons];

// Written by the thread of the stream (TCP) receiver.
struct alignas(64) StreamCounters {
    Counter connections;     // open now (TLS ones too)
    Counter refused;         // accepted past the limit and closed at once
    Counter framesCut;       // frames longer than Framer::kMostFrameBytes
    Counter tlsConnections;  // TLS connections open now, in their handshake or past it
    Counter tlsHandshakes;   // finished and permitted
    Counter tlsMessages;     // messages received over TLS
    Counter tlsFailures[static_cast<unsigned>(TlsFailure::Count)];
    // Connections the run before this one carried across the restart: read on, or closed (no
    // readable record for them, or past the connection limit). The main thread counts those
    // closed at the start before the thread runs.
    Counter carriedAdopted;
    Counter carriedClosed;
    Counter relpSessions;      // RELP connections open now (TLS ones too)
    Counter relpMessages;      // syslog commands received
    Counter relpAcknowledged;  // syslog commands answered 200 OK, their messages safe
    Counter relpClosed[kRelpCloseReasons];
};

// How the messages filed by host name (directory_by hostname) went, one count each: by the
// outcome of their HOSTNAME field (HostOutcome; kName: filed under the name or its group),
// then those whose name's place in the output directory was taken by something that is no
// directory, then those past the cap of their address's new names. All but kName went to the
// sender address's directory.
constexpr size_t kHostnameTaken = kHostOutcomes;
constexpr size_t kHostnameCapped = kHostOutcomes + 1;
constexpr size_t kHostnameFigures = kHostOutcomes + 2;
// The label value of each: hostOutcomeName's, "taken", "capped".
const char* hostnameFigureName(size_t figure);

// One directory's figures.
struct DirectoryFigures {
    std::string directory;  // its name below the output directory
    uint64_t lines = 0;     // lines handed to it
};

// One sender's figures (or, as "other", the sum of those past stats_max_senders).
struct SenderFigures {
    std::string sender;  // its address as its lines carry it
    uint64_t datagrams = 0;
    int64_t lastSeen = 0;      // Unix time of its latest datagram
    uint64_t limitedRate = 0;  // over its rate: datagrams dropped, stream messages held back
    uint64_t limitedDay = 0;   // dropped past its directory's day limit
};

// Everything the statistics file shows, read at one moment. Each figure is filled by the
// thread or object that keeps it; a figure nobody fills stays 0.
struct StatsSnapshot {
    uint64_t datagramsReceived = 0;
    uint64_t datagramsEmpty = 0;
    uint64_t datagramsTruncated = 0;
    uint64_t socketDrops = 0;
    uint64_t memoryPauses = 0;
    uint64_t memoryPauseMs = 0;
    uint64_t linesWritten = 0;
    uint64_t bytesWritten = 0;
    uint64_t linesDropped = 0;
    uint64_t writeErrors = 0;
    uint64_t filesArchived = 0;
    uint64_t archiveErrors = 0;
    uint64_t filesRemoved = 0;
    uint64_t rotators = 0;
    uint64_t bufferedBytes = 0;
    uint64_t startTime = 0;
    uint64_t tcpConnections = 0;
    uint64_t tcpConnectionsRefused = 0;
    uint64_t tcpFramesCut = 0;
    uint64_t longestPauseMs = 0;
    // The TLS families are written only when TLS reception is on.
    bool tls = false;
    uint64_t tlsConnections = 0;
    uint64_t tlsHandshakes = 0;
    uint64_t tlsMessages = 0;
    uint64_t tlsFailures[static_cast<unsigned>(TlsFailure::Count)] = {};
    // The RELP families are written only when RELP reception is on.
    bool relp = false;
    uint64_t relpSessions = 0;
    uint64_t relpMessages = 0;
    uint64_t relpAcknowledged = 0;
    uint64_t relpClosed[kRelpCloseReasons] = {};
    // The replay of what earlier runs left in the journal, shown only by a start that had one
    // to replay (replayShown).
    bool replayShown = false;
    uint64_t replayRunning = 0;   // 1 while it goes on, 0 once every line of it is written
    uint64_t replayMessages = 0;  // messages read back from the journal
    uint64_t replayMs = 0;        // how long it took (so far)
    // TCP connections the run before carried across the restart, shown by a start that was
    // handed any (carriedShown).
    bool carriedShown = false;
    uint64_t tcpCarriedAdopted = 0;
    uint64_t tcpCarriedClosed = 0;
    // Reloads of config.xml (SIGHUP), shown once there was one (reloadsShown).
    bool reloadsShown = false;
    uint64_t reloads = 0;        // applied
    uint64_t reloadsFailed = 0;  // refused: the configuration stayed as it was
    // What sender_rate and directory_day_mb limited, shown while a limit is given or once
    // something was limited (limitsShown).
    bool limitsShown = false;
    uint64_t limitedRate = 0;
    uint64_t limitedDay = 0;
    // What sender_rate limited of each sender, by its address text: the rate table's figures,
    // which the dispatcher puts with its senders'.
    std::unordered_map<std::string, uint64_t> rateLimitedBySender;
    // Applied but for a change only a restart puts in force (reported in a line each): not
    // counted in `reloads`.
    uint64_t reloadsRestartNeeded = 0;
    std::vector<SenderFigures> senders;  // in the order they are written
    // Filing by host name, shown once the run filed by it (hostnamesShown).
    bool hostnamesShown = false;
    uint64_t hostnames[kHostnameFigures] = {};
    std::vector<DirectoryFigures> directories;  // in the order they are written

    void addReceiver(const ReceiverCounters& c);
    void addWrites(const WriteCounters& c);
    void addArchives(const ArchiveCounters& c);
    void addStreams(const StreamCounters& c);
};

// The Prometheus text exposition of a snapshot: for each family "# HELP", "# TYPE" and its
// samples, the per-sender families last.
std::string prometheusText(const StatsSnapshot& snapshot, const std::string& version);

// A label value as the text format wants it: backslash, double quote and line feed escaped.
//   a"b\c  ->  a\"b\\c
std::string escapeLabelValue(const std::string& value);

// The statistics file of a run. Each write replaces it whole: the text goes to a temporary
// file beside it (a dot name that a collector's "*.prom" does not match), which is then
// renamed over it, so a reader sees the old file or the new one, never a part. A failure is
// reported once when it begins and once when writing works again. A name that is taken by
// anything but a regular file (a device, a FIFO, a link, a directory) is never written: that
// is reported once in the same way, and the file is written once the name is free again.
class StatsFile {
  public:
    StatsFile(std::string path, Reporter& reporter);
    // True when the file now holds the text.
    bool write(const std::string& text);
    const std::string& path() const { return path_; }
    const std::string& temporaryPath() const { return temporary_; }

  private:
    std::string path_;
    std::string temporary_;
    Reporter& reporter_;
    bool failing_ = false;
    bool refused_ = false;
};

// Why `path` may not be used as the statistics file: it exists as anything but a regular file
// (not followed when it is a link). No error when it is a regular file or is not there.
std::error_code statsFileRefusal(const std::string& path);

// Writes `text` to `temporary`, then renames it to `path`. The temporary is made afresh
// (O_EXCL, after whatever stood at its name is removed), never through a link, and never
// waits (a FIFO planted there is removed, not opened). It is removed when anything fails.
std::error_code replaceFile(const std::string& path, const std::string& temporary,
                            const std::string& text);
