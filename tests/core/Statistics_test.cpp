/*
 * Tests three things: the Prometheus text built from a StatsSnapshot, the way counter groups add
 * into a snapshot, and the StatsFile that publishes that text on disk. The text tests parse the
 * output back line by line and check the order of its families, which families are present for
 * each feature flag, the number formatting and the label escaping. Optional families are checked
 * against the scalar ones, build_info and the per-sender families. The StatsFile tests use a
 * fixture that captures the Reporter's standard error. They check that each write replaces the
 * file whole, that failures and recoveries are reported once each, and that nothing planted at
 * either name is followed.
 */
#include "core/Statistics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

// The names dashboards and alerts rely on, in the order they are written.
const std::vector<std::string> kScalarFamilies = {
    "brindleaf_datagrams_received_total",
    "brindleaf_datagrams_empty_total",
    "brindleaf_datagrams_truncated_total",
    "brindleaf_socket_drops_total",
    "brindleaf_memory_pauses_total",
    "brindleaf_memory_pause_seconds_total",
    "brindleaf_lines_written_total",
    "brindleaf_bytes_written_total",
    "brindleaf_lines_dropped_total",
    "brindleaf_write_errors_total",
    "brindleaf_files_archived_total",
    "brindleaf_archive_errors_total",
    "brindleaf_files_removed_total",
    "brindleaf_rotators",
    "brindleaf_buffered_bytes",
    "brindleaf_tcp_connections",
    "brindleaf_tcp_connections_refused_total",
    "brindleaf_tcp_frames_cut_total",
    "brindleaf_start_time_seconds",
    "brindleaf_dispatcher_longest_pause_seconds",
};

// Gives each of the twenty scalar fields a different value, 1 to 20, in the same order as
// kScalarFamilies. A sample's value then shows which field fed it: tcpFramesCut, the 18th, prints
// 18, and longestPauseMs, the 20th, prints as 0.020 seconds.
StatsSnapshot distinctFigures() {
    StatsSnapshot s;
    uint64_t v = 1;
    // The braced list is a std::initializer_list of pointers. The loop writes through each
    // pointer, so the snapshot itself is filled and not a copy.
    for (uint64_t* f :
         {&s.datagramsReceived,     &s.datagramsEmpty, &s.datagramsTruncated, &s.socketDrops,
          &s.memoryPauses,          &s.memoryPauseMs,  &s.linesWritten,       &s.bytesWritten,
          &s.linesDropped,          &s.writeErrors,    &s.filesArchived,      &s.archiveErrors,
          &s.filesRemoved,          &s.rotators,       &s.bufferedBytes,      &s.tcpConnections,
          &s.tcpConnectionsRefused, &s.tcpFramesCut,   &s.startTime,          &s.longestPauseMs})
        *f = v++;
    return s;
}

// The text format as a scraper reads it: each family's HELP, then TYPE, then its samples and
// nothing else in between; every line ends in LF; a counter's name ends in _total.
TEST(PrometheusText, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
    StatsSnapshot s = distinctFigures();
    // 12345 ms must print as seconds with exactly three decimals, 12.345, and not as a rounded
    // float.
    s.memoryPauseMs = 12345;
    // The largest uint64_t checks that a counter keeps all twenty digits, with no conversion
    // through a double that would round it.
    s.datagramsReceived = 18446744073709551615ull;
    // The second sender has a zero count, and the test expects its datagrams sample all the same.
    s.senders = {{"10.0.0.7", 3, 1700000000}, {"10.0.0.10", 0, 1700000001}};
    const std::string text = prometheusText(s, "1.06");
    ASSERT_FALSE(text.empty());
    // Getline below drops each LF, so this check is what proves that the last line ends in one
    // too.
    ASSERT_EQ(text.back(), '\n');

    // HELP must carry some text after the family name, so a HELP line with an empty description
    // does not match.
    static const std::regex help(R"(# HELP ([a-z_]+) \S.*)");
    static const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge))");
    // A sample has a name, at most one label whose value holds no raw quote, backslash or LF, and
    // then either an integer or a number with exactly three decimals.
    static const std::regex sample(R"(([a-z_]+)(\{[a-z]+="[^"\\\n]*"\})? (\d+(\.\d{3})?))");
    std::istringstream in(text);
    std::vector<std::string> families;
    std::vector<std::string> samples;
    std::string current, currentType;
    // Each HELP line sets the current family, and the next line must be its TYPE. Any other line
    // must be a sample of the current family, so a sample placed before its HELP, or between
    // families, fails.
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            current = m[1];
            families.push_back(current);
            // Reading the TYPE line straight after HELP is what enforces "HELP then TYPE" with
            // nothing between them.
            ASSERT_TRUE(std::getline(in, line));
            ASSERT_TRUE(std::regex_match(line, m, type)) << line;
            EXPECT_EQ(m[1], current);
            currentType = m[2];
            // A family is a counter exactly when its name ends in _total. The size check keeps a
            // bare "_total" from counting as a counter.
            EXPECT_EQ(currentType == "counter",
                      current.size() > 6 && current.compare(current.size() - 6, 6, "_total") == 0)
                << current;
        } else {
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            EXPECT_EQ(m[1], current) << line;
            samples.push_back(line);
        }
    }
    // With no optional feature on, the families are the scalar ones, then build_info, then the two
    // per-sender families, last.
    std::vector<std::string> expected = kScalarFamilies;
    expected.insert(expected.end(), {"brindleaf_build_info", "brindleaf_sender_datagrams_total",
                                     "brindleaf_sender_last_seen_seconds"});
    EXPECT_EQ(families, expected);

    const std::set<std::string> got(samples.begin(), samples.end());
    for (const char* line : {
             "brindleaf_datagrams_received_total 18446744073709551615",
             "brindleaf_memory_pause_seconds_total 12.345",
             "brindleaf_tcp_frames_cut_total 18",
             "brindleaf_start_time_seconds 19",
             "brindleaf_dispatcher_longest_pause_seconds 0.020",
             "brindleaf_build_info{version=\"1.06\"} 1",
             "brindleaf_sender_datagrams_total{sender=\"10.0.0.7\"} 3",
             "brindleaf_sender_datagrams_total{sender=\"10.0.0.10\"} 0",
             "brindleaf_sender_last_seen_seconds{sender=\"10.0.0.7\"} 1700000000",
             "brindleaf_sender_last_seen_seconds{sender=\"10.0.0.10\"} 1700000001",
         })
        EXPECT_EQ(got.count(line), 1u) << line;
    // Twenty scalar samples, one build_info, and two per sender: with the two senders here, 25
    // lines in all.
    EXPECT_EQ(samples.size(), kScalarFamilies.size() + 1 + 2 * s.senders.size());
}

// The TLS families come only with TLS on, after the others and before build_info: every
// reason of a refusal has its sample, zero or not, so a rule over them never sees a series
// appear out of nothing.
TEST(PrometheusText, TlsFamiliesOnlyWithTlsOn) {
    StatsSnapshot s = distinctFigures();
    // Without s.tls, no family or label anywhere in the text holds "tls".
    EXPECT_EQ(prometheusText(s, "1.06").find("tls"), std::string::npos);
    s.tls = true;
    s.tlsConnections = 3;
    s.tlsHandshakes = 40;
    s.tlsMessages = 5000;
    // Only one reason is nonzero, yet the expected text below lists all eight reasons in a fixed
    // order, each with its own sample.
    s.tlsFailures[static_cast<unsigned>(TlsFailure::PeerNotPermitted)] = 7;
    const std::string text = prometheusText(s, "1.06");
    const size_t first = text.find("# HELP brindleaf_tls_connections ");
    ASSERT_NE(first, std::string::npos);
    // The TLS families come after the last scalar sample, and before build_info.
    EXPECT_GT(first, text.find("brindleaf_dispatcher_longest_pause_seconds 0.020\n"));
    EXPECT_LT(first, text.find("# HELP brindleaf_build_info"));
    for (const char* line :
         {"\nbrindleaf_tls_connections 3\n", "\nbrindleaf_tls_handshakes_total 40\n",
          "\nbrindleaf_tls_messages_total 5000\n",
          "\n# TYPE brindleaf_tls_handshake_failures_total counter\n"
          "brindleaf_tls_handshake_failures_total{reason=\"protocol\"} 0\n"
          "brindleaf_tls_handshake_failures_total{reason=\"no_certificate\"} 0\n"
          "brindleaf_tls_handshake_failures_total{reason=\"certificate_unverified\"} 0\n"
          "brindleaf_tls_handshake_failures_total{reason=\"certificate_expired\"} 0\n"
          "brindleaf_tls_handshake_failures_total{reason=\"peer_not_permitted\"} 7\n"
          "brindleaf_tls_handshake_failures_total{reason=\"handshake_timeout\"} 0\n"
          "brindleaf_tls_handshake_failures_total{reason=\"handshake_limit\"} 0\n"
          "brindleaf_tls_handshake_failures_total{reason=\"closed\"} 0\n# HELP "
          "brindleaf_build_info"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Gathered from the receiver's counts.
    StreamCounters c;
    // Counters are added to through add(); addStreams copies their sums into a fresh snapshot.
    c.tlsMessages.add(2);
    c.tlsFailures[static_cast<unsigned>(TlsFailure::Closed)].add();
    StatsSnapshot gathered;
    gathered.addStreams(c);
    EXPECT_EQ(gathered.tlsMessages, 2u);
    EXPECT_EQ(gathered.tlsFailures[static_cast<unsigned>(TlsFailure::Closed)], 1u);
}

// Filing by host name: its families come only once the run filed so, every outcome with its
// sample, before build_info; the directories' lines after the senders' families, last.
TEST(PrometheusText, HostNameFamiliesOnlyOnceFilingByHostName) {
    StatsSnapshot s = distinctFigures();
    s.directories = {{"gw1", 4}};
    const std::string without = prometheusText(s, "1.06");
    // Even with a directory's count present, nothing about host names or directories is written
    // until hostnamesShown is set.
    EXPECT_EQ(without.find("hostname"), std::string::npos);
    EXPECT_EQ(without.find("directory"), std::string::npos);
    s.hostnamesShown = true;
    s.hostnames[static_cast<size_t>(HostOutcome::kName)] = 90;
    s.hostnames[static_cast<size_t>(HostOutcome::kTraversal)] = 2;
    // kHostnameCapped indexes past the HostOutcome values. Its sample, "capped", comes last, after
    // "taken".
    s.hostnames[kHostnameCapped] = 4000;
    // A directory name holding a quote must come out escaped in its label. It is checked in the
    // last lines of the text.
    s.directories = {{"gw1", 4}, {"odd\"dir", 1}};
    const std::string text = prometheusText(s, "1.06");
    std::string outcomes = "# TYPE brindleaf_hostname_messages_total counter\n";
    for (const char* o :
         {"name", "no_header", "nil", "absent", "empty", "traversal", "separator", "control",
          "non_ascii", "bad_start", "too_long", "bad_byte", "zone", "taken", "capped"}) {
        const std::string label = o;
        outcomes += "brindleaf_hostname_messages_total{outcome=\"" + label + "\"} " +
                    (label == "name"        ? "90"
                     : label == "traversal" ? "2"
                     : label == "capped"    ? "4000"
                                            : "0") +
                    "\n";
    }
    // The outcome family is followed directly by build_info's HELP, so it is the last family
    // before build_info.
    outcomes += "# HELP brindleaf_build_info ";
    EXPECT_NE(text.find(outcomes), std::string::npos) << text;
    EXPECT_GT(text.find("# HELP brindleaf_hostname_messages_total"),
              text.find("brindleaf_dispatcher_longest_pause_seconds 0.020\n"));
    const std::string directories =
        "# TYPE brindleaf_directory_lines_total counter\n"
        "brindleaf_directory_lines_total{directory=\"gw1\"} 4\n"
        "brindleaf_directory_lines_total{directory=\"odd\\\"dir\"} 1\n";
    ASSERT_GE(text.size(), directories.size());
    // The directories' family closes the text, after the senders' families. The expected tail
    // compared here is the whole of that family.
    EXPECT_EQ(text.substr(text.size() - directories.size()), directories);
    EXPECT_LT(text.find("# HELP brindleaf_sender_last_seen_seconds"),
              text.find("# HELP brindleaf_directory_lines_total"));
}

// The carried connections' family comes only from a start that was handed some (under a
// service manager, after a restart), both outcomes always, between TLS's and the reloads'.
TEST(PrometheusText, CarriedConnectionsOnlyFromAStartThatWasHandedSome) {
    StreamCounters c;
    StatsSnapshot none = distinctFigures();
    none.addStreams(c);
    // With every stream count at zero, the carried family is left out, even though addStreams ran.
    EXPECT_EQ(prometheusText(none, "1.06").find("carried"), std::string::npos);
    // One closed carried connection is enough to bring in the family, and the adopted outcome
    // appears with it at 0.
    c.carriedClosed.add();
    StatsSnapshot s = distinctFigures();
    s.addStreams(c);
    // reloadsShown is set so that the reloads family exists, which lets the test check that
    // carried comes before it.
    s.reloadsShown = true;
    const std::string text = prometheusText(s, "1.06");
    const size_t family = text.find(
        "# TYPE brindleaf_tcp_connections_carried_total counter\n"
        "brindleaf_tcp_connections_carried_total{outcome=\"adopted\"} 0\n"
        "brindleaf_tcp_connections_carried_total{outcome=\"closed\"} 1\n");
    ASSERT_NE(family, std::string::npos) << text;
    EXPECT_GT(family, text.find("brindleaf_dispatcher_longest_pause_seconds"));
    EXPECT_LT(family, text.find("# HELP brindleaf_reloads_total"));
}

TEST(PrometheusText, SecondsKeepTheirThousandthsAndNoSenderGivesEmptyFamilies) {
    StatsSnapshot s;
    s.memoryPauseMs = 7;
    const std::string text = prometheusText(s, "1.06");
    // 7 ms prints with its leading zeros, 0.007. A seconds figure keeps exactly three decimals.
    EXPECT_NE(text.find("\nbrindleaf_memory_pause_seconds_total 0.007\n"), std::string::npos);
    // With no sender, each per-sender family still has its HELP and TYPE but no samples, so the
    // next HELP follows TYPE directly.
    EXPECT_NE(text.find("# TYPE brindleaf_sender_datagrams_total counter\n# HELP "
                        "brindleaf_sender_last_seen_seconds "),
              std::string::npos);
    EXPECT_EQ(text.find("{sender="), std::string::npos);
}

// What the limits limited: the two reasons in one family after the others (before
// build_info), and each sender's nonzero ones last; none of it without a limit.
TEST(PrometheusText, LimitedFamiliesOnlyWithALimit) {
    StatsSnapshot s;
    // Each entry is sender, datagrams, last seen, rate-limited and day-limited. The first sender's
    // zero day count is expected to produce no sample.
    s.senders = {{"10.0.0.7", 9, 1700000000, 5, 0}, {"other", 20, 1700000002, 1, 7}};
    s.limitedRate = 6;
    s.limitedDay = 7;
    // The counts alone do not bring in the limited families; only limitsShown does.
    EXPECT_EQ(prometheusText(s, "1.06").find("limited"), std::string::npos);
    s.limitsShown = true;
    const std::string text = prometheusText(s, "1.06");
    EXPECT_NE(text.find("# TYPE brindleaf_limited_total counter\n"
                        "brindleaf_limited_total{reason=\"rate\"} 6\n"
                        "brindleaf_limited_total{reason=\"day_limit\"} 7\n"
                        "# HELP brindleaf_build_info "),
              std::string::npos)
        << text;
    // The per-sender limited lines come last, sender by sender in the list's order, rate before
    // day_limit, and only where the count is nonzero.
    const std::string tail =
        "# TYPE brindleaf_sender_limited_total counter\n"
        "brindleaf_sender_limited_total{sender=\"10.0.0.7\",reason=\"rate\"} 5\n"
        "brindleaf_sender_limited_total{sender=\"other\",reason=\"rate\"} 1\n"
        "brindleaf_sender_limited_total{sender=\"other\",reason=\"day_limit\"} "
        "7\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(PrometheusText, LabelValuesEscapeBackslashQuoteAndLineFeed) {
    EXPECT_EQ(escapeLabelValue("10.0.0.7"), "10.0.0.7");
    // A backslash, a quote and an LF are each written as a backslash followed by the character,
    // with LF written as n. Other bytes pass unchanged.
    EXPECT_EQ(escapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    StatsSnapshot s;
    s.senders = {{"odd\"name\n", 1, 2}};
    // The version string is a label value too, so its backslash is doubled as well.
    const std::string text = prometheusText(s, "x\\y");
    EXPECT_NE(text.find("brindleaf_build_info{version=\"x\\\\y\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("brindleaf_sender_datagrams_total{sender=\"odd\\\"name\\n\"} 1\n"),
              std::string::npos);
}

// Each add call sums into the snapshot rather than replacing it, so adding the same receiver twice
// doubles every receiver figure.
TEST(Counters, SnapshotsAddWhatEachGroupCounted) {
    ReceiverCounters r;
    WriteCounters w;
    ArchiveCounters a;
    r.datagrams.add(5);
    r.empty.add();
    r.truncated.add(2);
    r.memoryPauses.add();
    r.memoryPauseMs.add(1500);
    w.linesWritten.add(4);
    w.bytesWritten.add(400);
    w.writeErrors.add();
    a.filesArchived.add(3);
    a.archiveErrors.add();
    StatsSnapshot s;
    s.addReceiver(r);
    s.addWrites(w);
    s.addArchives(a);
    s.addReceiver(r);  // two receivers (UDP and another) add up
    EXPECT_EQ(s.datagramsReceived, 10u);
    EXPECT_EQ(s.datagramsEmpty, 2u);
    EXPECT_EQ(s.datagramsTruncated, 4u);
    EXPECT_EQ(s.memoryPauses, 2u);
    EXPECT_EQ(s.memoryPauseMs, 3000u);
    EXPECT_EQ(s.linesWritten, 4u);
    EXPECT_EQ(s.bytesWritten, 400u);
    EXPECT_EQ(s.writeErrors, 1u);
    EXPECT_EQ(s.filesArchived, 3u);
    EXPECT_EQ(s.archiveErrors, 1u);
    // No archive counter set a removal here, so filesRemoved stays at its starting 0.
    EXPECT_EQ(s.filesRemoved, 0u);
}

// Standard error goes to a temporary file, so each test can read what the Reporter wrote there.
class StatsFileTest : public testutil::TempDirTest {
  protected:
    std::string errors() {
        // The FILE is flushed first so its buffered lines reach the file. The file is then read
        // through its /proc descriptor path, which does not move the stream's position.
        std::fflush(err);
        return testutil::readFile("/proc/self/fd/" + std::to_string(fileno(err)));
    }
    std::FILE* err = std::tmpfile();
    // Standard error is wired to err, and err is initialised first because it is declared first.
    Reporter reporter{stdout, err};
    ~StatsFileTest() override { std::fclose(err); }
};

// A collector reading "*.prom" finds the old text or the new one, never a part of either,
// and never the temporary file.
TEST_F(StatsFileTest, EachWriteReplacesTheFileWholeThroughADotTemporary) {
    StatsFile file(dir.file("brindleaf.prom"), reporter);
    // The temporary sits beside the file, in the same directory, named with a leading dot and a
    // ".tmp" suffix. This holds for a bare name too.
    EXPECT_EQ(file.temporaryPath(), dir.file(".brindleaf.prom.tmp"));
    EXPECT_EQ(StatsFile("plain.prom", reporter).temporaryPath(), ".plain.prom.tmp");
    ASSERT_TRUE(file.write(std::string(100000, 'a') + "\n"));
    struct stat before {};
    ASSERT_EQ(stat(file.path().c_str(), &before), 0);
    ASSERT_TRUE(file.write("short\n"));
    struct stat after {};
    ASSERT_EQ(stat(file.path().c_str(), &after), 0);
    // A new inode after the second write shows the file was renamed into place and not rewritten,
    // so a reader sees either the whole old text or the whole new one.
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not replaced";
    EXPECT_EQ(testutil::readFile(file.path()), "short\n");
    EXPECT_EQ(testutil::listNames(dir.path()), std::vector<std::string>{"brindleaf.prom"});
    // umask can only be read by setting it, so it is set to 0 and at once put back. The file's
    // mode is then 0644 less that mask.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(after.st_mode & 0777, 0644u & ~mask) << "readable by a collector of another user";
    EXPECT_EQ(errors(), "");
}

// A directory that is missing (or refuses the file): said once, not at every interval, and
// said again when writing works once more.
TEST_F(StatsFileTest, AFailureIsReportedOnceAndTheRecoveryOnce) {
    const std::string where = dir.file("later");
    StatsFile file(where + "/brindleaf.prom", reporter);
    // Both failing writes return false, but the expected errors below hold only one "cannot write"
    // line between them.
    EXPECT_FALSE(file.write("one\n"));
    EXPECT_FALSE(file.write("two\n"));
    ASSERT_EQ(mkdir(where.c_str(), 0700), 0);
    // The first write to succeed after a failure reports the recovery, once. The write after it
    // reports nothing.
    EXPECT_TRUE(file.write("three\n"));
    EXPECT_TRUE(file.write("four\n"));
    EXPECT_EQ(testutil::readFile(file.path()), "four\n");
    EXPECT_EQ(errors(), "brindleaf: cannot write the statistics file " + file.path() +
                            ": No such file or directory\n"
                            "brindleaf: writing the statistics file " +
                            file.path() + " again\n");
    // Only the statistics file is left in the directory, with no temporary and nothing from the
    // failed writes.
    EXPECT_EQ(testutil::listNames(where), std::vector<std::string>{"brindleaf.prom"});
}

// What someone who may write beside the file can plant at the temporary's name: the write
// neither follows it nor waits for it, and the file is written all the same.
TEST_F(StatsFileTest, WhatIsPlantedAtTheTemporarysNameIsRemovedNotOpened) {
    const std::string secret = dir.file("secret");
    testutil::writeFile(secret, "root's own bytes\n");
    const struct {
        const char* what;
        // Each row plants something at the temporary's path before the write. Every row expects
        // the write to succeed all the same.
        std::function<void(const std::string& temporary)> plant;
    } rows[] = {
        {"a link to another file",
         [&](const std::string& t) { ASSERT_EQ(symlink(secret.c_str(), t.c_str()), 0); }},
        {"a link to a file not there yet",
         [&](const std::string& t) { ASSERT_EQ(symlink(dir.file("made").c_str(), t.c_str()), 0); }},
        {"a FIFO nobody reads",
         [](const std::string& t) { ASSERT_EQ(mkfifo(t.c_str(), 0600), 0); }},
        {"a stale temporary", [](const std::string& t) { testutil::writeFile(t, "stale"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        StatsFile file(dir.file("brindleaf.prom"), reporter);
        // The file object is made fresh for each row, so the plant goes in after construction and
        // before the write.
        r.plant(file.temporaryPath());
        EXPECT_TRUE(file.write("figures\n"));
        EXPECT_EQ(testutil::readFile(file.path()), "figures\n");
        // Whatever was planted is gone after the write, and no temporary is left behind.
        EXPECT_FALSE(testutil::fileExists(file.temporaryPath()));
        EXPECT_EQ(testutil::readFile(secret), "root's own bytes\n");
        // The dangling link's target must not come into being. That would show the write had
        // followed the link.
        EXPECT_FALSE(testutil::fileExists(dir.file("made")));
    }
    EXPECT_EQ(errors(), "");
}

// A name that is taken by anything but a regular file is not written (a rename would put a
// regular file in the place of /dev/null): said once, and said again once it is free.
TEST_F(StatsFileTest, ANameTakenByAnythingButARegularFileIsLeftAlone) {
    // This is the target of the link row. It must keep its bytes.
    const std::string secret = dir.file("secret");
    testutil::writeFile(secret, "root's own bytes\n");
    const struct {
        const char* what;
        std::function<void(const std::string& path)> plant;
    } rows[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a link", [&](const std::string& p) { ASSERT_EQ(symlink(secret.c_str(), p.c_str()), 0); }},
        {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = dir.file("brindleaf.prom");
        // The fixture's error file collects across rows, so only the text added after this point
        // is compared.
        const size_t before = errors().size();
        StatsFile file(path, reporter);
        r.plant(path);
        // statsFileRefusal looks at what stands at the path and gives the reason the file would be
        // refused.
        EXPECT_EQ(statsFileRefusal(path).message(), "not a regular file");
        EXPECT_FALSE(file.write("one\n"));
        EXPECT_FALSE(file.write("two\n"));
        // A refused name is not written at all, and not even a temporary is created beside it.
        EXPECT_FALSE(testutil::fileExists(file.temporaryPath()));
        EXPECT_EQ(testutil::readFile(secret), "root's own bytes\n");
        testutil::removeTree(path);
        // Once the name is free again, the next write succeeds and reports the recovery.
        EXPECT_TRUE(file.write("three\n"));
        EXPECT_EQ(testutil::readFile(path), "three\n");
        EXPECT_EQ(errors().substr(before), "brindleaf: the statistics file " + path +
                                               " is not a regular file: nothing is written there\n"
                                               "brindleaf: writing the statistics file " +
                                               path + " again\n");
        testutil::removeTree(path);
    }
    // A name where nothing exists is no refusal: the result converts to false.
    EXPECT_FALSE(statsFileRefusal(dir.file("absent")));
}

// The RELP families stand after the TLS ones, only with RELP on; without it the text is as
// it was.
TEST(PrometheusText, RelpFamiliesOnlyWithRelpOn) {
    StatsSnapshot s = distinctFigures();
    const std::string before = prometheusText(s, "1.06");
    // Without s.relp, the text holds nothing about RELP.
    EXPECT_EQ(before.find("relp"), std::string::npos);
    s.relp = true;
    s.relpSessions = 2;
    s.relpMessages = 900;
    s.relpAcknowledged = 899;
    // The expected lines below show index 0 printed as reason frame_cut and index 10 as
    // txnr_order. The reason after index 10 is the last one before build_info.
    s.relpClosed[0] = 1;
    s.relpClosed[10] = 3;
    const std::string text = prometheusText(s, "1.06");
    for (const char* line :
         {"\nbrindleaf_relp_sessions 2\n", "\nbrindleaf_relp_messages_total 900\n",
          "\nbrindleaf_relp_acknowledged_total 899\n",
          "\n# TYPE brindleaf_relp_sessions_closed_total counter\n"
          "brindleaf_relp_sessions_closed_total{reason=\"frame_cut\"} 1\n",
          "brindleaf_relp_sessions_closed_total{reason=\"txnr_order\"} 3\n"
          "brindleaf_relp_sessions_closed_total{reason=\"too_many_unanswered\"} 0\n# HELP "
          "brindleaf_build_info"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    StreamCounters c;
    c.relpAcknowledged.add(5);
    // A stream counter's relpClosed entry carries through addStreams into the same index of the
    // snapshot.
    c.relpClosed[4].add();
    StatsSnapshot gathered;
    gathered.addStreams(c);
    EXPECT_EQ(gathered.relpAcknowledged, 5u);
    EXPECT_EQ(gathered.relpClosed[4], 1u);
}

// The families of this round's features, each only with its own: RELP's after the stream
// families, then those of filing by host name, then the limits', before build_info; per
// directory and per sender limited after the senders'. Without any, the file is as before.
TEST(PrometheusText, EachFeaturesFamiliesComeOnlyWithItAndInTheirPlace) {
    const std::vector<std::string> relp = {
        "brindleaf_relp_sessions", "brindleaf_relp_messages_total",
        "brindleaf_relp_acknowledged_total", "brindleaf_relp_sessions_closed_total"};
    const std::vector<std::string> senders = {"brindleaf_build_info",
                                              "brindleaf_sender_datagrams_total",
                                              "brindleaf_sender_last_seen_seconds"};
    // The three bits of on choose RELP, host names and limits, so all eight combinations are
    // tried.
    for (int on = 0; on < 8; ++on) {
        const bool withRelp = on & 1, withHostnames = on & 2, withLimits = on & 4;
        SCOPED_TRACE(std::to_string(withRelp) + std::to_string(withHostnames) +
                     std::to_string(withLimits));
        StatsSnapshot s = distinctFigures();
        s.senders = {{"10.0.0.7", 9, 1700000000, 5, 0}};
        s.directories = {{"gw1", 4}};
        s.relp = withRelp;
        s.hostnamesShown = withHostnames;
        s.limitsShown = withLimits;
        // The expected order is built up: scalars, then RELP, then host-name outcomes, then
        // limited, then build_info and the senders. After those come directories and then
        // per-sender limited.
        std::vector<std::string> expected = kScalarFamilies;
        if (withRelp) expected.insert(expected.end(), relp.begin(), relp.end());
        if (withHostnames) expected.push_back("brindleaf_hostname_messages_total");
        if (withLimits) expected.push_back("brindleaf_limited_total");
        expected.insert(expected.end(), senders.begin(), senders.end());
        if (withHostnames) expected.push_back("brindleaf_directory_lines_total");
        if (withLimits) expected.push_back("brindleaf_sender_limited_total");
        const std::string text = prometheusText(s, "1.06");
        std::vector<std::string> families;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Only HELP lines are collected. The family name is the word after "# HELP ", up to
            // the next space.
            if (line.compare(0, 7, "# HELP ") == 0)
                families.push_back(line.substr(7, line.find(' ', 7) - 7));
        }
        EXPECT_EQ(families, expected);
    }
}

}  // namespace
