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

#include "core/DirectoryRules.h"
#include "core/Limits.h"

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

// What a run that files by host name (directory_by hostname, at its start or after a reload)
// adds to its settings, so that a replay files every line where the run filed it:
//   - the rules, and the message from which they hold (a reload's). When every message
//     before it was in its files as they began, a replay passes over those messages: it
//     could not tell the rules they were filed by.
//   - every sender address that was refused a new host name for its day's cap, with the names
//     it had then. The cap's count of the day begins before the oldest message the journal
//     still holds, so a replay could not count it again; with this it refuses the same
//     names. A tally is written when it first refuses one, before that message is filed.
//       10.0.0.7 opened gw1..gw1000 on 5 March, then sent gw1001 (to 10.0.0.7/): the record
//       {10.0.0.7, 5 March, gw1..gw1000}. A replay of gw1001 and gw7 from that day: gw1001
//       to 10.0.0.7/, gw7 to gw7/, though the messages that opened gw1..gw1000 are gone.
//     A tally not written has refused nothing: a replay counts it again, and the names it
//     takes are those the run took (the run took them in the same order, and no more than
//     the cap).
struct HostFiling {
    DirectoryRules rules;
    uint64_t fromId = 0;        // the rules hold from this message on; 0: from the run's start
    bool writtenBelow = false;  // every message before fromId was in its files then
    struct Tally {
        std::string address;  // the sender's address as its lines carry it
        uint32_t day = 0;     // the day's date as YYYYMMDD
        std::vector<std::string> names;
    };
    std::vector<Tally> refusing;
};

// What the run that writes a generation was told; recovery replays under the same rules.
struct JournalSettings {
    bool raw = false;
    int cutSize = 0;
    std::map<std::string, std::string> groups;  // sender address -> group name
    unsigned syncMs = 0;                        // fdatasync at most this often; 0: never
    uint32_t version = 0;                       // of the generation's files, as read back
    // Written only by a run that files by host name: a run that never did writes the file it
    // wrote before there was such filing.
    bool hostFilingRecorded = false;
    HostFiling hostFiling;
    // directory_day_mb as it held, in the order of the messages it held from; empty: no day
    // limit at any time of the run.
    std::vector<DayLimitsFrom> dayLimits;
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
// texts), then a section for each part the run has (the host filing with hostFilingRecorded,
// the day limits when there were any: tagged and length-prefixed, see JournalState.cpp), and a
// CRC-32C of all before it. A reader passes over a section it does not know, and one that knows
// no sections at all over everything after the groups; a run with neither part writes the
// file as it was before there were parts.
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
