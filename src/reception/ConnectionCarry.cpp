/*
 * Carries accepted TCP connections across a restart. store() hands each socket to the service
 * manager under a name built from the stopping process's id, then hands over a sealed memfd record
 * of those connections: peer, idle time and framing state. adopt() runs on the next start. It
 * groups the handed descriptors by record name, decodes each record, matches its entries to the
 * handed sockets by name, and keeps those that are connected TCP. Every other descriptor is closed
 * and reported. encode() and decode() define the record: magic, version, count, entries and a
 * CRC-32C over all of it.
 */
#include "reception/ConnectionCarry.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "core/Crc32c.h"
#include "core/DatagramText.h"
#include "core/ServiceNotify.h"
#include "core/platform.h"

namespace carry {

namespace {

constexpr char kMagic[] = "brindleaf-carry\n";
// The magic's terminating NUL is not part of the record.
constexpr size_t kMagicBytes = sizeof kMagic - 1;
// The head is the magic, a 4-byte version and a 4-byte entry count; the 4-byte CRC comes after the
// entries.
constexpr size_t kHeadBytes = kMagicBytes + 4 + 4;
// An entry without its name and kept bytes: lengths, peer, idle, framing.
constexpr size_t kLeastEntryBytes = 1 + 16 + 8 + 1 + 8 + 1 + 8 + 1 + 2;
// A record is read whole into memory: far more than 1024 connections' worth of entries.
constexpr size_t kMostRecordBytes = 16 << 20;

// Little-endian, low byte first: value 0x0102 with 2 bytes appends "\x02\x01". Reader::take reads
// it back the same way.
void put(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

class Reader {
  public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    // On a short buffer it fails without moving, so `at_` never passes the end and left() cannot
    // underflow.
    bool take(uint64_t& value, int bytes) {
        if (left() < static_cast<size_t>(bytes)) return false;
        value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= uint64_t{static_cast<unsigned char>(bytes_[at_ + static_cast<size_t>(i)])}
                     << (8 * i);
        at_ += static_cast<size_t>(bytes);
        return true;
    }
    bool take(std::string& out, size_t length) {
        if (left() < length) return false;
        out.assign(bytes_, at_, length);
        at_ += length;
        return true;
    }
    size_t left() const { return bytes_.size() - at_; }

  private:
    // Only a reference is held, so the string must outlive the Reader.
    const std::string& bytes_;
    size_t at_ = 0;
};

// A name as the store takes it: printable ASCII without ':', 1 to 255 bytes.
bool storeName(const std::string& name) {
    // The upper bound of 255 matches the single length byte that encode writes before each name.
    if (name.empty() || name.size() > 255) return false;
    for (char c : name)
        if (c < 0x21 || c > 0x7e || c == ':') return false;
    return true;
}

// One entry; false with `problem` set when it is cut short or no stop could have written it.
bool decodeEntry(Reader& in, CarriedConnection& c, std::string& problem) {
    // Fields are read in the same order and at the same widths that encode() writes them.
    uint64_t length = 0, phase = 0, digits = 0, lastCr = 0, kept = 0;
    if (!in.take(length, 1) || !in.take(c.name, static_cast<size_t>(length))) {
        problem = "cut short";
        return false;
    }
    if (!storeName(c.name)) {
        problem = "a name the store does not take";
        return false;
    }
    std::string peer;
    if (!in.take(peer, sizeof c.peer.bytes) || !in.take(c.idleMs, 8) || !in.take(phase, 1) ||
        !in.take(c.framing.count, 8) || !in.take(digits, 1) || !in.take(c.framing.frameBytes, 8) ||
        !in.take(lastCr, 1) || !in.take(kept, 2) ||
        !in.take(c.framing.kept, static_cast<size_t>(kept))) {
        problem = "cut short";
        return false;
    }
    std::memcpy(c.peer.bytes, peer.data(), sizeof c.peer.bytes);
    c.framing.phase = static_cast<uint8_t>(phase);
    c.framing.digits = static_cast<uint32_t>(digits);
    c.framing.lastCr = lastCr == 1;
    Framer check;
    // encode writes lastCr only as 0 or 1, and no stream keeps more than ECHOMAX bytes. A
    // throwaway Framer must also accept the whole state before the entry is believed.
    if (lastCr > 1 || kept > static_cast<uint64_t>(ECHOMAX) || !check.restore(c.framing)) {
        problem = "a framing no stream leaves";
        return false;
    }
    return true;
}

bool readWhole(int fd, std::string& bytes) {
    struct stat st;
    // The size is checked before the resize, so a record never costs more than kMostRecordBytes
    // (16 MiB) of memory, and anything but a regular file is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > kMostRecordBytes)
        return false;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        // pread: the offset is shared with every copy of the descriptor.
        const ssize_t n = pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // An early end of file just shortens `bytes`; decode then reports it through the checksum
        // or the size checks.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return true;
}

bool intOption(int fd, int option, int& value) {
    socklen_t length = sizeof value;
    // The option counts only if the kernel returned exactly an int.
    return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 && length == sizeof value;
}

// A connected TCP socket (not a listening one), made non-blocking.
bool tcpConnection(int fd) {
    int type = 0, protocol = 0, listening = 1;
    // SO_ACCEPTCONN is nonzero for a listening socket, which is refused like any non-TCP or
    // non-stream socket.
    if (!intOption(fd, SO_TYPE, type) || !intOption(fd, SO_PROTOCOL, protocol) ||
        !intOption(fd, SO_ACCEPTCONN, listening) || type != SOCK_STREAM ||
        protocol != IPPROTO_TCP || listening != 0)
        return false;
    const int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK is added without dropping the flags the descriptor already has.
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ("a", "b", "c", "d") -> "\"a\", \"b\", \"c\", ..."
std::string someNames(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // At most three names are quoted; a fourth only adds the ellipsis.
        if (i == 3) return text + ", ...";
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    }
    return text;
}

// A handed name under the prefix: the record of stop `id` ("tcp-carry-812"), or its connection
// ("tcp-carry-812-1", `connection` set); false for anything else.
bool parseName(const std::string& name, std::string& record, bool& connection) {
    const size_t prefix = std::strlen(kNamePrefix);
    if (name.compare(0, prefix, kNamePrefix) != 0) return false;
    // Returns the end of a run of 1 to 20 digits starting at `at`, or npos. Twenty digits is the
    // width of the largest uint64_t.
    const auto number = [&name](size_t at) {
        size_t end = at;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
        return end > at && end - at <= 20 ? end : std::string::npos;
    };
    const size_t idEnd = number(prefix);
    if (idEnd == std::string::npos) return false;
    record = name.substr(0, idEnd);
    connection = idEnd < name.size();
    // For "tcp-carry-812-1", idEnd falls after "812", so `record` is "tcp-carry-812". The name is
    // accepted only if "-" and digits run to its end; "tcp-carry-812x" is refused.
    return !connection || (name[idEnd] == '-' && number(idEnd + 1) == name.size());
}

}  // namespace

std::string recordName(uint64_t id) {
    return kNamePrefix + std::to_string(id);
}

std::string connectionName(uint64_t id, size_t index) {
    return recordName(id) + "-" + std::to_string(index);
}

// Entry layout: name length (1 byte), name, peer bytes, idleMs (8), phase (1), count (8), digits
// (1), frameBytes (8), lastCr (1), kept length (2), kept bytes.
std::string encode(const std::vector<CarriedConnection>& connections) {
    std::string out(kMagic, kMagicBytes);
    put(out, kVersion, 4);
    put(out, connections.size(), 4);
    for (const CarriedConnection& c : connections) {
        put(out, c.name.size(), 1);
        out += c.name;
        out.append(reinterpret_cast<const char*>(c.peer.bytes), sizeof c.peer.bytes);
        put(out, c.idleMs, 8);
        put(out, c.framing.phase, 1);
        put(out, c.framing.count, 8);
        put(out, c.framing.digits, 1);
        put(out, c.framing.frameBytes, 8);
        put(out, c.framing.lastCr ? 1 : 0, 1);
        put(out, c.framing.kept.size(), 2);
        out += c.framing.kept;
    }
    // The checksum covers everything before it, magic and head included.
    put(out, crc32c(out.data(), out.size()), 4);
    return out;
}

Decoded decode(const std::string& bytes, std::vector<CarriedConnection>& connections,
               uint32_t& version, std::string& problem) {
    connections.clear();
    version = 0;
    // Anything shorter than the head plus the checksum, or with another magic, is not a record at
    // all.
    if (bytes.size() < kHeadBytes + 4 || bytes.compare(0, kMagicBytes, kMagic) != 0) {
        problem = "not a record";
        return Decoded::Damaged;
    }
    Reader in(bytes);
    std::string magic;
    uint64_t v = 0, count = 0, crc = 0;
    // These reads cannot fail: the size check above guarantees the head is there.
    in.take(magic, kMagicBytes);
    in.take(v, 4);
    version = static_cast<uint32_t>(v);
    // The version is checked before the checksum, so a record of another version is reported as
    // that and not as damage, whatever its layout.
    if (version != kVersion) return Decoded::OtherVersion;
    const size_t body = bytes.size() - 4;
    // A second reader skips straight to the last 4 bytes, where the checksum sits.
    Reader tail(bytes);
    std::string skipped;
    tail.take(skipped, body);
    tail.take(crc, 4);
    if (crc32c(bytes.data(), body) != crc) {
        problem = "checksum";
        return Decoded::Damaged;
    }
    in.take(count, 4);
    // The count is bounded by what the bytes could hold before anything is allocated. For a
    // 124-byte record, body is 120, so (120 − 24) / 46 allows 2 entries.
    if (count > (body - kHeadBytes) / kLeastEntryBytes) {
        problem = "more entries than it holds";
        return Decoded::Damaged;
    }
    std::set<std::string> names;
    std::vector<CarriedConnection> read(static_cast<size_t>(count));
    for (size_t i = 0; i < read.size(); ++i) {
        // `problem` is still empty only when the entry decoded but its name was already taken.
        if (!decodeEntry(in, read[i], problem) || !names.insert(read[i].name).second) {
            if (problem.empty()) problem = "a name twice";
            problem = "entry " + std::to_string(i) + ": " + problem;
            return Decoded::Damaged;
        }
    }
    // Exactly the checksum must remain; anything more is bytes no entry accounts for.
    if (in.left() != 4) {
        problem = "bytes after its entries";
        return Decoded::Damaged;
    }
    // `connections` is filled only on Ok; every other result leaves it empty.
    connections = std::move(read);
    return Decoded::Ok;
}

void store(std::vector<CarriedConnection>& connections, std::string& problem) {
    // The process id makes the names unique to this stop. parseName() on the next start takes them
    // apart again.
    const uint64_t id = static_cast<uint64_t>(getpid());
    std::vector<CarriedConnection> stored;
    for (CarriedConnection& c : connections) {
        // The index is the number stored so far, so a socket the manager refuses leaves no gap:
        // the next connection takes its name.
        c.name = connectionName(id, stored.size());
        if (service::storeWithoutPoll(c.fd, c.name)) stored.push_back(c);
    }
    // Emptied here, and refilled only if the record is stored too: on return it holds just the
    // connections that were really carried.
    connections.clear();
    if (stored.empty()) return;
    const std::string record = encode(stored);
    const int fd = memfd_create("brindleaf-carry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    bool written = fd >= 0;
    for (size_t done = 0; written && done < record.size();) {
        const ssize_t n = write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin.
        written = n > 0;
        if (written) done += static_cast<size_t>(n);
    }
    if (!written) {
        problem = "cannot make the record of the carried connections: " +
                  platform::errnoCode(errno).message();
    } else {
        // Nothing changes it from now on.
        (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        if (service::storeWithoutPoll(fd, recordName(id))) {
            connections = std::move(stored);
        } else {
            problem = "the service manager did not take the record of the carried connections";
        }
    }
    // This process's descriptor of the record is closed whether or not it was stored.
    if (fd >= 0) close(fd);
    // Without their record the next start would only close them: read here instead.
    if (connections.empty())
        for (const CarriedConnection& c : stored) service::forgetStored(c.name);
}

// Every descriptor in `handed` ends up either closed, and counted in `closed`, or held by one of
// the adopted connections.
Adoption adopt(std::vector<HandedSockets::Handed> handed, Reporter& reporter) {
    Adoption adoption;
    // By record: its descriptor (-1: it did not come) and its connections' by name.
    struct Group {
        int record = -1;
        std::map<std::string, int> connections;
    };
    std::map<std::string, Group> groups;
    std::vector<std::string> strays;  // names not of the carrying's form, or given twice
    for (HandedSockets::Handed& h : handed) {
        service::forgetStored(h.name);
        std::string record;
        bool connection = false;
        if (!parseName(h.name, record, connection)) {
            strays.push_back(h.name);
            close(h.fd);
            ++adoption.closed;
            continue;
        }
        Group& g = groups[record];
        if (!connection) {
            // Among record descriptors of the same name, the later one replaces the earlier, which
            // is closed.
            if (g.record >= 0) close(g.record);  // the same name twice: the later one counts
            g.record = h.fd;
            continue;
        }
        const auto placed = g.connections.emplace(h.name, h.fd);
        // With two connections of the same name, the earlier descriptor is closed and reported as
        // a stray; the later one stays matched to the record.
        if (!placed.second) {
            // The same name twice: the later one is the record's, the other has none.
            strays.push_back(h.name);
            close(placed.first->second);
            ++adoption.closed;
            placed.first->second = h.fd;
        }
    }
    std::vector<std::string> orphans;
    for (auto& [name, group] : groups) {
        // A group whose record did not come cannot be decoded, so all its connections are closed
        // and reported.
        if (group.record < 0) {
            for (auto& [connection, fd] : group.connections) {
                orphans.push_back(connection);
                close(fd);
                ++adoption.closed;
            }
            continue;
        }
        std::string bytes, problem;
        std::vector<CarriedConnection> entries;
        uint32_t version = 0;
        // If readWhole fails, the comma expression sets `problem` and yields Damaged without
        // decoding.
        const Decoded decoded = readWhole(group.record, bytes)
                                    ? decode(bytes, entries, version, problem)
                                    : (problem = "not a file of a record", Decoded::Damaged);
        // The record's descriptor is done with once read, whatever the decode gave.
        close(group.record);
        if (decoded != Decoded::Ok) {
            const size_t n = group.connections.size();
            for (auto& [connection, fd] : group.connections) close(fd);
            adoption.closed += n;
            reporter.problem("tcp: the record of carried connections \"" + name + "\" is " +
                             (decoded == Decoded::OtherVersion
                                  ? "of version " + std::to_string(version) +
                                        " (this server reads " + std::to_string(kVersion) + ")"
                                  : "damaged (" + problem + ")") +
                             (n ? "; its " + plural(n, "connection", "connections") + " closed"
                                : "; no connection came with it"));
            continue;
        }
        std::vector<std::string> missing;
        // An entry whose socket did not come is still adopted, with c.fd as decode left it, so
        // that its framing state is kept as the report below says.
        for (CarriedConnection& c : entries) {
            const auto found = group.connections.find(c.name);
            if (found == group.connections.end()) {
                missing.push_back(c.name);
            } else {
                c.fd = found->second;
                // Each matched descriptor is erased, so whatever remains in the group afterwards
                // was named for this record but not listed in it.
                group.connections.erase(found);
                if (!tcpConnection(c.fd)) {
                    reporter.problem("tcp: carried connection \"" + c.name + "\" is not a " +
                                     "TCP connection (" + HandedSockets::describe(c.fd) +
                                     "); closed");
                    close(c.fd);
                    ++adoption.closed;
                    continue;
                }
            }
            adoption.connections.push_back(std::move(c));
        }
        if (!missing.empty())
            reporter.problem(
                "tcp: " + plural(missing.size(), "connection", "connections") +
                " of the record \"" + name + "\" did not come back from the service manager (" +
                someNames(missing) + "); what each had sent of a frame is kept as it stands");
        // Named as this record's but not in it.
        for (auto& [connection, fd] : group.connections) {
            orphans.push_back(connection);
            close(fd);
            ++adoption.closed;
        }
    }
    // Strays are reported after the orphans, in one message.
    orphans.insert(orphans.end(), strays.begin(), strays.end());
    if (!orphans.empty())
        reporter.problem("tcp: " +
                         plural(orphans.size(), "carried connection came without its record",
                                "carried connections came without their record") +
                         " (" + someNames(orphans) + "); closed");
    return adoption;
}

}  // namespace carry
