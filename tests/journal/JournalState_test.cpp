// A generation's small files as they lie on disk: the state file's slots in two copies written
// in turn behind a header that counts them, and the settings file under its own check. What a
// recovery says of a state file it cannot believe: tests/flow/JournalFaults_test.cpp.
#include "journal/JournalState.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/Crc32c.h"
#include "journal/JournalFormat.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/hostnames.h"

namespace {

const journal::StateOwner kOwner{1, 7, 9};

// The bytes with their CRC-32C after them, as a settings file ends.
std::string sealed(const std::string& bytes) {
    const uint32_t crc = crc32c(bytes.data(), bytes.size());
    return bytes + std::string(reinterpret_cast<const char*>(&crc), 4);
}

SlotState slotAt(const std::string& identity, int64_t fileSize) {
    SlotState s;
    s.firstId = 5;
    s.firstOffset = 17;
    s.nextId = 6;
    s.date = "05032008";
    s.fileNo = 3;
    s.fileSize = fileSize;
    s.lastEntryDate = "05032008";
    s.identity = identity;
    return s;
}

// A state file laid down copy by copy, as the journal writes it.
class StateBytes {
  public:
    explicit StateBytes(bool headed = true) : headed_(headed) {}
    StateBytes& header(uint64_t version, uint64_t count,
                       const journal::StateOwner& owner = kOwner) {
        put(static_cast<size_t>((version % 2) * journal::kSlotCopyBytes),
            journal::encodeStateHeader(version, count, owner));
        return *this;
    }
    StateBytes& slot(int index, uint64_t version, const SlotState& state) {
        put(static_cast<size_t>(journal::slotCopyOffset(index, version, headed_)),
            journal::encodeSlot(version, state));
        return *this;
    }
    // One byte of the copy at `offset` changed, as a power cut tears it.
    StateBytes& tear(uint64_t offset) {
        bytes_[static_cast<size_t>(offset) + 40] ^= 0x01;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

  private:
    void put(size_t at, const std::string& copy) {
        if (bytes_.size() < at + copy.size()) bytes_.resize(at + copy.size(), '\0');
        bytes_.replace(at, copy.size(), copy);
    }
    bool headed_;
    std::string bytes_;
};

class JournalStateTest : public testutil::TempDirTest {
  protected:
    SlotFile read(const std::string& bytes) {
        testutil::writeFile(path(), bytes);
        return SlotFile::read(path());
    }
    std::string path() const { return dir.file(journal::stateName(1)); }
};

// The copies of a slot are written in turn, each one page at most: a copy torn by a power cut
// fails its check and the other holds, the newer of two good ones wins.
TEST_F(JournalStateTest, TheNewestGoodCopyOfASlotHolds) {
    const uint64_t v2 = journal::slotCopyOffset(0, 2), v3 = journal::slotCopyOffset(0, 3);
    const struct {
        const char* name;
        StateBytes file;
        bool good;
        uint64_t version;
        int64_t fileSize;  // of the state read
    } cases[] = {
        {"one copy", StateBytes().header(1, 1).slot(0, 1, slotAt("a", 100)), true, 1, 100},
        {"the newer of two",
         StateBytes().header(1, 1).slot(0, 2, slotAt("a", 200)).slot(0, 3, slotAt("a", 300)), true,
         3, 300},
        {"the newer one torn",
         StateBytes()
             .header(1, 1)
             .slot(0, 2, slotAt("a", 200))
             .slot(0, 3, slotAt("a", 300))
             .tear(v3),
         true, 2, 200},
        {"the older one torn",
         StateBytes()
             .header(1, 1)
             .slot(0, 2, slotAt("a", 200))
             .slot(0, 3, slotAt("a", 300))
             .tear(v2),
         true, 3, 300},
        {"both torn",
         StateBytes()
             .header(1, 1)
             .slot(0, 2, slotAt("a", 200))
             .slot(0, 3, slotAt("a", 300))
             .tear(v2)
             .tear(v3),
         false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SlotFile file = read(c.file.bytes());
        ASSERT_EQ(file.entries.size(), 1u);
        EXPECT_EQ(file.entries[0].good, c.good);
        EXPECT_EQ(file.damagedSlots, c.good ? 0u : 1u);
        if (!c.good) continue;
        EXPECT_EQ(file.entries[0].version, c.version);
        // Every field as it was written.
        const SlotState& s = file.entries[0].state;
        EXPECT_EQ(s.fileSize, c.fileSize);
        EXPECT_EQ(s.firstId, 5u);
        EXPECT_EQ(s.firstOffset, 17u);
        EXPECT_EQ(s.nextId, 6u);
        EXPECT_EQ(s.date, "05032008");
        EXPECT_EQ(s.fileNo, 3);
        EXPECT_EQ(s.lastEntryDate, "05032008");
        EXPECT_EQ(s.identity, "a");
    }
}

// The header counts the slots, and is written after a new slot: a slot past the count is one a
// kill caught between the two, and is read; a counted slot without a good copy is damage. A
// file of the format before the header holds its slots from its first byte.
TEST_F(JournalStateTest, TheHeaderCountsTheSlotsAndNamesItsOwner) {
    const struct {
        const char* name;
        std::string bytes;
        bool headed;
        size_t entries, good;
        const char* damage;  // against kOwner, the header expected
    } cases[] = {
        {"nothing written yet", StateBytes().header(1, 0).bytes(), true, 0, 0, ""},
        {"a slot past the count",
         StateBytes().header(1, 1).slot(0, 1, slotAt("a", 1)).slot(1, 1, slotAt("b", 1)).bytes(),
         true, 2, 2, ""},
        {"the newer header holds",
         StateBytes().header(2, 1).header(3, 2).slot(0, 1, slotAt("a", 1)).bytes(), true, 2, 1,
         "has 1 damaged slot"},
        {"two counted slots lost", StateBytes().header(1, 3).slot(0, 1, slotAt("a", 1)).bytes(),
         true, 3, 1, "has 2 damaged slots"},
        {"another journal's", StateBytes().header(1, 0, {1, 8, 9}).bytes(), true, 0, 0,
         "belongs to another journal"},
        {"another generation's", StateBytes().header(1, 0, {2, 7, 9}).bytes(), true, 0, 0,
         "belongs to another journal"},
        {"the format before the header",
         StateBytes(false).slot(0, 1, slotAt("a", 1)).slot(1, 1, slotAt("b", 1)).bytes(), false, 2,
         2, "has lost its header"},
        {"empty", "", false, 0, 0, "is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SlotFile file = read(c.bytes);
        EXPECT_EQ(file.headed, c.headed);
        EXPECT_EQ(file.entries.size(), c.entries);
        size_t good = 0;
        for (const SlotFile::Entry& e : file.entries) good += e.good;
        EXPECT_EQ(good, c.good);
        EXPECT_EQ(file.damage(true, kOwner), c.damage);
    }
    // Of a format that had no header, its absence is no damage.
    const SlotFile old = read(StateBytes(false).slot(0, 1, slotAt("a", 1)).bytes());
    EXPECT_EQ(old.damage(false, kOwner), "");
    EXPECT_EQ(journal::readSlots(path()).count("a"), 1u);
}

TEST_F(JournalStateTest, TheSettingsFileIsReadOnlyWhenItsCheckHolds) {
    JournalSettings written;
    written.raw = true;
    written.cutSize = 4000;
    written.syncMs = 50;
    written.groups = {{"10.0.0.7", "web"}, {"2001:db8::1", "db"}};
    const std::string good = journal::encodeSettings(written);
    // A change with its CRC made again: what only the fields' own checks can refuse.
    auto withCrc = [](std::string bytes) {
        const uint32_t crc = crc32c(bytes.data(), bytes.size() - 4);
        std::memcpy(&bytes[bytes.size() - 4], &crc, 4);
        return bytes;
    };
    std::string flipped = good, unknownVersion = good, longGroup = good;
    flipped[10] ^= 0x01;
    unknownVersion[4] = 9;
    longGroup[24] = 100;  // the first address's length, past the end
    const struct {
        const char* name;
        std::string bytes;
        bool read;
    } cases[] = {
        {"as written", good, true},
        {"a byte changed", flipped, false},
        {"a version not known", withCrc(unknownVersion), false},
        {"a text running past the end", withCrc(longGroup), false},
        {"cut short", good.substr(0, good.size() - 1), false},
        {"shorter than its check", "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = dir.file(journal::runName(1));
        testutil::writeFile(run, c.bytes);
        JournalSettings settings;
        EXPECT_EQ(journal::readSettings(run, settings), c.read);
        if (!c.read) continue;
        EXPECT_TRUE(settings.raw);
        EXPECT_EQ(settings.cutSize, 4000);
        EXPECT_EQ(settings.syncMs, 50u);
        EXPECT_EQ(settings.groups, written.groups);
        EXPECT_EQ(settings.version, journal::kVersion);
    }
}

// The day limits are a part of their own after the groups: a run without them writes the file
// as before, a file of such a run reads as one without day limits, and each change is read
// back with the message it held from.
TEST_F(JournalStateTest, TheDayLimitsOfARunAreReadBackWithTheMessageEachHeldFrom) {
    JournalSettings plain;
    plain.cutSize = 4000;
    plain.groups = {{"10.0.0.7", "web"}};
    JournalSettings limited = plain;
    DayLimitsFrom first;
    first.allMiB = 8;
    DayLimitsFrom second;
    second.fromId = 12345678901ull;
    second.allMiB = 2;
    second.groupMiB = {{"web", 512}, {"db", 1048576}};
    limited.dayLimits = {first, second};
    const std::string plainBytes = journal::encodeSettings(plain);
    const std::string limitedBytes = journal::encodeSettings(limited);
    EXPECT_EQ(limitedBytes.compare(0, plainBytes.size() - 4, plainBytes, 0, plainBytes.size() - 4),
              0)
        << "the groups' part is the same, the day limits follow it";
    JournalSettings read;
    read.dayLimits = {second};
    ASSERT_TRUE(journal::decodeSettings(plainBytes, read));
    EXPECT_TRUE(read.dayLimits.empty());
    ASSERT_TRUE(journal::decodeSettings(limitedBytes, read));
    EXPECT_EQ(read.groups, plain.groups);
    ASSERT_EQ(read.dayLimits.size(), 2u);
    EXPECT_TRUE(read.dayLimits[0] == first);
    EXPECT_TRUE(read.dayLimits[1] == second);
    // Cut inside the day limits (its check made again): refused, not read as fewer limits.
    const std::string cut = sealed(limitedBytes.substr(0, limitedBytes.size() - 12));
    EXPECT_FALSE(journal::decodeSettings(cut, read));
}

// The settings file of a run that never filed by host name is the one written before there was
// such filing, byte for byte; one that did keeps its rules, where they began and its refusing
// tallies, and a reader that knows no host filing still reads the rest of it.
TEST_F(JournalStateTest, TheSettingsFileKeepsTheHostFilingBesideTheFormerFields) {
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
    former = sealed(former + "g");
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
    f.rules.hostGroups = {testutil::hostGroup("*.branch.example", "branches"),
                          testutil::hostGroup("gw1.example", "core")};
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
        const std::string shorter = sealed(bytes.substr(0, bytes.size() - 4 - cut));
        EXPECT_FALSE(journal::decodeSettings(shorter, read)) << cut;
    }
}

// The parts after the groups (the host filing, the day limits) come each in a section of its
// own, tagged and length-prefixed: either, both or neither may be there, a section whose tag
// the reader does not know is passed over, and a file written with one part alone before there
// were sections (the host filing behind its mark "JBHF"; the day limits behind "JBDL", on the
// branch that made them) still reads.
TEST_F(JournalStateTest, ThePartsAfterTheGroupsAreSectionsAnyOfThemOrNone) {
    JournalSettings plain;
    plain.cutSize = 1000;
    plain.groups = {{"10.0.0.7", "g"}};
    JournalSettings host = plain;
    host.hostFilingRecorded = true;
    host.hostFiling.rules.byHostname = true;
    host.hostFiling.rules.hostnamesPerAddress = 7;
    host.hostFiling.rules.hostGroups = {testutil::hostGroup("*.branch.example", "branches")};
    host.hostFiling.fromId = 42;
    host.hostFiling.refusing = {{"10.0.0.7", 20080305, {"gw1", "gw2"}}};
    JournalSettings days = plain;
    DayLimitsFrom first, second;
    first.allMiB = 8;
    second.fromId = 99;
    second.allMiB = 2;
    second.groupMiB = {{"g", 512}};
    days.dayLimits = {first, second};
    JournalSettings both = host;
    both.dayLimits = days.dayLimits;

    // The bytes of each part after the groups, as encodeSettings writes them alone.
    const auto body = [](const JournalSettings& settings) {
        const std::string bytes = journal::encodeSettings(settings);
        return bytes.substr(0, bytes.size() - 4);
    };
    const std::string groups = body(plain);
    const auto after = [&](const JournalSettings& settings) {
        const std::string all = body(settings);
        EXPECT_EQ(all.compare(0, groups.size(), groups), 0) << "the groups' part comes first";
        return all.substr(groups.size());
    };
    const std::string hostSection = after(host), daysSection = after(days);
    EXPECT_EQ(after(both), hostSection + daysSection);
    const auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // Tag and length, as the sections above have them.
    ASSERT_GT(hostSection.size(), 8u);
    ASSERT_GT(daysSection.size(), 8u);
    EXPECT_EQ(hostSection.substr(0, 4), "JSHF");
    EXPECT_EQ(daysSection.substr(0, 4), "JSDL");
    EXPECT_EQ(hostSection.substr(4, 4), u32(static_cast<uint32_t>(hostSection.size() - 8)));
    const std::string unknown = "JSZZ" + u32(5) + "later";

    const struct Case {
        const char* name;
        std::string bytes;
        bool reads;
        const JournalSettings* as;  // what it reads as
    } cases[] = {
        {"neither: the file as before", sealed(groups), true, &plain},
        {"the host filing alone", sealed(groups + hostSection), true, &host},
        {"the day limits alone", sealed(groups + daysSection), true, &days},
        {"both", sealed(groups + hostSection + daysSection), true, &both},
        {"both, the other way round", sealed(groups + daysSection + hostSection), true, &both},
        {"an unknown section among them", sealed(groups + hostSection + unknown + daysSection),
         true, &both},
        {"an unknown section alone", sealed(groups + unknown), true, &plain},
        {"the host filing before sections", sealed(groups + "JBHF" + hostSection.substr(8)), true,
         &host},
        {"the day limits before sections", sealed(groups + "JBDL" + daysSection.substr(8)), true,
         &days},
        {"a section longer than the file",
         sealed(groups + hostSection.substr(0, 4) + u32(100000) + hostSection.substr(8)), false,
         nullptr},
        {"a part that ends before its section",
         sealed(groups + "JSDL" + u32(static_cast<uint32_t>(daysSection.size() - 8 + 3)) +
                daysSection.substr(8) + "xyz"),
         false, nullptr},
        {"a section cut inside its header", sealed(groups + hostSection + "JSDL"), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalSettings read;
        read.dayLimits = {second};
        ASSERT_EQ(journal::decodeSettings(c.bytes, read), c.reads);
        if (!c.reads) continue;
        EXPECT_EQ(read.groups, plain.groups);
        EXPECT_EQ(read.hostFilingRecorded, c.as->hostFilingRecorded);
        EXPECT_TRUE(read.hostFiling.rules == c.as->hostFiling.rules);
        EXPECT_EQ(read.hostFiling.fromId, c.as->hostFiling.fromId);
        ASSERT_EQ(read.hostFiling.refusing.size(), c.as->hostFiling.refusing.size());
        for (size_t i = 0; i < read.hostFiling.refusing.size(); ++i)
            EXPECT_EQ(read.hostFiling.refusing[i].names, c.as->hostFiling.refusing[i].names);
        ASSERT_EQ(read.dayLimits.size(), c.as->dayLimits.size());
        for (size_t i = 0; i < read.dayLimits.size(); ++i)
            EXPECT_TRUE(read.dayLimits[i] == c.as->dayLimits[i]) << i;
    }
}

}  // namespace
