// Connections carried across a restart: the record read back as written and never trusted
// past what it can prove, the stop's messages to the store, and a start that adopts what it
// can read and closes the rest, one line for each fault. The service manager is the kit's
// notify socket; connections are real loopback ones.
#include "reception/ConnectionCarry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Crc32c.h"
#include "kit/files.h"
#include "kit/fixtures.h"
#include "kit/notify.h"
#include "kit/scoped.h"
#include "kit/server.h"

namespace {

using S = Framer::Saved;

// Builds an entry with the name, peer, idle time and framing given. If the address does not parse,
// the test fails naming it, but the entry is still returned.
CarriedConnection entry(const std::string& name, const std::string& address, uint64_t idleMs,
                        const S& framing) {
    CarriedConnection c;
    c.name = name;
    EXPECT_TRUE(parseAddress(address, c.peer)) << address;
    c.idleMs = idleMs;
    c.framing = framing;
    return c;
}

// One of each phase, an IPv6 peer and kept bytes of every value.
std::vector<CarriedConnection> sample() {
    // The kept bytes of entry 7-2 hold every byte value from 0 to 255 (NUL, CR, LF and high bytes
    // among them), so encode and decode must carry kept bytes as raw bytes.
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    // The framing fields come in the order phase, count, digits, frameBytes, lastCr, kept. Entry
    // 7-2 is a counted frame with 1 byte still to come and 256 read, all of them kept. Entry 7-3
    // is a delimited frame whose kept bytes end in the CR it flags as last.
    return {entry("tcp-carry-7-0", "192.0.2.7", 0, S()),
            entry("tcp-carry-7-1", "2001:db8::7", 599999, {S::Count, 4096, 4, 0, false, ""}),
            entry("tcp-carry-7-2", "192.0.2.8", 12, {S::Counted, 1, 0, 256, false, every}),
            entry("tcp-carry-7-3", "192.0.2.9", 1, {S::Delimited, 0, 0, 5, true, "<13>\r"})};
}

// `a` is what was written and `b` what was read back. Every entry read back must have fd -1, since
// a record holds no descriptors. Peers are compared by their text, so IPv4 and IPv6 peers compare
// the same way.
void expectSame(const std::vector<CarriedConnection>& a, const std::vector<CarriedConnection>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].name);
        EXPECT_EQ(b[i].fd, -1);
        EXPECT_EQ(b[i].name, a[i].name);
        EXPECT_EQ(addressText(b[i].peer), addressText(a[i].peer));
        EXPECT_EQ(b[i].idleMs, a[i].idleMs);
        const S &x = a[i].framing, &y = b[i].framing;
        EXPECT_EQ(y.phase, x.phase);
        EXPECT_EQ(y.count, x.count);
        EXPECT_EQ(y.digits, x.digits);
        EXPECT_EQ(y.frameBytes, x.frameBytes);
        EXPECT_EQ(y.lastCr, x.lastCr);
        EXPECT_EQ(y.kept, x.kept);
    }
}

// The record with its body changed by `change` and its checksum made right again.
std::string resealed(const std::string& record, const std::function<void(std::string&)>& change) {
    // The last 4 bytes of a record are the CRC32C of all before it, least significant byte first.
    // Recomputing it after `change` lets decode get past the checksum and reach the check that the
    // test aims at.
    std::string body = record.substr(0, record.size() - 4);
    change(body);
    const uint32_t crc = crc32c(body.data(), body.size());
    for (int i = 0; i < 4; ++i) body += static_cast<char>((crc >> (8 * i)) & 0xff);
    return body;
}

// Also checks the all-or-nothing rule on every call: unless decode says Ok, it must have filled in
// no entries. Its reason and version are handed out only to callers that ask for them.
carry::Decoded decoded(const std::string& bytes, std::string* problem = nullptr,
                       uint32_t* version = nullptr) {
    std::vector<CarriedConnection> out;
    uint32_t v = 0;
    std::string why;
    const carry::Decoded d = carry::decode(bytes, out, v, why);
    EXPECT_TRUE(d == carry::Decoded::Ok || out.empty());
    if (problem) *problem = why;
    if (version) *version = v;
    return d;
}

TEST(ConnectionCarry, TheRecordIsReadBackAsWrittenAndItsNamesFollowTheStop) {
    // The record is named after the stopping process's number, and each connection after that name
    // plus its index in the record.
    EXPECT_EQ(carry::recordName(812), "tcp-carry-812");
    EXPECT_EQ(carry::connectionName(812, 1), "tcp-carry-812-1");
    const std::vector<CarriedConnection> written = sample();
    const std::string record = carry::encode(written);
    // The header is 20 bytes: the 16-byte magic line, then version 1 as four little-endian bytes.
    EXPECT_EQ(record.substr(0, 20), std::string("brindleaf-carry\n\x01\0\0\0", 20));
    std::vector<CarriedConnection> read;
    uint32_t version = 0;
    std::string problem;
    ASSERT_EQ(carry::decode(record, read, version, problem), carry::Decoded::Ok) << problem;
    expectSame(written, read);
    read.clear();
    // An empty list still makes a valid record, which reads back as no entries.
    ASSERT_EQ(carry::decode(carry::encode({}), read, version, problem), carry::Decoded::Ok);
    EXPECT_TRUE(read.empty());
}

// Whatever happened to the bytes, a record is read whole or not at all: cut anywhere, any bit
// flipped, or rewritten with a right checksum around an entry no stop writes.
TEST(ConnectionCarry, ARecordThatIsNotWholeIsRefusedWithItsReason) {
    const std::string record = carry::encode(sample());
    // Every strict prefix, the empty one and those that hold the whole version field among them,
    // reads as Damaged and never as OtherVersion.
    for (size_t length = 0; length < record.size(); ++length)
        EXPECT_EQ(decoded(record.substr(0, length)), carry::Decoded::Damaged) << length;
    // Each single-bit flip is left unsealed. A flip in bytes 16..19 still reads as OtherVersion
    // although the checksum no longer matches, so the version is judged before the checksum. A
    // flip anywhere else, the checksum's own bytes included, is Damaged.
    for (size_t at = 0; at < record.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = record;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
            // The version field (bytes 16..19) says another version; anything else is damage.
            EXPECT_EQ(decoded(flipped),
                      at >= 16 && at < 20 ? carry::Decoded::OtherVersion : carry::Decoded::Damaged)
                << "byte " << at << " bit " << bit;
        }
    }
    std::string problem;
    uint32_t version = 0;
    // Resealed with version 2, the record is refused as another version, and that version is
    // handed back, so the caller can name it.
    EXPECT_EQ(decoded(resealed(record, [](std::string& b) { b[16] = 2; }), &problem, &version),
              carry::Decoded::OtherVersion);
    EXPECT_EQ(version, 2u);

    // The first entry begins at byte 24: its name's length, then "tcp-carry-7-0"; the second
    // 59 bytes later (it keeps no bytes).
    const size_t name = 25, peer = name + 13, phase = peer + 16 + 8, entry0 = 59;
    // Offsets in the first entry: a one-byte name length at 24, the 13 name bytes at 25..37, a
    // 16-byte peer at 38, then 8 bytes, so the phase byte is at 62; the CR flag is 18 bytes past
    // the phase. The second entry's name is at 25 + 59 = 84. The entry count sits at byte 20: 100
    // runs past the record's bytes, and 3 of the 4 entries leaves the last one as trailing bytes.
    const struct {
        const char* what;
        std::function<void(std::string&)> change;
        const char* problem;
    } faults[] = {
        {"not a record", [](std::string& b) { b[0] = 'B'; }, "not a record"},
        {"more entries than it holds", [](std::string& b) { b[20] = 100; },
         "more entries than it holds"},
        {"fewer", [](std::string& b) { b[20] = 3; }, "bytes after its entries"},
        {"a name with a colon", [&](std::string& b) { b[name + 3] = ':'; },
         "entry 0: a name the store does not take"},
        {"a name of no bytes", [&](std::string& b) { b[name - 1] = 0; },
         "entry 0: a name the store does not take"},
        {"a name twice", [&](std::string& b) { b.replace(name + entry0, 13, "tcp-carry-7-0"); },
         "entry 1: a name twice"},
        {"an unknown phase", [&](std::string& b) { b[phase] = 7; },
         "entry 0: a framing no stream leaves"},
        {"a CR flag that is neither", [&](std::string& b) { b[phase + 18] = 2; },
         "entry 0: a framing no stream leaves"},
    };
    // Each change is resealed, so only its own fault can be found. The reason must match word for
    // word, entry index included.
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(decoded(resealed(record, f.change), &problem), carry::Decoded::Damaged);
        EXPECT_EQ(problem, f.problem);
    }
    // A byte appended shifts which four bytes are taken as the checksum, so it reads as a checksum
    // failure and not as bytes after the entries.
    EXPECT_EQ(decoded(record + "x", &problem), carry::Decoded::Damaged);
    EXPECT_EQ(problem, "checksum");
}

class Carry : public testutil::TempDirTest {
  protected:
    // With NOTIFY_SOCKET pointing at the kit's listener in the test directory, store and adopt
    // send their messages there as they would to the service manager.
    Carry() : notify(dir.file("notify.sock")) { env.set("NOTIFY_SOCKET", notify.path()); }
    // What `work` sends the "manager" meanwhile: each message's lines, its descriptors into
    // `fds` (closed by the test).
    std::vector<std::vector<std::string>> messages(const std::function<void()>& work,
                                                   std::vector<int>* fds = nullptr) {
        // Descriptors that come with a message go to the caller when `fds` is given, and are
        // otherwise closed here, so none stay open past the test.
        std::vector<std::vector<std::string>> all;
        for (testutil::NotifyMessage& m : notify.collectWhile(work)) {
            all.push_back(m.lines);
            for (int fd : m.fds) {
                if (fds) {
                    fds->push_back(fd);
                } else {
                    close(fd);
                }
            }
        }
        return all;
    }
    testutil::ScopedEnv env;
    testutil::NotifyListener notify;
};

// Only inode numbers are compared. A descriptor passed over the notify socket arrives as a new
// number for the same socket, so the numbers themselves cannot be compared.
bool sameFile(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino;
}

// The stop: each connection under its own name, kept through a hang-up, then the record that
// names them, sealed. Without a manager nothing is stored and nothing is said.
TEST_F(Carry, TheStopStoresEachConnectionThenTheRecordThatNamesThem) {
    testutil::LoopbackConnection a, b;
    // Names are left empty: store gives each connection its name.
    std::vector<CarriedConnection> carried = {
        entry("", "127.0.0.2", 5, S()), entry("", "127.0.0.3", 6, {S::Count, 1, 1, 0, false, ""})};
    carried[0].fd = a.server;
    carried[1].fd = b.server;
    std::string problem;
    std::vector<int> fds;
    const std::vector<std::vector<std::string>> got =
        messages([&] { carry::store(carried, problem); }, &fds);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(carried.size(), 2u);
    const std::string id = std::to_string(getpid());
    using Lines = std::vector<std::string>;
    EXPECT_EQ(got, (std::vector<Lines>{
                       {"FDSTORE=1", "FDNAME=tcp-carry-" + id + "-0", "FDPOLL=0"},
                       {"FDSTORE=1", "FDNAME=tcp-carry-" + id + "-1", "FDPOLL=0"},
                       {"FDSTORE=1", "FDNAME=tcp-carry-" + id, "FDPOLL=0"},
                   }));
    // Three descriptors arrive: the two connections and the record's file.
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_TRUE(sameFile(fds[0], a.server) && sameFile(fds[1], b.server));
    // Store writes the name it gave back into the caller's entry.
    EXPECT_EQ(carried[1].name, "tcp-carry-" + id + "-1");
    struct stat st;
    ASSERT_EQ(fstat(fds[2], &st), 0);
    // The record is read from the passed file at offset 0, at the size fstat reports. The write
    // seal means the stored record can no longer be changed through any descriptor.
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    ASSERT_EQ(pread(fds[2], &bytes[0], bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(fcntl(fds[2], F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
    std::vector<CarriedConnection> read;
    uint32_t version = 0;
    ASSERT_EQ(carry::decode(bytes, read, version, problem), carry::Decoded::Ok) << problem;
    carried[0].fd = carried[1].fd = -1;
    expectSame(carried, read);
    for (int fd : fds) close(fd);

    // An empty NOTIFY_SOCKET stands for no manager at all. Store then empties the list and reports
    // no problem; the connection is still the caller's to read and close.
    env.set("NOTIFY_SOCKET", "");
    carried = {entry("", "127.0.0.2", 5, S())};
    carried[0].fd = a.server;
    carry::store(carried, problem);
    EXPECT_TRUE(carried.empty()) << "nothing went to a store: the caller reads and closes it";
    EXPECT_EQ(problem, "");
}

// What a start is handed: records and connections of several stops, some of them faulty.
// Each fault is one line, what can be read is adopted, and every name leaves the store.
TEST_F(Carry, AStartAdoptsWhatItCanReadAndClosesTheRestWithALineForEachFault) {
    std::vector<std::unique_ptr<testutil::LoopbackConnection>> links;
    // The server end is taken out with std::exchange, so its LoopbackConnection will not close it.
    // The client end stays in `links[i]`, where i counts the calls in order: 0 for 901-0, up to 7
    // for tcp-carry-x.
    const auto connection = [&links] {
        links.emplace_back(new testutil::LoopbackConnection);
        return std::exchange(links.back()->server, -1);
    };
    // A record as the manager hands it back: an in-memory file holding the bytes.
    const auto file = [](const std::string& bytes) {
        const int fd = memfd_create("record", MFD_CLOEXEC);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return fd;
    };
    // A delimited frame left part way, with its 5 bytes kept, to show that framing survives when
    // its connection does not.
    const S half{S::Delimited, 0, 0, 5, false, "<13>h"};
    const std::string one = carry::encode({entry("tcp-carry-901-0", "127.0.0.2", 0, S())});
    std::string damaged = carry::encode({entry("tcp-carry-902-0", "127.0.0.2", 0, S())});
    // Byte 30 lies inside the first entry's name. It is flipped without resealing, so the checksum
    // fails.
    damaged[30] ^= 1;
    // A UDP socket on a port the system picks, read back so that the expected error line can name
    // the port.
    const int udp = testutil::bindUdpSocket("127.0.0.1", 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(udp, reinterpret_cast<sockaddr*>(&local), &length);
    // One case per fault: 901's record is version 9, and 902's is damaged. 903's record comes
    // after its first connection, and 903-1 is absent. 904-0 has no record. 905-0 comes twice and
    // 905-7 is not in its record. 906's one connection is UDP. tcp-carry-x fits no name.
    std::vector<HandedSockets::Handed> handed = {
        {file(resealed(one, [](std::string& b) { b[16] = 9; })), "tcp-carry-901"},
        {connection(), "tcp-carry-901-0"},
        {file(damaged), "tcp-carry-902"},
        {connection(), "tcp-carry-902-0"},
        {connection(), "tcp-carry-903-0"},
        {file(carry::encode({entry("tcp-carry-903-0", "127.0.0.3", 40, S()),
                             entry("tcp-carry-903-1", "127.0.0.4", 0, half)})),
         "tcp-carry-903"},
        {connection(), "tcp-carry-904-0"},
        {file(carry::encode({entry("tcp-carry-905-0", "127.0.0.5", 0, half)})), "tcp-carry-905"},
        {connection(), "tcp-carry-905-0"},
        {connection(), "tcp-carry-905-0"},
        {connection(), "tcp-carry-905-7"},
        {file(carry::encode({entry("tcp-carry-906-0", "127.0.0.6", 0, S())})), "tcp-carry-906"},
        {udp, "tcp-carry-906-0"},
        {connection(), "tcp-carry-x"},
    };
    const std::string errPath = dir.file("err");
    std::FILE* err = std::fopen(errPath.c_str(), "w");
    ASSERT_NE(err, nullptr);
    // Notes whether descriptor 0 is open, so the check after adopt can show it was left as found.
    const bool stdinOpen = fcntl(0, F_GETFD) >= 0;
    carry::Adoption adoption;
    // Adopt runs inside `messages`, so every removal it sends to the manager is collected.
    const std::vector<std::vector<std::string>> got = messages([&] {
        Reporter reporter(stdout, err);
        adoption = carry::adopt(handed, reporter);
    });
    std::fclose(err);
    // One line per fault. The line for connections without a record gives the count, names at most
    // three, and ends with "...".
    EXPECT_EQ(testutil::readFile(errPath),
              "brindleaf: tcp: the record of carried connections \"tcp-carry-901\" is of version "
              "9 (this server reads 1); its 1 connection closed\n"
              "brindleaf: tcp: the record of carried connections \"tcp-carry-902\" is damaged "
              "(checksum); its 1 connection closed\n"
              "brindleaf: tcp: 1 connection of the record \"tcp-carry-903\" did not come back "
              "from the service manager (\"tcp-carry-903-1\"); what each had sent of a frame is "
              "kept as it stands\n"
              "brindleaf: tcp: carried connection \"tcp-carry-906-0\" is not a TCP connection "
              "(UDP on IPv4, port " +
                  std::to_string(ntohs(local.sin_port)) +
                  "); closed\n"
                  "brindleaf: tcp: 4 carried connections came without their record "
                  "(\"tcp-carry-904-0\", \"tcp-carry-905-7\", \"tcp-carry-905-0\", ...); "
                  "closed\n");
    // The seven closed are 901-0, 902-0, 904-0, the earlier 905-0, 905-7, the UDP socket and
    // tcp-carry-x.
    EXPECT_EQ(adoption.closed, 7u);
    ASSERT_EQ(adoption.connections.size(), 3u);
    // The result holds the adopted connections and the entry whose connection never came back.
    // That entry has fd -1 but keeps its framing.
    const CarriedConnection &a = adoption.connections[0], &gone = adoption.connections[1],
                            &b = adoption.connections[2];
    EXPECT_EQ(a.name, "tcp-carry-903-0");
    EXPECT_EQ(a.fd, handed[4].fd);
    EXPECT_EQ(a.idleMs, 40u);
    // An adopted connection is made non-blocking.
    EXPECT_TRUE(fcntl(a.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(gone.name, "tcp-carry-903-1");
    EXPECT_EQ(gone.fd, -1);
    EXPECT_EQ(gone.framing.kept, "<13>h");
    EXPECT_EQ(b.name, "tcp-carry-905-0");
    EXPECT_EQ(b.fd, handed[9].fd) << "of a name given twice, the later";
    EXPECT_EQ(addressText(b.peer), "127.0.0.5");
    // Each closed one's sender sees its end; the adopted ones (903-0 and the later 905-0) stay,
    // and nothing else is closed.
    for (size_t i = 0; i < links.size(); ++i) {
        char byte;
        const bool ended = recv(links[i]->client, &byte, 1, MSG_DONTWAIT) == 0;
        EXPECT_EQ(ended, i != 2 && i != 5) << "connection " << i;
    }
    EXPECT_EQ(fcntl(0, F_GETFD) >= 0, stdinOpen) << "standard input is as it was";
    close(a.fd);
    close(b.fd);
    std::set<std::string> removed;
    // Each message is exactly FDSTOREREMOVE=1 and an FDNAME= line; substr(7) drops the 7
    // characters of "FDNAME=".
    for (const std::vector<std::string>& m : got) {
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0], "FDSTOREREMOVE=1");
        removed.insert(m[1].substr(7));
    }
    std::set<std::string> names;
    for (const HandedSockets::Handed& h : handed) names.insert(h.name);
    // Removed are all handed names, those of damaged records, duplicates and tcp-carry-x included.
    EXPECT_EQ(removed, names) << "every name leaves the store at once";
}

}  // namespace
