// One log destination: a directory with a daily series of numbered files cut at a size
// limit. Lines gather in a LineBuffer and reach the disk in write passes, cut byte for byte
// at the limit (where the cut falls: SizeCut.h); the first entry of a new day continues that
// day's series and archives the day before. The series on disk is a LogSeries, the current
// file a LogFile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"
#include "files/Archiver.h"
#include "files/LineBuffer.h"
#include "files/LogFile.h"
#include "files/LogFormat.h"
#include "files/LogSeries.h"
#include "files/MemoryBound.h"
#include "files/RotatorSlot.h"
#include "files/SizeCut.h"
#include "files/WriteRound.h"
#include "journal/Journal.h"

class LogRotator;

// What a rotator is handed by its owner: the clock, the bound on unwritten lines of all
// rotators, where its reports go, the cache of the clock texts, the journal with the id of the
// message being dispatched (every message before it has been handed to its rotator), the
// owner's write rounds, and the archiver that roll-overs hand past days to (without one, the
// context has its own, which archives at once in the rotator's thread). One context serves
// every rotator of one thread and outlives them.
struct RotatorContext {
    RotatorContext(const platform::Clock& c, MemoryBound& b, Reporter& r, Journal* j = nullptr,
                   Archiver* a = nullptr)
        : clock(c),
          bound(b),
          reporter(r),
          journal(j),
          ownArchiver(a ? nullptr : new Archiver(r, inlineArchiving())),
          archiver(a ? *a : *ownArchiver) {}
    const platform::Clock& clock;
    MemoryBound& bound;
    Reporter& reporter;
    logformat::StampCache stamps;
    Journal* journal;
    uint64_t nextId = 0;
    // What the rotators' writes did, for the statistics.
    WriteCounters writes;
    // What write-outs and write passes may still write in this round of the owner's; a
    // write-out that finds it spent waits there for the next round.
    WriteRound round;
    // Rotators whose directory has reached its day limit and whose end of that is still to be
    // told (see LogRotator::endDayLimitIfDayChanged).
    unsigned dayLimited = 0;

  private:
    std::unique_ptr<Archiver> ownArchiver;
    static ArchiverSettings inlineArchiving() {
        ArchiverSettings settings;
        settings.ownThread = false;
        return settings;
    }

  public:
    Archiver& archiver;
};

class LogRotator : private BoundHolder {
  public:
    // Creates the directory (with missing parents) and continues today's highest-numbered
    // file. A directory that cannot be made or listed is reported, and the rotator takes
    // entries all the same: they wait in its buffer until a later pass can write them (see
    // failure()).
    LogRotator(RotatorContext& context, const std::string& directory, int _maxLogFileSize,
               bool _rawOutput);
    // A rotator that goes on where the journal's slot says its stream stopped (recovery):
    // its current file is the slot's, and the entries replayed to it skip what that file
    // already holds. A slot without a date names no file (the directory could not be made):
    // the rotator starts as a new one and skips only the entries the slot says are gone.
    LogRotator(RotatorContext& context, const std::string& directory, int _maxLogFileSize,
               bool _rawOutput, const SlotState& resume);
    ~LogRotator();
    LogRotator(const LogRotator&) = delete;
    LogRotator& operator=(const LogRotator&) = delete;

    void setIdentity(std::string theIdentity);
    // The identity: the name of its directory below the output directory.
    const std::string& directoryName() const { return identity; }

    // Adds one entry at the clock's time; `buffer` (the caller's time stamp) is not used.
    void addEntry(std::string buffer, std::string sourceAddress, std::string echoBuffer);
    // Adds one entry at `now`, the message with journal id `id`, without copies: what the
    // dispatcher calls. False when the line is dropped past the day limit. `answered`: its
    // sender is answered once it is safe (RELP), so past the memory bound this buffer drops
    // nothing while it holds the line (see dropForBound).
    bool addEntry(time_t now, uint64_t id, const char* sourceAddress, size_t addressLength,
                  const char* text, size_t textLength, bool answered = false);
    // Recovery without a slot for this rotator (the state file lost or damaged): where its
    // files stand is found from their content once the replay is over (see ReplayMatch.h).
    void resumeByContent();
    // Recovery: adds the entry unless the files already hold it.
    void replayEntry(time_t now, uint64_t id, const char* sourceAddress, size_t addressLength,
                     const char* text, size_t textLength);

    std::string buildLogFileName(std::string sToday, int64_t fileNo);
    bool checkIfDayChanged();
    bool direxists(std::string strPath);

    // The write pass, when more than 60 s have passed since the last write.
    void TimelyFileWrite();
    void TimelyFileWrite(time_t now);
    bool isIfMaxFileSizeReached();
    int64_t getLatestLogFile();

    // ---- Beyond the pass on message arrival ----
    // Seconds between the end of one write and the next pass: a pass is due when more than
    // this many have gone by.
    static constexpr double kWriteInterval = 60.0;
    // The same on the steady clock, which setting the wall clock does not move: a pass is
    // also due when more than this has gone by there. While the wall clock runs on, this
    // never comes first (61 s steady mean at least 61 s on the wall); a wall clock set back
    // an hour delays a due pass by a second at most instead of an hour.
    static constexpr int64_t kSteadyWriteIntervalMs = 61000;
    bool isWriteDue(time_t now) const {
        return difftime(now, lastTimeOfFileWrite) > kWriteInterval ||
               context.clock.steadyMs() - lastWriteSteadyMs > kSteadyWriteIntervalMs;
    }
    // A hint that an entry comes soon: start loading what addEntry touches.
    void prefetchForEntry() const {
        __builtin_prefetch(this);
        fileBuffer.prefetchEnd();
    }
    time_t lastWriteTime() const { return lastTimeOfFileWrite; }
    int64_t lastWriteSteady() const { return lastWriteSteadyMs; }
    size_t bufferedBytes() const { return fileBuffer.size(); }
    // A write-out that waited for this round (see WriteRound): done now when the buffer is
    // still over the limit.
    void deferredWriteOut(time_t now);
    // Writes the whole buffer now, with the normal cuts (used at the stop). True when
    // nothing is left unwritten.
    bool flushAll();
    bool flushAll(time_t now);
    // Lines (or remainders of lines) still in the buffer.
    size_t unwrittenLines() const { return fileBuffer.lines(); }
    // Entries added since the rotator was made (replayed ones too), for the statistics.
    uint64_t entries() const { return entryCount; }
    const std::string& currentFileName() const { return currentOutFile; }
    // The day of the current file, and of the last entry (ddmmYYYY): they differ when a step
    // after midnight carried the series into the new day before its first entry.
    const std::string& currentFileDate() const { return currentOutFileDate; }
    const std::string& entryDate() const { return sTimePrevious; }
    // The day of the last entry when the rotator was made (resumed: of the run it goes on from).
    const std::string& startDate() const { return startDate_; }
    const std::string& directory() const { return series.directory(); }
    int64_t currentFileNumber() const { return currentOutFileNo; }
    int64_t currentFileSize() const { return currentOutFileSize; }
    // Why the directory cannot be made or listed, while that lasts; empty otherwise. The
    // rotator keeps its lines and tries again at each pass (also making a directory that is
    // gone); the operator reads one line when it begins and one when it ends.
    const std::error_code& failure() const { return directoryFailure; }

    // ---- directory_day_mb ----
    // What the directory may write in one day, in bytes; 0: no limit. A line that would take
    // the day's bytes past it is dropped and counted: neither buffered nor written. The day's
    // bytes are its series on disk plus what the buffer holds, which a replay after a crash
    // counts again line by line (the files hold what they held, the buffer is filled again
    // from the journal): a replay decides each line as the run that received it did.
    //   limit 1000, the day's files 900 bytes, 60 buffered: a line of 50 is dropped (1010),
    //   one of 40 after it is kept (1000).
    // A change of the limit ends a time past it (told), and holds from the next line on.
    void setDayLimit(uint64_t bytes);
    // Lines dropped past the day limit since the start.
    uint64_t dayLimitDropped() const { return dayDropped_; }
    // Past its limit now (until the day ends).
    bool dayLimited() const { return !dayLimitedDate_.empty(); }
    // The owner asks now and then: a time past the limit ends with its day, told also when no
    // line of the new day has come yet.
    void endDayLimitIfDayChanged(time_t now);

    // ---- A disk that refuses (see WriteRound's turns) ----
    // Its last write failed, and with turns on it waits for the owner's turn.
    bool stalled() const { return stalled_; }
    // The owner's turn: writes up to `most` bytes of the buffer as a pass would (cut at the
    // limit). False when the write failed. Once the buffer is empty the rotator writes by
    // itself again (stalled() false).
    bool writeInTurn(time_t now, uint64_t most);

    // Takes a slot in the context's journal under the rotator's identity and fills it.
    void attachJournal();
    // Tells the slot where the stream stands now. With nothing buffered it then says that no
    // message before the context's next one is wanted here: a reload that sends other senders
    // here from now on tells it, so that a replay does not take their earlier lines (written
    // into their old directories) here as well.
    void tellJournal() { writeSlot(); }
    // The oldest journal id whose message the files may still lack, as the journal was last
    // told; 0 when the buffer is empty.
    uint64_t oldestNeededId() const { return fileBuffer.empty() ? 0 : journalSlot.needs(); }

  private:
    // What every entry touches comes first, in one cache line with the buffer's own fields.
    LineBuffer fileBuffer;
    bool rawOutput;
    int maxLogFileSize;
    uint64_t dayLimit_ = 0;
    time_t lastTimeOfFileWrite = 0;
    int64_t lastWriteSteadyMs = 0;  // the steady clock at lastTimeOfFileWrite
    time_t lastEntrySecond = -1;    // the clock's second at the last entry
    uint64_t entryCount = 0;
    RotatorContext& context;

    LogSeries series;
    std::string sTime;
    std::string sTimePrevious;
    std::string startDate_;
    std::string currentOutFile;
    std::string currentOutFileDate;
    int64_t currentOutFileNo = 0;
    // The current file is one a listing of the directory found (the series goes on there);
    // false until the directory can be made and listed, and again once it is gone.
    bool fileKnown = false;
    bool writeOutDeferred = false;  // waits in the context's round for the next one
    // Bytes at the front of the buffer that a write-out under way still puts into the current
    // file before the next one begins (see writeOut).
    uint64_t writeOutLeft = 0;
    LogFile currentOutFileStream;
    int64_t currentOutFileSize = 0;  // 64 bits: the write-out over the limit may pass 2 GiB
    std::string identity;

    // Write failures: reported once when they begin, retried at later passes.
    bool writeFailing = false;
    bool stalled_ = false;  // waiting in the round's turns
    time_t lastFailedWriteOut = -1;
    std::error_code directoryFailure;
    // Days whose files are still to be handed to the archiver (the listing failed at the
    // roll-over).
    std::set<std::string> datesToArchive;

    // The day limit's count: the bytes of the series of dayDate_ on disk (when dayKnown_),
    // and a time past the limit (the day it began; "" none) with what it dropped.
    bool dayKnown_ = false;
    std::string dayDate_;
    uint64_t dayOnDisk_ = 0;
    std::string dayLimitedDate_;
    uint64_t dayDropped_ = 0;
    uint64_t dayDroppedNow_ = 0;

    // The journal's slot, and what recovery still passes over.
    RotatorSlot journalSlot;
    // The replayed stream held against what the files hold: the writes held back go on.
    void concludeReplay();

    void start(time_t now);
    bool settle();
    bool readyToWrite();
    void directoryFailed(const char* what, const std::error_code& error);
    void restartInterval();
    void writePass(time_t now);
    void nextFile(time_t now);
    void dayRollOver(time_t now);
    void openCurrentSizeFromDisk();
    void openFailed(const std::error_code& error);
    size_t writeCurrent(const char* data, size_t length);
    size_t writeFront(size_t length);
    void writeSlot();
    void setCurrentFile(const std::string& date, int64_t number);
    // A write-out is under way, or the buffer has outgrown the limit (see SizeCut.h).
    bool writeOutDue() const {
        return writeOutLeft > 0 || sizecut::outgrown(fileBuffer.size(), maxLogFileSize);
    }
    void writeOut(time_t now);
    void writeOutPart(time_t now, uint64_t most);
    void replayWriteOut(time_t now);
    // The first `length` bytes of the buffer into the day's files, cut at the limit; returns
    // the bytes written (fewer when a write fell short).
    uint64_t cutIntoFiles(time_t now, uint64_t length);
    void tracePass(uint64_t length);
    uint64_t passOver(time_t now, uint64_t length);
    void deferWriteOut();
    size_t heldBytes() const override { return fileBuffer.size(); }
    // Drops nothing while the buffer holds the line of a message whose sender is answered once
    // it is safe (RELP): it was answered when the journal recorded it, or will be once its file
    // holds it, and either answer must hold. Lines are dropped oldest first, so the lines after
    // such a line wait with it.
    //   buffer 7 (udp), 9 (relp), 12 (udp): drops nothing until 9 is written
    size_t dropForBound(uint64_t target) override;
    // A write failed: with turns on, the rotator waits for them.
    void stall();
    // With turns on, a stalled rotator does not write by itself.
    bool waitsForTurn() const { return stalled_ && context.round.takesTurns(); }
    // The day limit: whether the buffer as it is now (the new line in it) keeps within it.
    bool dayAllows();
    void countDayOnDisk();
    void dayLimitReached();
    void endDayLimit(const std::string& why);
    // Adds the entry; `kept`: a replayed line the files already hold the beginning of, which
    // the day limit let through the first time.
    bool addLine(time_t now, uint64_t id, const char* sourceAddress, size_t addressLength,
                 const char* text, size_t textLength, bool kept, bool answered = false);
    // The id of the last line added whose sender is answered (0: none yet).
    uint64_t answeredUpTo_ = 0;
};
