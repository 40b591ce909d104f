/*
 * Turns the server's counters into Prometheus text and writes that text to a statistics file. The
 * add methods sum each component's counter set into one StatsSnapshot. prometheusText then walks
 * tables of families, each naming a StatsSnapshot field through a member pointer, and adds
 * labelled and per-sender samples; optional groups appear only when their flags in the snapshot
 * are set. StatsFile::write puts the text in place through replaceFile, which writes a temporary
 * beside the target and renames it over it. A refusal or failure is reported once when it begins
 * and once when it ends.
 */
#include "core/Statistics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "core/platform.h"

// Adds rather than assigns: the snapshot starts from zero and each receiver's counters are summed
// into it, so one call per receiver gives the server's totals.
void StatsSnapshot::addReceiver(const ReceiverCounters& c) {
    datagramsReceived += c.datagrams.get();
    datagramsEmpty += c.empty.get();
    datagramsTruncated += c.truncated.get();
    memoryPauses += c.memoryPauses.get();
    memoryPauseMs += c.memoryPauseMs.get();
}

// Indexed by TlsFailure value: the i-th label names tlsFailures[i] in the output, so this order
// must follow the enum's order, and TlsFailure::Count fixes the count.
const char* const tlsFailureLabels[static_cast<unsigned>(TlsFailure::Count)] = {
    "protocol",           "no_certificate",    "certificate_unverified", "certificate_expired",
    "peer_not_permitted", "handshake_timeout", "handshake_limit",        "closed"};

// Indexed like relpClosed: label i goes with relpClosed[i]. A reason added to the counters needs
// its label here at the same place.
const char* const relpCloseLabels[kRelpCloseReasons] = {
    "frame_cut",        "txnr",        "txnr_too_long", "command",
    "command_too_long", "data_length", "data_too_long", "no_space",
    "no_trailer",       "not_opened",  "txnr_order",    "too_many_unanswered"};

void StatsSnapshot::addStreams(const StreamCounters& c) {
    tcpConnections += c.connections.get();
    tcpConnectionsRefused += c.refused.get();
    tcpFramesCut += c.framesCut.get();
    tlsConnections += c.tlsConnections.get();
    tlsHandshakes += c.tlsHandshakes.get();
    tlsMessages += c.tlsMessages.get();
    for (unsigned i = 0; i < static_cast<unsigned>(TlsFailure::Count); ++i)
        tlsFailures[i] += c.tlsFailures[i].get();
    tcpCarriedAdopted += c.carriedAdopted.get();
    tcpCarriedClosed += c.carriedClosed.get();
    // Once any stream set has carried connections, the carried family stays shown for this
    // snapshot even when later sets add zero. It is computed from the running totals, so the order
    // of the add calls does not matter.
    carriedShown = carriedShown || tcpCarriedAdopted + tcpCarriedClosed > 0;
    relpSessions += c.relpSessions.get();
    relpMessages += c.relpMessages.get();
    relpAcknowledged += c.relpAcknowledged.get();
    for (unsigned i = 0; i < kRelpCloseReasons; ++i) relpClosed[i] += c.relpClosed[i].get();
}

void StatsSnapshot::addWrites(const WriteCounters& c) {
    linesWritten += c.linesWritten.get();
    bytesWritten += c.bytesWritten.get();
    writeErrors += c.writeErrors.get();
}

void StatsSnapshot::addArchives(const ArchiveCounters& c) {
    filesArchived += c.filesArchived.get();
    archiveErrors += c.archiveErrors.get();
    filesRemoved += c.filesRemoved.get();
}

namespace {

// The families with one sample each. Dashboards and alerts rely on these names: a new figure
// is a new field of StatsSnapshot, a new row here, and the line that fills it.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    // A pointer to a StatsSnapshot member: families() reads snapshot.*value, so one table row
    // names both the figure's text and the field it comes from.
    uint64_t StatsSnapshot::*value;
    bool millis;  // the field holds thousandths: written as seconds with three decimals
};

// Always written, in this order, at the start of every text. The millis rows are memoryPauseMs and
// longestPauseMs, which are shown as seconds.
const Family kFamilies[] = {
    {"brindleaf_datagrams_received_total", "counter", "Datagrams read from the UDP socket.",
     &StatsSnapshot::datagramsReceived, false},
    {"brindleaf_datagrams_empty_total", "counter",
     "Datagrams whose text was empty (no bytes, a NUL first, or a line end alone): nothing "
     "stored.",
     &StatsSnapshot::datagramsEmpty, false},
    {"brindleaf_datagrams_truncated_total", "counter",
     "Datagrams over 1024 bytes: their first 1024 bytes are stored.",
     &StatsSnapshot::datagramsTruncated, false},
    {"brindleaf_socket_drops_total", "counter",
     "Datagrams the kernel dropped on the server's UDP socket because its receive buffer was "
     "full (SO_MEMINFO).",
     &StatsSnapshot::socketDrops, false},
    {"brindleaf_memory_pauses_total", "counter",
     "Times reading stopped because the memory load reached 90 percent (\"dropping messages\").",
     &StatsSnapshot::memoryPauses, false},
    {"brindleaf_memory_pause_seconds_total", "counter",
     "Seconds reading was stopped for the memory load.", &StatsSnapshot::memoryPauseMs, true},
    {"brindleaf_lines_written_total", "counter", "Log lines written to the log files.",
     &StatsSnapshot::linesWritten, false},
    {"brindleaf_bytes_written_total", "counter", "Bytes written to the log files.",
     &StatsSnapshot::bytesWritten, false},
    {"brindleaf_lines_dropped_total", "counter",
     "Unwritten lines dropped, oldest first, past the memory bound (the disk kept refusing "
     "them).",
     &StatsSnapshot::linesDropped, false},
    {"brindleaf_write_errors_total", "counter",
     "Writes to log files that failed; the lines stay in memory and are tried again.",
     &StatsSnapshot::writeErrors, false},
    {"brindleaf_files_archived_total", "counter", "Log files of past days gzipped.",
     &StatsSnapshot::filesArchived, false},
    {"brindleaf_archive_errors_total", "counter",
     "Log files of past days that could not be gzipped (they stay as they are).",
     &StatsSnapshot::archiveErrors, false},
    {"brindleaf_files_removed_total", "counter", "Old log and archive files removed by retention.",
     &StatsSnapshot::filesRemoved, false},
    {"brindleaf_rotators", "gauge", "Log directories in use (one per sender or group).",
     &StatsSnapshot::rotators, false},
    {"brindleaf_buffered_bytes", "gauge", "Bytes of log lines in memory, not yet written.",
     &StatsSnapshot::bufferedBytes, false},
    {"brindleaf_tcp_connections", "gauge", "Syslog connections over TCP open now.",
     &StatsSnapshot::tcpConnections, false},
    {"brindleaf_tcp_connections_refused_total", "counter",
     "TCP connections accepted past tcp_max_connections and closed at once.",
     &StatsSnapshot::tcpConnectionsRefused, false},
    {"brindleaf_tcp_frames_cut_total", "counter",
     "TCP frames longer than 64 KiB: their first 1024 bytes are stored, the rest skipped.",
     &StatsSnapshot::tcpFramesCut, false},
    {"brindleaf_start_time_seconds", "gauge", "Start time of the server, Unix time.",
     &StatsSnapshot::startTime, false},
    {"brindleaf_dispatcher_longest_pause_seconds", "gauge",
     "The longest time since the start that the dispatcher was away from the incoming list "
     "(messages that came meanwhile waited there).",
     &StatsSnapshot::longestPauseMs, true},
};

// Shown only by a start that found a journal of an earlier run to replay.
const Family kReplayFamilies[] = {
    {"brindleaf_journal_replay_running", "gauge",
     "1 while the lines an earlier run left in the journal are replayed into the files, 0 once "
     "they are all there.",
     &StatsSnapshot::replayRunning, false},
    {"brindleaf_journal_replay_messages_total", "counter",
     "Messages read back from the journal an earlier run left.", &StatsSnapshot::replayMessages,
     false},
    {"brindleaf_journal_replay_seconds", "gauge",
     "How long the replay of the earlier run's journal took (so far, while it runs).",
     &StatsSnapshot::replayMs, true},
};

// Shown while TLS is on.
const Family kTlsFamilies[] = {
    {"brindleaf_tls_connections", "gauge",
     "Syslog connections over TLS open now, in their handshake or past it.",
     &StatsSnapshot::tlsConnections, false},
    {"brindleaf_tls_handshakes_total", "counter", "TLS handshakes finished by a permitted client.",
     &StatsSnapshot::tlsHandshakes, false},
    {"brindleaf_tls_messages_total", "counter", "Messages received over TLS.",
     &StatsSnapshot::tlsMessages, false},
};

// Shown while RELP is on.
const Family kRelpFamilies[] = {
    {"brindleaf_relp_sessions", "gauge", "RELP sessions open now (over TLS too).",
     &StatsSnapshot::relpSessions, false},
    {"brindleaf_relp_messages_total", "counter", "Messages received over RELP.",
     &StatsSnapshot::relpMessages, false},
    {"brindleaf_relp_acknowledged_total", "counter",
     "RELP messages answered 200 OK: in the journal (synced with journal_sync_ms), or in their "
     "files.",
     &StatsSnapshot::relpAcknowledged, false},
};

// Shown once config.xml was read again (SIGHUP).
const Family kReloadFamilies[] = {
    {"brindleaf_reloads_total", "counter",
     "Times config.xml was read again (SIGHUP) and its changes applied.", &StatsSnapshot::reloads,
     false},
    {"brindleaf_reloads_failed_total", "counter",
     "Times config.xml was read again and refused (it could not be read, or had a problem): the "
     "configuration stayed as it was.",
     &StatsSnapshot::reloadsFailed, false},
    {"brindleaf_reloads_restart_needed_total", "counter",
     "Times config.xml was read again holding a change only a restart puts in force (each "
     "reported in a line); the rest of it was applied. Not counted in brindleaf_reloads_total.",
     &StatsSnapshot::reloadsRestartNeeded, false},
};

// Writes the two comment lines that come before a family's samples, e.g. "# HELP
// brindleaf_rotators Log directories in use..." followed by "# TYPE brindleaf_rotators gauge".
void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// With millis, thousandths become seconds with three decimals: 1234 gives "1.234", 5 gives "0.005"
// and 60000 gives "60.000". Otherwise the plain integer is written. 32 bytes hold the largest
// uint64_t either way.
void number(std::string& out, uint64_t value, bool millis) {
    char buf[32];
    if (millis) {
        std::snprintf(buf, sizeof buf, "%" PRIu64 ".%03u", value / 1000,
                      static_cast<unsigned>(value % 1000));
    } else {
        std::snprintf(buf, sizeof buf, "%" PRIu64, value);
    }
    out += buf;
}

// Writes the name and one label up to the space before the value, e.g.
// brindleaf_build_info{version="x"}. The value is escaped, so a sender or directory name holding a
// quote cannot end the label early.
void labelled(std::string& out, const char* name, const char* label, const std::string& value) {
    out += name;
    out += '{';
    out += label;
    out += "=\"";
    out += escapeLabelValue(value);
    out += "\"} ";
}

// Each family of the table with its one sample.
template <size_t N>
void families(std::string& out, const StatsSnapshot& snapshot, const Family (&table)[N]) {
    for (const Family& f : table) {
        header(out, f.name, f.type, f.help);
        out += f.name;
        out += ' ';
        number(out, snapshot.*f.value, f.millis);
        out += '\n';
    }
}

// A counter with one sample for each value of its label.
//   brindleaf_limited_total{reason="rate"} 12
//   brindleaf_limited_total{reason="day_limit"} 0
void byLabel(std::string& out, const char* name, const char* help, const char* label,
             const char* const* labels, const uint64_t* values, size_t count) {
    // Writes one HELP/TYPE pair for the whole family, then one sample per label. labels and values
    // are parallel arrays of count entries.
    header(out, name, "counter", help);
    for (size_t i = 0; i < count; ++i) {
        labelled(out, name, label, labels[i]);
        number(out, values[i], false);
        out += '\n';
    }
}

}  // namespace

// A backslash or a double quote gets a backslash before it, and a line feed becomes the two
// characters \n, so a"b\c gives a\"b\\c. Every other byte is copied as it is.
std::string escapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Indices kHostnameTaken and kHostnameCapped get their own names. Every other index is cast to a
// HostOutcome and named by hostOutcomeName, so snapshot.hostnames mixes outcome indices with these
// two.
const char* hostnameFigureName(size_t figure) {
    if (figure == kHostnameTaken) return "taken";
    if (figure == kHostnameCapped) return "capped";
    return hostOutcomeName(static_cast<HostOutcome>(figure));
}

// Builds the whole text in one string. The reserve is an estimate of 4096 bytes plus 160 per
// sender, and the string grows past it when needed. Optional groups appear only when their
// snapshot flag is set, so a family absent from one text may appear in a later one.
std::string prometheusText(const StatsSnapshot& snapshot, const std::string& version) {
    std::string out;
    out.reserve(4096 + snapshot.senders.size() * 160);
    families(out, snapshot, kFamilies);
    if (snapshot.tls) {
        families(out, snapshot, kTlsFamilies);
        byLabel(out, "brindleaf_tls_handshake_failures_total",
                "TLS clients refused (closed, nothing of them stored), by reason.", "reason",
                tlsFailureLabels, snapshot.tlsFailures, static_cast<size_t>(TlsFailure::Count));
    }
    if (snapshot.carriedShown) {
        const char* const outcomes[] = {"adopted", "closed"};
        const uint64_t carried[] = {snapshot.tcpCarriedAdopted, snapshot.tcpCarriedClosed};
        byLabel(out, "brindleaf_tcp_connections_carried_total",
                "TCP connections the run before carried across the restart (under a service "
                "manager), by what this start did with them: read on (adopted), or closed (no "
                "readable record for them, or past tcp_max_connections).",
                "outcome", outcomes, carried, 2);
    }
    if (snapshot.relp) {
        families(out, snapshot, kRelpFamilies);
        byLabel(out, "brindleaf_relp_sessions_closed_total",
                "RELP sessions the server closed for a broken frame or rule (the messages before "
                "it kept), by reason.",
                "reason", relpCloseLabels, snapshot.relpClosed, kRelpCloseReasons);
    }
    if (snapshot.reloadsShown) families(out, snapshot, kReloadFamilies);
    if (snapshot.replayShown) families(out, snapshot, kReplayFamilies);
    // The label names are rebuilt from the figure indices on each call. snapshot.hostnames holds
    // kHostnameFigures values in the same order.
    if (snapshot.hostnamesShown) {
        const char* outcomes[kHostnameFigures];
        for (size_t i = 0; i < kHostnameFigures; ++i) outcomes[i] = hostnameFigureName(i);
        byLabel(out, "brindleaf_hostname_messages_total",
                "Messages filed by host name (directory_by hostname), by what became of their "
                "HOSTNAME field: \"name\" filed under it (or its group); any other outcome went "
                "to the sender address's directory (the reason; \"capped\": past "
                "hostnames_per_address new names of that address in the day).",
                "outcome", outcomes, snapshot.hostnames, kHostnameFigures);
    }
    if (snapshot.limitsShown) {
        const char* const reasons[] = {"rate", "day_limit"};
        const uint64_t limited[] = {snapshot.limitedRate, snapshot.limitedDay};
        byLabel(out, "brindleaf_limited_total",
                "Messages limited: over their sender's rate (reason rate: datagrams dropped, "
                "stream messages read later, nothing of them lost), or past their directory's "
                "day limit (reason day_limit: dropped).",
                "reason", reasons, limited, 2);
    }
    // The value is the constant 1; the version travels in the escaped label.
    header(out, "brindleaf_build_info", "gauge", "The server's version, in the label; always 1.");
    labelled(out, "brindleaf_build_info", "version", version);
    out += "1\n";

    // The HELP and TYPE lines are written even when there are no senders, which leaves a family
    // with no samples. Otherwise there is one sample per entry of snapshot.senders, in the
    // snapshot's order.
    header(out, "brindleaf_sender_datagrams_total", "counter",
           "Messages (datagrams, and frames over TCP) received from each sender address, empty "
           "ones included.");
    for (const SenderFigures& s : snapshot.senders) {
        labelled(out, "brindleaf_sender_datagrams_total", "sender", s.sender);
        number(out, s.datagrams, false);
        out += '\n';
    }
    header(out, "brindleaf_sender_last_seen_seconds", "gauge",
           "When each sender address last sent a datagram, Unix time.");
    for (const SenderFigures& s : snapshot.senders) {
        labelled(out, "brindleaf_sender_last_seen_seconds", "sender", s.sender);
        // A negative lastSeen would wrap to a huge number in the unsigned cast, so it is written
        // as 0.
        number(out, static_cast<uint64_t>(s.lastSeen < 0 ? 0 : s.lastSeen), false);
        out += '\n';
    }
    if (snapshot.hostnamesShown) {
        header(out, "brindleaf_directory_lines_total", "counter",
               "Lines handed to each log directory (filing by host name).");
        for (const DirectoryFigures& d : snapshot.directories) {
            labelled(out, "brindleaf_directory_lines_total", "directory", d.directory);
            number(out, d.lines, false);
            out += '\n';
        }
    }
    // Each sample here has two labels, sender and reason, written inline because labelled() takes
    // only one. A reason that is zero for a sender gets no line.
    if (snapshot.limitsShown) {
        header(out, "brindleaf_sender_limited_total", "counter",
               "Messages of each sender limited, by reason (as brindleaf_limited_total); a "
               "sender nothing was limited of has none.");
        for (const SenderFigures& s : snapshot.senders) {
            const std::pair<const char*, uint64_t> reasons[] = {{"rate", s.limitedRate},
                                                                {"day_limit", s.limitedDay}};
            for (const auto& reason : reasons) {
                if (reason.second == 0) continue;
                out += "brindleaf_sender_limited_total{sender=\"";
                out += escapeLabelValue(s.sender);
                out += "\",reason=\"";
                out += reason.first;
                out += "\"} ";
                number(out, reason.second, false);
                out += '\n';
            }
        }
    }
    return out;
}

// lstat does not follow links, so a symbolic link at the path counts as not regular and is
// refused. A path that cannot be examined, e.g. one that is absent (ENOENT), gives no error, and
// replaceFile then creates the file.
std::error_code statsFileRefusal(const std::string& path) {
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0 || S_ISREG(sb.st_mode)) return {};
    return platform::notRegularFile();
}

// Writes the text to a fresh temporary and renames it over path, so a reader of path finds either
// the old text or the whole of the new. Any failure returns the errno as an error_code and removes
// the temporary.
std::error_code replaceFile(const std::string& path, const std::string& temporary,
                            const std::string& text) {
    // Whatever stands at the temporary's name (a crash's leftover, or a link or a FIFO that
    // someone who may write in the directory planted) is removed, not opened: the new one is
    // made afresh, so a link never leads the write elsewhere and a FIFO never holds it up.
    //   .brindleaf.prom.tmp -> /etc/shadow   is unlinked; /etc/shadow is left as it is
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return platform::errnoCode(errno);
    // O_EXCL makes the open fail rather than reuse anything that appeared at the name after the
    // unlink.
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return platform::errnoCode(errno);
    std::error_code error;
    size_t done = 0;
    // Loops until everything is written or an error is set. EINTR is retried, a short write
    // continues from done, and a zero-byte write counts as EIO so the loop cannot spin.
    while (done < text.size() && !error) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            error = platform::errnoCode(errno);
        } else if (n == 0) {
            error = platform::errnoCode(EIO);
        }
    }
    // close can report a write error the kernel deferred. It counts only when nothing failed
    // before, so the first error is the one returned.
    if (::close(fd) != 0 && !error) error = platform::errnoCode(errno);
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = platform::errnoCode(errno);
    // On failure the temporary is removed, and path keeps its earlier contents.
    if (error) ::unlink(temporary.c_str());
    return error;
}

namespace {
// dir/name -> dir/.name.tmp; name -> .name.tmp
std::string temporaryBeside(const std::string& path) {
    // Uses the last slash, so only the final name gets the dot: /var/lib/brindleaf/stats.prom
    // gives /var/lib/brindleaf/.stats.prom.tmp. The temporary sits in the target's directory, so
    // the rename stays within that directory.
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, base) + "." + path.substr(base) + ".tmp";
}
}  // namespace

// temporary_ is derived from path_, the member, rather than from the parameter it was moved from.
StatsFile::StatsFile(std::string path, Reporter& reporter)
    : path_(std::move(path)), temporary_(temporaryBeside(path_)), reporter_(reporter) {}

// Returns whether the text reached the file. Two flags limit the operator's lines to one when a
// trouble begins and one when it ends: refused_ for a path that is not a regular file, failing_
// for a failed write. Repeated failures write no further line.
bool StatsFile::write(const std::string& text) {
    // The rename would put a regular file in the place of a device or a FIFO (stats_file set
    // to /dev/null by a slip): whatever is there and is no regular file is left alone.
    std::error_code error = statsFileRefusal(path_);
    if (error) {
        if (!refused_) {
            reporter_.problem("the statistics file " + path_ + " is " + error.message() +
                              ": nothing is written there");
            refused_ = true;
        }
        return false;
    }
    // Leaving the refused state also clears failing_, so the one "again" line covers both, and a
    // write failure from before the refusal is not announced as ended a second time.
    if (refused_) {
        reporter_.problem("writing the statistics file " + path_ + " again");
        refused_ = false;
        failing_ = false;
    }
    if ((error = replaceFile(path_, temporary_, text))) {
        if (!failing_) {
            reporter_.problem("cannot write the statistics file " + path_ + ": " + error.message());
            failing_ = true;
        }
        return false;
    }
    if (failing_) {
        reporter_.problem("writing the statistics file " + path_ + " again");
        failing_ = false;
    }
    return true;
}
