// The journal's writer against its syncer, in process: segments the files have caught up
// with leave the journal only behind a horizon the disk holds when syncing is on, and the
// syncer takes every segment it was handed along without holding up the writer. Run under
// ThreadSanitizer too (the writer and the syncer share the segment's descriptor).
#include "journal/Journal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/Crc32c.h"
#include "kit/files.h"
#include "kit/fixtures.h"

namespace {

constexpr uint64_t kSegmentBytes = 32u << 20;

size_t segmentFiles(const std::string& directory) {
    size_t n = 0;
    for (const std::string& name : testutil::listNames(directory)) {
        uint64_t generation = 0, seq = 0;
        n += journal::parseSegmentName(name, generation, seq);
    }
    return n;
}

class JournalTest : public testutil::TempDirTest {};

// Five segments' worth of batches, the horizon moved past each as it is written (the files
// caught up at once). Without syncing, segments behind the horizon go at once; synced, only
// behind a horizon whose slots the disk holds, so with an interval that never comes within
// the test, every segment stays.
TEST_F(JournalTest, SegmentsLeaveOnlyBehindAHorizonTheDiskHolds) {
    const struct {
        const char* name;
        unsigned syncMs;
        size_t most, least;  // segment files at the end
    } cases[] = {
        {"not synced", 0, 2, 1},
        {"synced every millisecond", 1, 6, 1},
        {"synced once an hour", 3600000, 6, 6},
    };
    const std::string text(1000, 't');
    struct in_addr a {};
    inet_pton(AF_INET, "10.0.0.7", &a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::to_string(c.syncMs));
        ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
        JournalSettings settings;
        settings.cutSize = 1 << 20;
        settings.syncMs = c.syncMs;
        std::error_code error;
        std::unique_ptr<Journal> journal =
            Journal::start(out, settings, Reporter::standard(), error);
        ASSERT_TRUE(journal) << error.message();
        uint64_t written = 0;
        while (written < 5 * kSegmentBytes + kSegmentBytes / 2) {
            MessageBatch batch;
            for (int i = 0; i < 64; ++i) batch.add(a.s_addr, text.data(), text.size());
            journal->write(batch);
            journal->setHorizon(journal->nextId());
            written += 64 * (text.size() + sizeof(MessageBatch::Item));
        }
        const size_t segments = segmentFiles(Journal::directoryOf(out));
        EXPECT_LE(segments, c.most);
        EXPECT_GE(segments, c.least);
        journal->discard();
        EXPECT_FALSE(testutil::fileExists(Journal::directoryOf(out)));
    }
}

// The settings file of a run that never filed by host name is the one written before there was
// such filing, byte for byte; one that did keeps its rules, where they began and its refusing
// tallies, and a reader that knows no host filing still reads the rest of it.
TEST_F(JournalTest, TheSettingsRecordKeepsTheHostFilingBesideTheFormerFields) {
    JournalSettings plain;
    plain.raw = true;
    plain.cutSize = 1000;
    plain.syncMs = 5;
    plain.groups = {{"10.0.0.7", "g"}};
    // magic, version, raw, cut, sync, one group ("10.0.0.7" -> "g"), CRC-32C.
    std::string former;
    for (uint32_t v : {journal::kRunMagic, journal::kVersion, 1u, 1000u, 5u, 1u, 8u}) {
        former.append(reinterpret_cast<const char*>(&v), 4);
    }
    former += "10.0.0.7";
    const uint32_t one = 1;
    former.append(reinterpret_cast<const char*>(&one), 4);
    former += "g";
    const uint32_t crc = crc32c(former.data(), former.size());
    former.append(reinterpret_cast<const char*>(&crc), 4);
    EXPECT_TRUE(journal::encodeSettings(plain) == former);
    JournalSettings read;
    ASSERT_TRUE(journal::decodeSettings(former, read));
    EXPECT_FALSE(read.hostFilingRecorded);
    EXPECT_EQ(read.groups, plain.groups);

    JournalSettings filing = plain;
    filing.hostFilingRecorded = true;
    HostFiling& f = filing.hostFiling;
    f.rules.byHostname = true;
    f.rules.hostnamesPerAddress = 7;
    f.rules.hostGroups.resize(2);
    readHostPattern("*.branch.example", f.rules.hostGroups[0].pattern);
    f.rules.hostGroups[0].group = "branches";
    readHostPattern("gw1.example", f.rules.hostGroups[1].pattern);
    f.rules.hostGroups[1].group = "core";
    f.fromId = 123456789012345ull;
    f.writtenBelow = true;
    f.refusing = {{"10.0.0.7", 20080305, {"gw1", "gw2"}}, {"2001:db8::7", 20080306, {}}};
    const std::string bytes = journal::encodeSettings(filing);
    ASSERT_TRUE(journal::decodeSettings(bytes, read));
    EXPECT_TRUE(read.hostFilingRecorded);
    EXPECT_EQ(read.groups, plain.groups);
    EXPECT_TRUE(read.hostFiling.rules == f.rules);
    EXPECT_EQ(read.hostFiling.fromId, f.fromId);
    EXPECT_TRUE(read.hostFiling.writtenBelow);
    ASSERT_EQ(read.hostFiling.refusing.size(), 2u);
    EXPECT_EQ(read.hostFiling.refusing[0].names, f.refusing[0].names);
    EXPECT_EQ(read.hostFiling.refusing[1].address, "2001:db8::7");
    EXPECT_EQ(read.hostFiling.refusing[1].day, 20080306u);
    // The former fields come first, as they were.
    EXPECT_EQ(bytes.compare(0, former.size() - 4, former, 0, former.size() - 4), 0);

    // Cut short behind a good CRC, or with a text longer than the file: not read.
    for (size_t cut : {size_t{4}, size_t{20}, bytes.size() - former.size() - 8}) {
        std::string shorter = bytes.substr(0, bytes.size() - 4 - cut);
        const uint32_t c = crc32c(shorter.data(), shorter.size());
        shorter.append(reinterpret_cast<const char*>(&c), 4);
        EXPECT_FALSE(journal::decodeSettings(shorter, read)) << cut;
    }

    // Written and read back through a generation's run file; a later change of the groups
    // keeps it.
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0750), 0);
    std::error_code error;
    std::unique_ptr<Journal> journal = Journal::start(out, plain, Reporter::standard(), error);
    ASSERT_TRUE(journal) << error.message();
    const std::string run =
        Journal::directoryOf(out) + "/" + journal::runName(journal->generation());
    ASSERT_FALSE(journal->updateHostFiling(f));
    ASSERT_FALSE(journal->updateGroups({{"10.0.0.8", "h"}}));
    ASSERT_TRUE(Journal::readSettings(run, read));
    EXPECT_TRUE(read.hostFilingRecorded);
    EXPECT_EQ(read.hostFiling.refusing.size(), 2u);
    EXPECT_EQ(read.groups.count("10.0.0.8"), 1u);
    journal->discard();
}

}  // namespace
