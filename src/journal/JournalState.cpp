#include "journal/JournalState.h"

#include <algorithm>
#include <cstring>

#include "core/Crc32c.h"
#include "journal/JournalFormat.h"

namespace journal {

namespace {

struct SlotCopy {
    uint32_t magic;
    uint32_t crc;  // of the bytes after it up to the end of the identity
    uint64_t version;
    uint64_t firstId;
    uint64_t firstOffset;
    uint64_t nextId;
    int64_t fileNo;
    int64_t fileSize;
    char date[8];
    char lastEntryDate[8];
    uint16_t identityLength;
    char identity[kMostSlotIdentity];
} __attribute__((packed));
static_assert(sizeof(SlotCopy) == kSlotCopyBytes, "slot copy layout");

struct HeaderCopy {
    uint32_t magic;
    uint32_t crc;  // of the bytes after it
    uint64_t version;
    uint64_t slotCount;
    uint64_t generation;
    uint64_t directoryInode;
    uint64_t directoryBirth;
    char unused[kSlotCopyBytes - 48];
} __attribute__((packed));
static_assert(sizeof(HeaderCopy) == kSlotCopyBytes, "state header layout");

uint32_t headerCrc(const HeaderCopy& h) {
    const size_t from = offsetof(HeaderCopy, version);
    return crc32c(reinterpret_cast<const char*>(&h) + from, sizeof h - from);
}

// What a state file of ours can hold, at the most.
constexpr size_t kMostStateBytes = 1u << 30;
// What a settings file of ours can hold, at the most.
constexpr size_t kMostRunBytes = 64u << 20;

uint32_t copyCrc(const SlotCopy& c) {
    const size_t from = offsetof(SlotCopy, version);
    const size_t to =
        offsetof(SlotCopy, identity) + std::min<size_t>(c.identityLength, kMostSlotIdentity);
    return crc32c(reinterpret_cast<const char*>(&c) + from, to - from);
}

void copyText(char (&field)[8], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
}

std::string fieldText(const char (&field)[8]) {
    return std::string(field, strnlen(field, sizeof field));
}

void putU32(std::string& out, uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}
bool getU32(const std::string& in, size_t& at, uint32_t& v) {
    if (at + 4 > in.size()) return false;
    std::memcpy(&v, in.data() + at, 4);
    at += 4;
    return true;
}
bool getText(const std::string& in, size_t& at, std::string& text) {
    uint32_t length = 0;
    if (!getU32(in, at, length) || at + length > in.size()) return false;
    text.assign(in, at, length);
    at += length;
    return true;
}
void putText(std::string& out, const std::string& text) {
    putU32(out, static_cast<uint32_t>(text.size()));
    out += text;
}
void putU64(std::string& out, uint64_t v) {
    out.append(reinterpret_cast<const char*>(&v), 8);
}
bool getU64(const std::string& in, size_t& at, uint64_t& v) {
    if (at + 8 > in.size()) return false;
    std::memcpy(&v, in.data() + at, 8);
    at += 8;
    return true;
}

// What follows the groups: parts a run writes only when it has them, each a section
//   tag (4 bytes), length (4 bytes), that many bytes
// in the order below. A reader passes over a section whose tag it does not know, so one part
// may come without the others, and a later one beside them; a run that has none of them
// writes the file it wrote before there were any.
//   day limits of 8 MiB from the start, no host filing: the groups, then "JSDL", 24, and the
//   day limits' 24 bytes (1 epoch: from message 1, 8 MiB, 0 groups of their own), the CRC
constexpr uint32_t kHostFilingSection = 0x4648534a;  // "JSHF"
constexpr uint32_t kDayLimitsSection = 0x4c44534a;   // "JSDL"
// Before the sections, a run that filed by host name wrote its part alone after the groups,
// begun by this mark and running to the CRC; read as it was.
constexpr uint32_t kHostFilingMark = 0x4648424a;  // "JBHF"
// And one that had day limits, on the branch that made them, likewise (no release wrote it).
constexpr uint32_t kDayLimitsMark = 0x4c44424a;  // "JBDL"

// The host filing: by host name (0/1), hostnames_per_address, fromId (8 bytes), writtenBelow
// (0/1), the count of host groups and each as two texts (pattern as config.xml writes it,
// group), the count of refusing tallies and each as its address (a text), its day, the count
// of its names and each name (a text).
void encodeHostFiling(std::string& out, const HostFiling& filing) {
    putU32(out, filing.rules.byHostname ? 1 : 0);
    putU32(out, filing.rules.hostnamesPerAddress);
    putU64(out, filing.fromId);
    putU32(out, filing.writtenBelow ? 1 : 0);
    putU32(out, static_cast<uint32_t>(filing.rules.hostGroups.size()));
    for (const HostGroup& g : filing.rules.hostGroups) {
        putText(out, hostPatternText(g.pattern));
        putText(out, g.group);
    }
    putU32(out, static_cast<uint32_t>(filing.refusing.size()));
    for (const HostFiling::Tally& t : filing.refusing) {
        putText(out, t.address);
        putU32(out, t.day);
        putU32(out, static_cast<uint32_t>(t.names.size()));
        for (const std::string& name : t.names) putText(out, name);
    }
}

// Counts are believed only as far as the bytes go: a count that promises more than is there
// fails at the first text missing, before anything grows with it.
bool decodeHostFiling(const std::string& in, size_t& at, HostFiling& filing) {
    uint32_t byHostname = 0, cap = 0, below = 0, groups = 0, tallies = 0;
    if (!getU32(in, at, byHostname) || !getU32(in, at, cap) || !getU64(in, at, filing.fromId) ||
        !getU32(in, at, below) || !getU32(in, at, groups))
        return false;
    filing.rules.byHostname = byHostname != 0;
    filing.rules.hostnamesPerAddress = cap;
    filing.writtenBelow = below != 0;
    filing.rules.hostGroups.clear();
    for (uint32_t i = 0; i < groups; ++i) {
        std::string pattern;
        HostGroup g;
        if (!getText(in, at, pattern) || !getText(in, at, g.group) ||
            !readHostPattern(pattern, g.pattern).empty())
            return false;
        filing.rules.hostGroups.push_back(std::move(g));
    }
    if (!getU32(in, at, tallies)) return false;
    filing.refusing.clear();
    for (uint32_t i = 0; i < tallies; ++i) {
        HostFiling::Tally t;
        uint32_t names = 0;
        if (!getText(in, at, t.address) || !getU32(in, at, t.day) || !getU32(in, at, names))
            return false;
        for (uint32_t k = 0; k < names; ++k) {
            std::string name;
            if (!getText(in, at, name)) return false;
            t.names.push_back(std::move(name));
        }
        filing.refusing.push_back(std::move(t));
    }
    return true;
}

// The day limits: their count, and each as fromId (8 bytes), the settings' MiB (8 bytes), the
// count of groups with a limit of their own and each as its name (a text) and MiB (8 bytes).
void encodeDayLimits(std::string& out, const std::vector<DayLimitsFrom>& days) {
    putU32(out, static_cast<uint32_t>(days.size()));
    for (const DayLimitsFrom& day : days) {
        putU64(out, day.fromId);
        putU64(out, day.allMiB);
        putU32(out, static_cast<uint32_t>(day.groupMiB.size()));
        for (const auto& group : day.groupMiB) {
            putText(out, group.first);
            putU64(out, group.second);
        }
    }
}

bool decodeDayLimits(const std::string& in, size_t& at, std::vector<DayLimitsFrom>& days) {
    uint32_t epochs = 0;
    if (!getU32(in, at, epochs)) return false;
    days.clear();
    for (uint32_t i = 0; i < epochs; ++i) {
        DayLimitsFrom day;
        uint32_t count = 0;
        if (!getU64(in, at, day.fromId) || !getU64(in, at, day.allMiB) || !getU32(in, at, count))
            return false;
        for (uint32_t g = 0; g < count; ++g) {
            std::string name;
            uint64_t mib = 0;
            if (!getText(in, at, name) || !getU64(in, at, mib)) return false;
            day.groupMiB.emplace(name, mib);
        }
        days.push_back(std::move(day));
    }
    return true;
}

// A section: its tag, then its length, which is known once the part is written.
template <typename Part>
void putSection(std::string& out, uint32_t tag, const Part& part) {
    putU32(out, tag);
    const size_t lengthAt = out.size();
    putU32(out, 0);
    const size_t from = out.size();
    part(out);
    const uint32_t length = static_cast<uint32_t>(out.size() - from);
    std::memcpy(&out[lengthAt], &length, 4);
}

// What follows the groups in `body` (the file without its CRC), from `at` to its end.
bool decodeParts(const std::string& body, size_t at, JournalSettings& settings) {
    uint32_t tag = 0;
    if (at + 4 <= body.size()) std::memcpy(&tag, body.data() + at, 4);
    if (at < body.size() && tag == kHostFilingMark) {
        at += 4;
        settings.hostFilingRecorded = true;
        return decodeHostFiling(body, at, settings.hostFiling) && at == body.size();
    }
    if (at < body.size() && tag == kDayLimitsMark) {
        at += 4;
        return decodeDayLimits(body, at, settings.dayLimits) && at == body.size();
    }
    while (at < body.size()) {
        uint32_t length = 0;
        if (!getU32(body, at, tag) || !getU32(body, at, length) || length > body.size() - at)
            return false;
        const size_t end = at + length;
        // A part is read from its own bytes: one that runs short fails within them.
        const std::string part = body.substr(at, length);
        size_t in = 0;
        if (tag == kHostFilingSection) {
            settings.hostFilingRecorded = true;
            if (!decodeHostFiling(part, in, settings.hostFiling) || in != part.size()) return false;
        } else if (tag == kDayLimitsSection) {
            if (!decodeDayLimits(part, in, settings.dayLimits) || in != part.size()) return false;
        }
        at = end;
    }
    return true;
}

}  // namespace

std::string encodeSlot(uint64_t version, const SlotState& state) {
    SlotCopy copy;
    std::memset(&copy, 0, sizeof copy);
    copy.magic = kSlotMagic;
    copy.version = version;
    copy.firstId = state.firstId;
    copy.firstOffset = state.firstOffset;
    copy.nextId = state.nextId;
    copy.fileNo = state.fileNo;
    copy.fileSize = state.fileSize;
    copyText(copy.date, state.date);
    copyText(copy.lastEntryDate, state.lastEntryDate);
    const size_t length = std::min(state.identity.size(), kMostSlotIdentity);
    copy.identityLength = static_cast<uint16_t>(length);
    std::memcpy(copy.identity, state.identity.data(), length);
    copy.crc = copyCrc(copy);
    return std::string(reinterpret_cast<const char*>(&copy), sizeof copy);
}

uint64_t slotCopyOffset(int slot, uint64_t version, bool headed) {
    return (static_cast<uint64_t>(slot) + (headed ? 1 : 0)) * kSlotBytes +
           (version % 2) * kSlotCopyBytes;
}

std::string encodeStateHeader(uint64_t version, uint64_t slotCount, const StateOwner& owner) {
    HeaderCopy h;
    std::memset(&h, 0, sizeof h);
    h.magic = kStateMagic;
    h.version = version;
    h.slotCount = slotCount;
    h.generation = owner.generation;
    h.directoryInode = owner.directoryInode;
    h.directoryBirth = owner.directoryBirth;
    h.crc = headerCrc(h);
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

std::string encodeSettings(const JournalSettings& settings) {
    std::string run;
    putU32(run, kRunMagic);
    putU32(run, kVersion);
    putU32(run, settings.raw ? 1 : 0);
    putU32(run, static_cast<uint32_t>(settings.cutSize));
    putU32(run, settings.syncMs);
    putU32(run, static_cast<uint32_t>(settings.groups.size()));
    for (const auto& group : settings.groups) {
        putText(run, group.first);
        putText(run, group.second);
    }
    if (settings.hostFilingRecorded)
        putSection(run, kHostFilingSection,
                   [&settings](std::string& out) { encodeHostFiling(out, settings.hostFiling); });
    if (!settings.dayLimits.empty())
        putSection(run, kDayLimitsSection,
                   [&settings](std::string& out) { encodeDayLimits(out, settings.dayLimits); });
    putU32(run, crc32c(run.data(), run.size()));
    return run;
}

bool decodeSettings(const std::string& bytes, JournalSettings& settings) {
    if (bytes.size() < 4) return false;
    uint32_t crc = 0;
    std::memcpy(&crc, bytes.data() + bytes.size() - 4, 4);
    if (crc != crc32c(bytes.data(), bytes.size() - 4)) return false;
    size_t at = 0;
    uint32_t magic = 0, version = 0, raw = 0, cut = 0, sync = 0, groups = 0;
    if (!getU32(bytes, at, magic) || magic != kRunMagic || !getU32(bytes, at, version) ||
        itemBytes(version) == 0 || !getU32(bytes, at, raw) || !getU32(bytes, at, cut) ||
        !getU32(bytes, at, sync) || !getU32(bytes, at, groups))
        return false;
    settings.raw = raw != 0;
    settings.cutSize = static_cast<int>(cut);
    settings.syncMs = sync;
    settings.version = version;
    settings.groups.clear();
    for (uint32_t i = 0; i < groups; ++i) {
        std::string address, group;
        if (!getText(bytes, at, address) || !getText(bytes, at, group)) return false;
        settings.groups.emplace(address, group);
    }
    settings.hostFiling = HostFiling();
    settings.hostFilingRecorded = false;
    settings.dayLimits.clear();
    return decodeParts(bytes.substr(0, bytes.size() - 4), at, settings);  // the CRC is no part
}

bool readSettings(const std::string& path, JournalSettings& settings) {
    std::string bytes;
    return readOwned(path, kMostRunBytes, bytes) && decodeSettings(bytes, settings);
}

std::map<std::string, SlotState> readSlots(const std::string& path) {
    std::map<std::string, SlotState> slots;
    for (const SlotFile::Entry& entry : SlotFile::read(path).entries) {
        if (entry.good) slots[entry.state.identity] = entry.state;
    }
    return slots;
}

StateOwner stateOwner(const std::string& outputDirectory, uint64_t generation) {
    DirectoryIdentity identity;
    directoryIdentity(outputDirectory, identity);
    return {generation, identity.inode, identity.birth};
}

}  // namespace journal

SlotFile SlotFile::read(const std::string& path) {
    using journal::kSlotBytes;
    using journal::kSlotCopyBytes;
    SlotFile file;
    std::string bytes;
    journal::readOwned(path, journal::kMostStateBytes, bytes);
    uint64_t counted = 0;
    for (size_t k = 0; k < 2 && (k + 1) * kSlotCopyBytes <= bytes.size(); ++k) {
        journal::HeaderCopy h;
        std::memcpy(&h, bytes.data() + k * kSlotCopyBytes, sizeof h);
        if (h.magic != journal::kStateMagic || h.crc != journal::headerCrc(h)) continue;
        if (file.headed && h.version <= file.headerVersion) continue;
        file.headed = true;
        file.headerVersion = h.version;
        counted = h.slotCount;
        file.owner = {h.generation, h.directoryInode, h.directoryBirth};
    }
    const size_t first = file.headed ? kSlotBytes : 0;
    const size_t slotBytes = bytes.size() > first ? bytes.size() - first : 0;
    file.entries.resize(
        std::max<size_t>((slotBytes + kSlotBytes - 1) / kSlotBytes,
                         static_cast<size_t>(std::min<uint64_t>(counted, 1u << 20))));
    for (size_t i = 0; i < file.entries.size(); ++i) {
        Entry& entry = file.entries[i];
        for (size_t k = 0; k < 2; ++k) {
            const size_t at = first + i * kSlotBytes + k * kSlotCopyBytes;
            if (at + kSlotCopyBytes > bytes.size()) continue;
            journal::SlotCopy c;
            std::memcpy(&c, bytes.data() + at, kSlotCopyBytes);
            if (c.magic != journal::kSlotMagic || c.identityLength > journal::kMostSlotIdentity ||
                c.crc != journal::copyCrc(c))
                continue;
            if (entry.good && c.version <= entry.version) continue;
            entry.good = true;
            entry.version = c.version;
            entry.state.firstId = c.firstId;
            entry.state.firstOffset = c.firstOffset;
            entry.state.nextId = c.nextId;
            entry.state.fileNo = c.fileNo;
            entry.state.fileSize = c.fileSize;
            entry.state.date = journal::fieldText(c.date);
            entry.state.lastEntryDate = journal::fieldText(c.lastEntryDate);
            entry.state.identity.assign(c.identity, c.identityLength);
        }
        if (!entry.good && (!file.headed || i < counted)) ++file.damagedSlots;
    }
    file.empty_ = bytes.empty();
    return file;
}

bool SlotFile::foreign(const journal::StateOwner& expected) const {
    return headed && (owner.generation != expected.generation ||
                      owner.directoryInode != expected.directoryInode ||
                      owner.directoryBirth != expected.directoryBirth);
}

std::string SlotFile::damage(bool expectHeader, const journal::StateOwner& expected) const {
    if (expectHeader && !headed) return empty_ ? "is empty" : "has lost its header";
    if (foreign(expected)) return "belongs to another journal";
    if (damagedSlots > 0)
        return "has " + std::to_string(damagedSlots) +
               (damagedSlots == 1 ? " damaged slot" : " damaged slots");
    return "";
}
