#include "journal/Journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/Crc32c.h"
#include "core/platform.h"
#include "journal/JournalFormat.h"

namespace {

// A segment is a file of this size, its blocks reserved when it is made (a full disk is then
// an error when the segment is made, never a fault while it is written), and mapped whole
// while it is current: a record is two copies into the page cache, no system call. Its file
// is used again once the horizon has passed it (two are kept in reserve), so the page cache
// keeps its pages.
//   Written with a system call per batch, the journal cost more than the rest of the server
//   put together at 400,000 messages a second (+0.64 us a message against 1.21 us).
constexpr uint64_t kSegmentBytes = 32ull << 20;
constexpr size_t kSpareSegments = 2;

// What a settings file of ours can hold, at the most.
constexpr size_t kMostRunBytes = 64u << 20;

bool writeAll(int fd, const void* data, size_t length, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

std::string Journal::directoryOf(const std::string& outputDirectory) {
    return outputDirectory + "/.journal/";
}

Journal::Journal(const std::string& outputDirectory, uint64_t generation, Reporter& reporter)
    : outputDirectory_(outputDirectory),
      directory_(directoryOf(outputDirectory)),
      generation_(generation),
      reporter_(reporter) {}

std::error_code Journal::prepareDirectory(const std::string& outputDirectory, Reporter& reporter) {
    const std::string directory = directoryOf(outputDirectory);
    const std::string name = outputDirectory + "/.journal";
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) return platform::errnoCode(errno);
        struct stat sb;
        if (stat(directory.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == geteuid() &&
            (sb.st_mode & 022) == 0)
            return {};
        const std::string aside =
            name + ".refused." + std::to_string(static_cast<long long>(time(nullptr)));
        if (rename(name.c_str(), aside.c_str()) != 0) return platform::errnoCode(errno);
        reporter.problem("journal: " + name +
                         " was not a directory of this server's own (a link elsewhere, another "
                         "owner, or writable by others); set aside as " +
                         aside);
    }
    return platform::errnoCode(EPERM);
}

Journal::~Journal() {
    stopSyncing();
    if (map_) munmap(map_, kSegmentBytes);
    if (segmentFd_ >= 0) close(segmentFd_);
    if (stateFd_ >= 0) close(stateFd_);
}

std::unique_ptr<Journal> Journal::start(const std::string& outputDirectory,
                                        const JournalSettings& settings, Reporter& reporter,
                                        std::error_code& error) {
    const std::string directory = directoryOf(outputDirectory);
    if ((error = prepareDirectory(outputDirectory, reporter))) return nullptr;
    // After every generation there is, finished or not.
    std::vector<std::string> names;
    if ((error = platform::listDirectory(directory, names))) return nullptr;
    uint64_t last = 0;
    for (const std::string& name : names) {
        uint64_t generation = 0, seq = 0;
        if (journal::parseSegmentName(name, generation, seq) ||
            journal::parseRunName(name, generation))
            last = std::max(last, generation);
    }
    std::unique_ptr<Journal> journal(new Journal(outputDirectory, last + 1, reporter));
    if ((error = journal->openGeneration(settings))) return nullptr;
    // Generations a recovery could not finish: where their streams stopped inside a line.
    for (const std::string& name : names) {
        uint64_t generation = 0;
        if (!journal::parseRunName(name, generation)) continue;
        for (const SlotFile::Entry& entry :
             SlotFile::read(directory + journal::stateName(generation)).entries) {
            const SlotState& slot = entry.state;
            if (entry.good && slot.firstId != 0 && slot.firstOffset > 0 && !slot.date.empty())
                journal->cutLines_.insert(outputDirectory + "/" + slot.identity + "/" + slot.date +
                                          "." + std::to_string(slot.fileNo));
        }
    }
    return journal;
}

bool Journal::lineCutIn(const std::string& directory, const std::string& date,
                        int64_t fileNo) const {
    return !cutLines_.empty() && cutLines_.count(directory + date + "." + std::to_string(fileNo));
}

// The run's settings, replaced whole (a new file renamed over the old one): recovery reads the
// old settings or the new ones, never a mix.
std::error_code Journal::writeRun() {
    const std::string run = journal::encodeSettings(settings_);
    const std::string runPath = directory_ + journal::runName(generation_);
    const std::string tmp = runPath + ".tmp";
    {
        unlink(tmp.c_str());  // a stale one, without following it
        const int fd = open(
            tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) return platform::errnoCode(errno);
        // With journal_sync_ms the journal is to outlive a power loss: its segments are no use
        // without the settings they were written under, so those reach the disk first.
        const bool ok = writeAll(fd, run.data(), run.size(), 0) &&
                        (settings_.syncMs == 0 || fdatasync(fd) == 0);
        const int err = errno;
        close(fd);
        if (!ok) return platform::errnoCode(err ? err : EIO);
    }
    if (rename(tmp.c_str(), runPath.c_str()) != 0) return platform::errnoCode(errno);
    if (settings_.syncMs > 0) {
        // The name, too.
        const int dir = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return platform::errnoCode(errno);
        const bool synced = fsync(dir) == 0;
        const int err = errno;
        close(dir);
        if (!synced) return platform::errnoCode(err);
    }
    return {};
}

std::error_code Journal::updateGroups(const std::map<std::string, std::string>& groups) {
    settings_.groups = groups;
    return writeRun();
}

std::error_code Journal::openGeneration(const JournalSettings& settings) {
    // The output directory's identity: a journal copied in from elsewhere is not replayed.
    if (!journal::directoryIdentity(outputDirectory_, directoryIdentity_))
        return platform::errnoCode(errno);

    settings_ = settings;
    if (std::error_code error = writeRun()) return error;

    stateFd_ = open((directory_ + journal::stateName(generation_)).c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (stateFd_ < 0) return platform::errnoCode(errno);
    writeStateHeader();
    if (!nextSegment(1)) return platform::errnoCode(EIO);
    syncMs_ = settings.syncMs;
    if (syncMs_ > 0) syncer_ = std::thread([this] { syncLoop(); });
    return {};
}

journal::StateOwner Journal::stateOwner(const std::string& outputDirectory, uint64_t generation) {
    journal::DirectoryIdentity identity;
    journal::directoryIdentity(outputDirectory, identity);
    return {generation, identity.inode, identity.birth};
}

std::unique_ptr<Journal> Journal::reopen(const std::string& outputDirectory, uint64_t generation,
                                         Reporter& reporter, std::error_code& error,
                                         bool freshState) {
    std::unique_ptr<Journal> journal(new Journal(outputDirectory, generation, reporter));
    journal->writing_ = false;
    journal::directoryIdentity(outputDirectory, journal->directoryIdentity_);
    const std::string path = journal->directory_ + journal::stateName(generation);
    const SlotFile file = freshState ? SlotFile() : SlotFile::read(path);
    for (const SlotFile::Entry& entry : file.entries) {
        journal->slotVersions_.push_back(entry.version);
        if (entry.good) journal->slotOf_[entry.state.identity] = journal->slotCount_;
        ++journal->slotCount_;
    }
    // Slots go on in the layout the file has: one of a version before the header, or one
    // whose header is lost, keeps its slots where they are (their indexes were read so).
    journal->stateHeaded_ = file.headed || file.entries.empty();
    journal->stateHeaderVersion_ = file.headerVersion;
    journal->stateCounted_ = file.entries.size();
    journal->stateFd_ = journal::openOwned(path, O_RDWR);
    if (journal->stateFd_ < 0 && errno == ENOENT)
        journal->stateFd_ = journal::openOwned(path, O_RDWR | O_CREAT | O_EXCL);
    if (journal->stateFd_ < 0) {
        error = platform::errnoCode(errno);
        return nullptr;
    }
    if (freshState && ftruncate(journal->stateFd_, 0) != 0) {
        error = platform::errnoCode(errno);
        return nullptr;
    }
    if (!file.headed && journal->stateHeaded_) journal->writeStateHeader();
    return journal;
}

// ---- Segments -----------------------------------------------------------------------------

void Journal::retire() {
    const uint64_t horizon = (syncMs_ > 0 ? durableHorizon_ : horizon_).load();
    while (segments_.size() >= 2 && segments_[1].firstId <= horizon) {
        const std::string name = directory_ + journal::segmentName(generation_, segments_[0].seq);
        segments_.pop_front();
        if (spares_.size() < kSpareSegments) {
            // Renamed out of the series at once: recovery reads only what holds lines.
            const std::string spare = directory_ + "spare." + std::to_string(generation_) + "." +
                                      std::to_string(++sparesMade_);
            if (rename(name.c_str(), spare.c_str()) == 0) {
                spares_.push_back(spare);
                continue;
            }
        }
        unlink(name.c_str());
    }
}

// The segment is made ready under a name of its own (a spare, or a new file) and renamed into
// the series only then: a kill in between leaves a spare, never a segment whose header is
// another's or missing, which recovery would have to call damage.
bool Journal::nextSegment(uint64_t firstId) {
    retire();
    const uint64_t seq = segments_.empty() ? 1 : segments_.back().seq + 1;
    const std::string path = directory_ + journal::segmentName(generation_, seq);
    std::string source;
    int fd = -1;
    if (!spares_.empty()) {
        source = spares_.front();
        spares_.pop_front();
        fd = journal::openOwned(source, O_RDWR);
    }
    if (fd < 0) {
        source = directory_ + "spare." + std::to_string(generation_) + "." +
                 std::to_string(++sparesMade_);
        fd = open(source.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    void* map = MAP_FAILED;
    if (fd >= 0) {
        struct stat sb;
        int err = fstat(fd, &sb) == 0 ? 0 : errno;
        if (!err && static_cast<uint64_t>(sb.st_size) < kSegmentBytes)
            err = posix_fallocate(fd, 0, static_cast<off_t>(kSegmentBytes));
        if (!err) {
            map = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                       fd, 0);
            if (map == MAP_FAILED) err = errno;
        }
        if (!err) {
            journal::SegmentHeader header{};
            header.magic = journal::kSegmentMagic;
            header.version = journal::kVersion;
            header.generation = generation_;
            header.seq = seq;
            header.firstId = firstId;
            header.directoryInode = directoryIdentity_.inode;
            header.directoryBirth = directoryIdentity_.birth;
            header.crc = journal::segmentCrc(header);
            std::memcpy(map, &header, sizeof header);
            // The first record's place is zeros (see JournalFormat.h), whatever a spare held.
            std::memset(static_cast<char*>(map) + sizeof header, 0, sizeof(journal::RecordHeader));
            if (rename(source.c_str(), path.c_str()) != 0) err = errno;
        }
        if (err) {
            if (map != MAP_FAILED) munmap(map, kSegmentBytes);
            close(fd);
            unlink(source.c_str());
            fd = -1;
            errno = err;
        }
    }
    if (fd < 0) {
        const int err = errno;
        reporter_.problem("journal: cannot write " + path + ": " + std::strerror(err ? err : EIO) +
                          "; until the next start, messages are held in memory only");
        writing_ = false;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(syncMutex_);
        if (map_) munmap(map_, kSegmentBytes);
        if (segmentFd_ >= 0) {
            if (syncMs_ > 0) {
                leftFds_.push_back(segmentFd_);
            } else {
                close(segmentFd_);
            }
        }
        segmentFd_ = fd;
        map_ = static_cast<char*>(map);
    }
    segments_.push_back({seq, firstId});
    offset_ = sizeof(journal::SegmentHeader);
    return true;
}

bool Journal::write(MessageBatch& batch) {
    const size_t count = batch.size();
    if (count == 0) return false;
    batch.firstId = nextId_;
    nextId_ += count;
    if (!writing_) return false;

    journal::RecordHeader header{};
    header.magic = journal::kRecordMagic;
    header.firstId = batch.firstId;
    header.received = static_cast<int64_t>(batch.received);
    header.count = static_cast<uint32_t>(count);
    header.textBytes = static_cast<uint32_t>(batch.bytes().size());
    const uint64_t total =
        sizeof header + count * sizeof(MessageBatch::Item) + batch.bytes().size();
    if (offset_ + total > kSegmentBytes && offset_ > sizeof(journal::SegmentHeader)) {
        if (!nextSegment(batch.firstId)) return false;
    }
    header.seq = segments_.back().seq;
    header.crc = journal::recordCrc(header, batch.items(), batch.bytes().data());
    const size_t itemBytes = count * sizeof(MessageBatch::Item);

    if (offset_ + total <= kSegmentBytes) {
        char* at = map_ + offset_;
        std::memcpy(at + sizeof header, batch.items(), itemBytes);
        std::memcpy(at + sizeof header + itemBytes, batch.bytes().data(), batch.bytes().size());
        // The next record's place is cleared before this one is published, and the magic goes
        // last (one store): a record a kill cuts short has none, and reads as the segment's
        // end; what follows the last record is zeros however the file was used before.
        std::memset(at + total, 0,
                    static_cast<size_t>(
                        std::min<uint64_t>(sizeof header, kSegmentBytes - offset_ - total)));
        std::atomic_signal_fence(std::memory_order_release);
        std::memcpy(at + sizeof header.magic,
                    reinterpret_cast<const char*>(&header) + sizeof header.magic,
                    sizeof header - sizeof header.magic);
        std::atomic_signal_fence(std::memory_order_release);
        std::memcpy(at, &header.magic, sizeof header.magic);
        offset_ += total;
        recordedEnd_.store(nextId_, std::memory_order_release);
        return true;
    }

    // A record larger than a whole segment (no batch of ours is) goes past the mapping by
    // write(), and the next record begins a new segment.
    struct iovec iov[3] = {
        {&header, sizeof header},
        {const_cast<MessageBatch::Item*>(batch.items()), count * sizeof(MessageBatch::Item)},
        {const_cast<char*>(batch.bytes().data()), batch.bytes().size()},
    };
    uint64_t done = 0;
    while (done < total) {
        // After a short write, the rest goes out as one piece.
        ssize_t n;
        if (done == 0) {
            n = pwritev(segmentFd_, iov, 3, static_cast<off_t>(offset_));
        } else {
            std::string rest;
            rest.append(reinterpret_cast<const char*>(&header), sizeof header);
            rest.append(reinterpret_cast<const char*>(batch.items()),
                        count * sizeof(MessageBatch::Item));
            rest += batch.bytes();
            n = pwrite(segmentFd_, rest.data() + done, rest.size() - done,
                       static_cast<off_t>(offset_ + done));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            reporter_.problem("journal: cannot write " + directory_ +
                              journal::segmentName(generation_, header.seq) + ": " +
                              std::strerror(err) +
                              "; until the next start, messages are held in memory only");
            writing_ = false;
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    offset_ = kSegmentBytes;
    recordedEnd_.store(nextId_, std::memory_order_release);
    return true;
}

// ---- Slots --------------------------------------------------------------------------------

int Journal::openSlot(const std::string& identity) {
    if (stateFd_ < 0 || identity.size() > journal::kMostSlotIdentity) return -1;
    auto known = slotOf_.find(identity);
    if (known != slotOf_.end()) return known->second;
    slotVersions_.push_back(0);
    return slotCount_++;
}

void Journal::writeSlot(int slot, const SlotState& state) {
    if (slot < 0 || stateFd_ < 0 || state.identity.size() > journal::kMostSlotIdentity) return;
    const uint64_t version = ++slotVersions_[static_cast<size_t>(slot)];
    const std::string copy = journal::encodeSlot(version, state);
    // One page holds the whole copy: a kill cannot tear it, only a power cut can.
    writeAll(stateFd_, copy.data(), copy.size(),
             static_cast<off_t>(journal::slotCopyOffset(slot, version, stateHeaded_)));
    if (stateHeaded_ && static_cast<uint64_t>(slot) >= stateCounted_) {
        stateCounted_ = static_cast<uint64_t>(slot) + 1;
        writeStateHeader();
    }
}

void Journal::writeStateHeader() {
    const uint64_t version = ++stateHeaderVersion_;
    const std::string copy = journal::encodeStateHeader(
        version, stateCounted_, {generation_, directoryIdentity_.inode, directoryIdentity_.birth});
    writeAll(stateFd_, copy.data(), copy.size(),
             static_cast<off_t>((version % 2) * journal::kSlotCopyBytes));
}

std::map<std::string, SlotState> Journal::readSlots(const std::string& path) {
    std::map<std::string, SlotState> slots;
    for (const SlotFile::Entry& entry : SlotFile::read(path).entries) {
        if (entry.good) slots[entry.state.identity] = entry.state;
    }
    return slots;
}

bool Journal::readSettings(const std::string& path, JournalSettings& settings) {
    std::string bytes;
    return journal::readOwned(path, kMostRunBytes, bytes) &&
           journal::decodeSettings(bytes, settings);
}

// ---- The end of a run, and syncing --------------------------------------------------------

// In an order a kill at any point leaves harmless: the segments first (a generation that
// lost some of them still has slots saying their messages are written), then the slots,
// then the settings (a generation of settings alone is empty).
void Journal::discard() {
    stopSyncing();
    std::vector<std::string> names;
    platform::listDirectory(directory_, names);
    const std::string spare = "spare." + std::to_string(generation_) + ".";
    for (const std::string& name : names) {
        uint64_t generation = 0, seq = 0;
        if ((journal::parseSegmentName(name, generation, seq) && generation == generation_) ||
            name.compare(0, spare.size(), spare) == 0)
            unlink((directory_ + name).c_str());
    }
    unlink((directory_ + journal::stateName(generation_)).c_str());
    unlink((directory_ + journal::runName(generation_)).c_str());
    writing_ = false;
    // An orderly stop leaves the output directory as it found it: the journal's directory
    // goes too when nothing else is in it (damaged parts kept aside stay).
    rmdir(directory_.c_str());
}

void Journal::stopSyncing() {
    stopSyncer_.raise();
    if (syncer_.joinable()) syncer_.join();
    for (int fd : leftFds_) close(fd);
    leftFds_.clear();
}

void Journal::syncLoop() {
    while (!stopSyncer_.wait(static_cast<int>(syncMs_))) {
        // The slots behind this horizon were written before it was set.
        const uint64_t horizon = horizon_.load(std::memory_order_acquire);
        // Every record below this id is in a segment synced below: the current one, or one
        // left behind before the lock is taken (a segment is left under it).
        const uint64_t recorded = recordedEnd_.load(std::memory_order_acquire);
        std::vector<int> fds;
        bool synced = true;
        int current = -1;
        {
            std::lock_guard<std::mutex> lock(syncMutex_);
            fds.swap(leftFds_);
            if (segmentFd_ >= 0) {
                current = fcntl(segmentFd_, F_DUPFD_CLOEXEC, 0);
                synced = current >= 0;
                if (current >= 0) fds.push_back(current);
            }
        }
        std::vector<int> again;
        for (int fd : fds) {
            const bool ok = fdatasync(fd) == 0;
            synced &= ok;
            // A segment left behind whose sync failed is tried again at the next turn: the
            // durable id must not pass its records on the strength of later syncs.
            if (!ok && fd != current) {
                again.push_back(fd);
            } else {
                close(fd);
            }
        }
        if (!again.empty()) {
            std::lock_guard<std::mutex> lock(syncMutex_);
            leftFds_.insert(leftFds_.end(), again.begin(), again.end());
        }
        if (synced && recorded > durableId_.load(std::memory_order_relaxed)) {
            durableId_.store(recorded, std::memory_order_release);
            synced_.notify();
        }
        // Only a horizon whose segments and slots the disk holds may retire segments.
        if (stateFd_ >= 0 && fdatasync(stateFd_) == 0 && synced) durableHorizon_.store(horizon);
    }
}
