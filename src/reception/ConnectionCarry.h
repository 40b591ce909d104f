// Plain TCP connections carried across a restart under a service manager. At an orderly stop
// the stream receiver stops reading them and hands each to the manager's file-descriptor store
// (FDSTORE=1, FDPOLL=0: kept even when its sender hangs up meanwhile), then a record of what the
// next start needs to read on exactly where this run stopped: per connection its name in the
// store, its peer, how long it had been idle and its framer's state, the bytes of an unfinished
// frame included. The record is a memfd stored beside them. The next start pairs connections
// and record by name, removes them all from the store at once (FDSTOREREMOVE=1), and reads on.
//   stop of PID 812 with two connections -> stored "tcp-carry-812-0", "tcp-carry-812-1", then
//   the record "tcp-carry-812" naming both
// Nothing else is carried: a TLS session's keys live in the process, a RELP sender sends again
// what was not answered, and at SIGKILL the kernel closes the connections with the process.
//
// The record (little-endian), version 1:
//   "brindleaf-carry\n" (16 bytes), u32 version, u32 count, count entries, u32 CRC-32C of
//   every byte before it
//   entry: u8 name length (1..255), the name, 16 bytes peer, u64 idle ms, u8 phase,
//   u64 count, u8 digits, u64 frame bytes, u8 last byte CR, u16 kept length (<= ECHOMAX), kept
// A later version may lay out anything after the version field differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Address.h"
#include "core/Reporter.h"
#include "reception/Framing.h"
#include "reception/HandedSockets.h"

// One connection as a stop leaves it for the next start.
struct CarriedConnection {
    int fd = -1;       // not in the record; -1: the connection did not come back
    std::string name;  // in the service manager's store
    SenderAddress peer{};
    uint64_t idleMs = 0;  // since its last read, at the stop
    Framer::Saved framing;
};

namespace carry {

constexpr uint32_t kVersion = 1;
// Every name the carrying gives in the store begins so.
constexpr const char* kNamePrefix = "tcp-carry-";

// The record's name for the stop of the process `id`, and its connections' names.
//   recordName(812) -> "tcp-carry-812", connectionName(812, 1) -> "tcp-carry-812-1"
std::string recordName(uint64_t id);
std::string connectionName(uint64_t id, size_t index);

std::string encode(const std::vector<CarriedConnection>& connections);

enum class Decoded {
    Ok,
    OtherVersion,  // a record of another version: `version` says which
    Damaged,       // not a record, cut short, a wrong checksum, an entry no stop can leave
};
// The connections of `bytes` (their fd -1). Every entry's framing is one a Framer restores,
// and names are unique in the store's alphabet. On anything but Ok, `connections` is empty and
// `problem` says what is wrong ("checksum", "entry 2: kept bytes do not fit the frame").
Decoded decode(const std::string& bytes, std::vector<CarriedConnection>& connections,
               uint32_t& version, std::string& problem);

// The stop: hands each connection of `connections` (fd and everything but the name set) to the
// store under its name (given here, from this process's ID), then the record of those that went
// in. Those the store did not take are left out of `connections` (the caller closes them as it
// would without a manager); when the record cannot be made or stored, none is left in the store
// and `connections` ends empty, `problem` saying why.
void store(std::vector<CarriedConnection>& connections, std::string& problem);

// What a start takes over from the store.
struct Adoption {
    // To read on from where the record leaves them; an entry whose connection did not come
    // back has fd -1 (its unfinished frame is a message as it stands).
    std::vector<CarriedConnection> connections;
    uint64_t closed = 0;  // connections closed here: no readable record for them
};

// A start: the handed descriptors named under kNamePrefix (records and connections), each
// removed from the store at once. Each record is read and its connections paired with it by
// name; a connection without a readable record is closed. Each fault is one line on standard
// error: a record of another version or damaged (its connections closed), a record whose
// connections did not all come back, connections without their record, a descriptor that is
// not a TCP connection.
Adoption adopt(std::vector<HandedSockets::Handed> handed, Reporter& reporter);

}  // namespace carry
