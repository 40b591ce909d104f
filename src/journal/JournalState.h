// The journal's two small files of a generation, and how they lie on disk:
//
//   .journal/<generation>.state   one slot per rotator: how far its stream has got
//   .journal/<generation>.run     the settings of the run that wrote the generation
//
// The segments (JournalFormat.h) hold the messages; these say what to do with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How far one rotator's stream has reached its files: the stream that follows byte
// `fileSize` of the file (date, fileNo) is the rest of the line of message `firstId` from
// its byte `firstOffset` (when firstId is not 0), then the lines of the rotator's messages
// with ids from `nextId` on. Ids between firstId and nextId are lines dropped past the
// memory bound. An empty `date` names no file: the rotator's directory could not be made or
// listed, and its stream goes on in the file a listing finds (recovery starts it anew).
//   A pass that wrote 100 of 250 buffered bytes (lines 7 and 9, 125 bytes each) into file 4
//   of 900 bytes: {file 4, 900, firstId 7, firstOffset 0, nextId 8} before the write,
//   {file 4, 1000, firstId 7, firstOffset 100, nextId 8} after it.
struct SlotState {
    uint64_t firstId = 0;
    uint64_t firstOffset = 0;
    uint64_t nextId = 0;
    std::string date;  // ddmmYYYY of the file
    int64_t fileNo = 0;
    int64_t fileSize = 0;
    std::string lastEntryDate;  // the day of the rotator's last entry
    std::string identity;       // the rotator's group name
};

// What the run that writes a generation was told; recovery replays under the same rules.
struct JournalSettings {
    bool raw = false;
    int cutSize = 0;
    std::map<std::string, std::string> groups;  // sender address -> group name
    unsigned syncMs = 0;                        // fdatasync at most this often; 0: never
    uint32_t version = 0;                       // of the generation's files, as read back
};

namespace journal {

// A slot is two copies of at most 512 bytes, written in turn: a copy torn by a power cut
// fails its check and the other one holds.
constexpr size_t kSlotBytes = 1024;
constexpr size_t kSlotCopyBytes = 512;
// The longest rotator identity a slot holds.
constexpr size_t kMostSlotIdentity = kSlotCopyBytes - 74;

// Since format 3 a state file begins with a header of its own, two copies in turn like a
// slot's, that counts the slots: a state file emptied, cut short or overwritten is told from
// one that says "nothing written yet". A slot is written before the count that takes it in,
// so a kill between the two leaves a slot past the count, never a count without its slot.
//   An emptied file: no header, every slot lost. Count 3 and slot 1 with no good copy: one
//   slot damaged. Either is reported, and replay finds where those files stand by content.
// The header also names its generation and its output directory (see DirectoryIdentity): a
// state file of another journal copied in is foreign, and none of its slots is believed.
struct StateOwner {
    uint64_t generation = 0;
    uint64_t directoryInode = 0;
    uint64_t directoryBirth = 0;
};
std::string encodeStateHeader(uint64_t version, uint64_t slotCount, const StateOwner& owner);

// The copy of version `version` of a slot, and where in the state file it goes (`headed`: the
// file has the header).
std::string encodeSlot(uint64_t version, const SlotState& state);
uint64_t slotCopyOffset(int slot, uint64_t version, bool headed = true);

// The settings file whole: magic, version, raw, cut size, sync, the groups (length-prefixed
// texts), and a CRC-32C of all before it.
std::string encodeSettings(const JournalSettings& settings);
bool decodeSettings(const std::string& bytes, JournalSettings& settings);

// A generation's settings file, read and checked; false when it cannot be read (it is not the
// server's own regular file, or too large for one) or fails its check.
bool readSettings(const std::string& path, JournalSettings& settings);
// The slots of a generation's state file: the newest good copy of each, by the rotator's
// identity.
std::map<std::string, SlotState> readSlots(const std::string& path);
// The owner a state file of this generation in this output directory names.
StateOwner stateOwner(const std::string& outputDirectory, uint64_t generation);

}  // namespace journal

// The slots of a state file as they lie: the newest good copy of each, with its version.
struct SlotFile {
    struct Entry {
        bool good = false;
        uint64_t version = 0;
        SlotState state;
    };
    std::vector<Entry> entries;
    bool headed = false;         // the header holds (format 3)
    uint64_t headerVersion = 0;  // of its newest good copy
    uint64_t damagedSlots = 0;   // counted by the header, without a good copy
    journal::StateOwner owner;   // as the header names it
    // What is wrong with the file, "" when nothing is: "is empty", "has lost its header",
    // "belongs to another journal", "has 2 damaged slots". `expectHeader`: the generation's
    // format has the header, which must name `expected`.
    std::string damage(bool expectHeader, const journal::StateOwner& expected) const;
    bool foreign(const journal::StateOwner& expected) const;
    static SlotFile read(const std::string& path);

  private:
    bool empty_ = true;
};
