#include "journal/Journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "journal/JournalFormat.h"

namespace {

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

journal::DirectoryIdentity readIdentity(const std::string& outputDirectory, int& error) {
    journal::DirectoryIdentity identity;
    error = journal::directoryIdentity(outputDirectory, identity) ? 0 : errno;
    return identity;
}

}  // namespace

std::string Journal::directoryOf(const std::string& outputDirectory) {
    return outputDirectory + "/.journal/";
}

Journal::Journal(const std::string& outputDirectory, uint64_t generation, Reporter& reporter,
                 const SegmentRing::Shape& shape)
    : outputDirectory_(outputDirectory),
      directory_(directoryOf(outputDirectory)),
      generation_(generation),
      reporter_(reporter),
      directoryIdentity_(readIdentity(outputDirectory, identityError_)),
      directoryFd_(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      ring_(directory_, generation_, directoryIdentity_, shape) {}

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
    if (directoryFd_ >= 0) close(directoryFd_);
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
    // A 64 MB file system cannot hold a few segments of 32 MiB beside its log files.
    struct statvfs fs;
    const SegmentRing::Shape shape =
        statvfs(directory.c_str(), &fs) == 0
            ? SegmentRing::shapeFor(uint64_t{fs.f_blocks} * uint64_t{fs.f_frsize})
            : SegmentRing::Shape();
    std::unique_ptr<Journal> journal(new Journal(outputDirectory, last + 1, reporter, shape));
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

std::error_code Journal::updateDayLimits(const DayLimitsFrom& day) {
    std::vector<DayLimitsFrom>& days = settings_.dayLimits;
    if (days.empty() ? day.sameLimits(DayLimitsFrom()) : day.sameLimits(days.back())) return {};
    const uint64_t horizon = horizon_.load(std::memory_order_acquire);
    while (days.size() >= 2 && days[1].fromId <= horizon) days.erase(days.begin());
    days.push_back(day);
    return writeRun();
}

std::error_code Journal::updateHostFiling(const HostFiling& filing,
                                          const std::map<std::string, std::string>* groups) {
    if (groups) settings_.groups = *groups;
    settings_.hostFilingRecorded = true;
    settings_.hostFiling = filing;
    return writeRun();
}

std::error_code Journal::openGeneration(const JournalSettings& settings) {
    // The output directory's identity: a journal copied in from elsewhere is not replayed.
    if (identityError_) return platform::errnoCode(identityError_);

    settings_ = settings;
    if (std::error_code error = writeRun()) return error;

    stateFd_ = open((directory_ + journal::stateName(generation_)).c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (stateFd_ < 0) return platform::errnoCode(errno);
    writeStateHeader();
    if (!nextSegment(1)) return platform::errnoCode(EIO);
    syncMs_ = settings.syncMs;
    if (syncMs_ > 0) {
        ring_.keepLeftForSync();
        syncer_ = std::thread([this] { syncLoop(); });
    }
    return {};
}

std::unique_ptr<Journal> Journal::reopen(const std::string& outputDirectory, uint64_t generation,
                                         Reporter& reporter, std::error_code& error,
                                         bool freshState) {
    std::unique_ptr<Journal> journal(new Journal(outputDirectory, generation, reporter));
    journal->writing_ = false;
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

bool Journal::nextSegment(uint64_t firstId) {
    // Synced, only a horizon whose slots the disk holds may retire a segment.
    const uint64_t horizon = (syncMs_ > 0 ? durableHorizon_ : horizon_).load();
    const std::error_code error = ring_.next(firstId, horizon, out_ ? unrecordedFrom_ : 0);
    if (error) {
        if (!out_) stopWriting(ring_.nextPath(), error, firstId);
        return false;
    }
    // A long series, or spares it could not make ready: the disk is short. The dispatcher is
    // asked to write what the segments before the current one hold, so that they come back as
    // spares; and what it received while it could not record, until the horizon passes it.
    const SegmentRing::Shape& shape = ring_.shape();
    const bool short_ = ring_.seriesLength() > 1 &&
                        (ring_.sparesReady() < shape.ahead ||
                         (shape.longSeries > 0 && ring_.seriesLength() > shape.longSeries));
    uint64_t wanted = short_ ? ring_.firstIdBack(0) : 0;
    if (stretchEnd_ > horizon) {
        wanted = std::max(wanted, stretchEnd_);
    } else {
        stretchEnd_ = 0;
    }
    horizonWanted_.store(wanted, std::memory_order_relaxed);
    return true;
}

void Journal::stopWriting(const std::string& path, const std::error_code& error, uint64_t firstId) {
    reporter_.problem("journal: cannot write " + path + ": " + error.message() +
                      "; messages are held in memory only until it can write again (it tries "
                      "every second)");
    writing_ = false;
    out_ = true;
    outOfService_.store(true, std::memory_order_release);
    unrecordedFrom_ = firstId;
    retryAtMs_ = platform::monotonicMs() + retryEveryMs_;
    // Nothing is recorded now: the dispatcher writes every line it can, at once.
    horizonWanted_.store(UINT64_MAX, std::memory_order_relaxed);
}

bool Journal::writeAgain(uint64_t firstId) {
    if (!out_) return false;
    const int64_t now = platform::monotonicMs();
    if (now < retryAtMs_) return false;
    retryAtMs_ = now + retryEveryMs_;
    stretchEnd_ = firstId;
    if (!nextSegment(firstId)) return false;
    reporter_.problem("journal: writing " + directory_ +
                      journal::segmentName(generation_, ring_.seq()) + " again; the " +
                      std::to_string(firstId - unrecordedFrom_) +
                      " messages received meanwhile were held in memory only");
    out_ = false;
    outOfService_.store(false, std::memory_order_release);
    writing_ = true;
    return true;
}

void Journal::tryAgain() {
    // The next batch's first id: its record goes first in the segment made now.
    if (out_) writeAgain(nextId_);
}

bool Journal::write(MessageBatch& batch) {
    const size_t count = batch.size();
    if (count == 0) return false;
    batch.firstId = nextId_;
    nextId_ += count;
    if (!writing_ && !writeAgain(batch.firstId)) return false;

    journal::RecordHeader header{};
    header.magic = journal::kRecordMagic;
    header.firstId = batch.firstId;
    header.received = static_cast<int64_t>(batch.received);
    header.count = static_cast<uint32_t>(count);
    header.textBytes = static_cast<uint32_t>(batch.bytes().size());
    const uint64_t total =
        sizeof header + count * sizeof(MessageBatch::Item) + batch.bytes().size();
    if (total > ring_.room() && !ring_.fresh()) {
        if (!nextSegment(batch.firstId)) return false;
    }
    header.seq = ring_.seq();
    header.crc = journal::recordCrc(header, batch.items(), batch.bytes().data());
    const size_t itemBytes = count * sizeof(MessageBatch::Item);

    if (total <= ring_.room()) {
        char* at = ring_.place();
        std::memcpy(at + sizeof header, batch.items(), itemBytes);
        std::memcpy(at + sizeof header + itemBytes, batch.bytes().data(), batch.bytes().size());
        // The next record's place is cleared before this one is published, and the magic goes
        // last (one store): a record a kill cuts short has none, and reads as the segment's
        // end; what follows the last record is zeros however the file was used before.
        std::memset(at + total, 0,
                    static_cast<size_t>(std::min<uint64_t>(sizeof header, ring_.room() - total)));
        std::atomic_signal_fence(std::memory_order_release);
        std::memcpy(at + sizeof header.magic,
                    reinterpret_cast<const char*>(&header) + sizeof header.magic,
                    sizeof header - sizeof header.magic);
        std::atomic_signal_fence(std::memory_order_release);
        std::memcpy(at, &header.magic, sizeof header.magic);
        ring_.advance(total);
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
            n = pwritev(ring_.fd(), iov, 3, static_cast<off_t>(ring_.offset()));
        } else {
            std::string rest;
            rest.append(reinterpret_cast<const char*>(&header), sizeof header);
            rest.append(reinterpret_cast<const char*>(batch.items()),
                        count * sizeof(MessageBatch::Item));
            rest += batch.bytes();
            n = pwrite(ring_.fd(), rest.data() + done, rest.size() - done,
                       static_cast<off_t>(ring_.offset() + done));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            // What reached the file of the record is unpublished again: zeros where its magic
            // went, the segment's clean end (a place of the segment's own blocks, which a full
            // disk still takes).
            static const char zeros[sizeof header] = {};
            const ssize_t cleared =
                pwrite(ring_.fd(), zeros, sizeof zeros, static_cast<off_t>(ring_.offset()));
            (void)cleared;
            ring_.fill();
            stopWriting(directory_ + journal::segmentName(generation_, header.seq),
                        platform::errnoCode(err), batch.firstId);
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    ring_.fill();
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

// ---- The end of a run, and syncing --------------------------------------------------------

// In an order a kill at any point leaves harmless: the segments first (a generation that
// lost some of them still has slots saying their messages are written), then the slots,
// then the settings (a generation of settings alone is empty).
//
// The files go through the descriptor of the journal's directory, opened when the journal
// was: the output directory may have been moved away while the run went on and another made
// in its place, perhaps with another server's journal, of the same generation number even,
// in it. That one is never touched:
//   started in out, then "mv out out.old; mkdir out", a second server in out: this run's
//   files go from out.old/.journal/, and out/.journal/ stays whole.
void Journal::discard() {
    stopSyncing();
    journal::DirectoryIdentity now;
    const bool moved = !journal::directoryIdentity(outputDirectory_, now) ||
                       now.device != directoryIdentity_.device ||
                       now.inode != directoryIdentity_.inode;
    writing_ = false;
    out_ = false;
    outOfService_.store(false, std::memory_order_release);
    if (directoryFd_ < 0 && moved) {
        reporter_.problem("journal: " + outputDirectory_ +
                          " is no longer the directory this run started in; its journal is "
                          "left where it is");
        return;
    }
    std::vector<std::string> names;
    if (directoryFd_ >= 0) {
        const int listed = fcntl(directoryFd_, F_DUPFD_CLOEXEC, 0);
        if (DIR* d = listed >= 0 ? fdopendir(listed) : nullptr) {
            rewinddir(d);
            while (const dirent* e = readdir(d)) names.push_back(e->d_name);
            closedir(d);
        } else if (listed >= 0) {
            close(listed);
        }
    } else {
        platform::listDirectory(directory_, names);
    }
    const auto remove = [this](const std::string& name) {
        if (directoryFd_ >= 0) {
            unlinkat(directoryFd_, name.c_str(), 0);
        } else {
            unlink((directory_ + name).c_str());
        }
    };
    for (const std::string& name : names) {
        uint64_t generation = 0, seq = 0;
        if ((journal::parseSegmentName(name, generation, seq) && generation == generation_) ||
            journal::isSpareOf(name, generation_))
            remove(name);
    }
    remove(journal::stateName(generation_));
    remove(journal::runName(generation_));
    // An orderly stop leaves the output directory as it found it: the journal's directory
    // goes too when nothing else is in it (damaged parts kept aside stay). One moved away
    // stays, empty.
    if (!moved) rmdir(directory_.c_str());
}

void Journal::stopSyncing() {
    stopSyncer_.raise();
    if (syncer_.joinable()) syncer_.join();
    ring_.closeLeft();
    for (int fd : unsynced_) close(fd);
    unsynced_.clear();
}

void Journal::syncLoop() {
    while (!stopSyncer_.wait(static_cast<int>(syncMs_))) {
        // The slots behind this horizon were written before it was set.
        const uint64_t horizon = horizon_.load(std::memory_order_acquire);
        // Every record below this id is in a segment synced below: the current one, or one
        // left behind, which the ring hands over with it.
        const uint64_t recorded = recordedEnd_.load(std::memory_order_acquire);
        // The ring's lock is held only to take the descriptors, never across a sync.
        std::vector<int> fds;
        fds.swap(unsynced_);
        bool synced = ring_.takeForSync(fds);
        std::set<std::pair<dev_t, ino_t>> kept;
        for (int fd : fds) {
            if (fdatasync(fd) == 0) {
                close(fd);
                continue;
            }
            // A segment whose sync failed is synced again at the next turn (one descriptor of
            // each), and until it is, nothing counts as synced: the durable id must not pass
            // its records on the strength of later syncs.
            synced = false;
            struct stat st;
            if (fstat(fd, &st) == 0 && kept.insert({st.st_dev, st.st_ino}).second) {
                unsynced_.push_back(fd);
            } else {
                close(fd);
            }
        }
        if (synced && recorded > durableId_.load(std::memory_order_relaxed)) {
            durableId_.store(recorded, std::memory_order_release);
            synced_.notify();
        }
        // Only a horizon whose segments and slots the disk holds may retire segments.
        if (stateFd_ >= 0 && fdatasync(stateFd_) == 0 && synced) durableHorizon_.store(horizon);
    }
}
