#include "files/LogRotator.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "files/ReplayMatch.h"

LogRotator::LogRotator(RotatorContext& context_, const std::string& directory, int _maxLogFileSize,
                       bool _rawOutput)
    : fileBuffer(context_.bound),
      rawOutput(_rawOutput),
      // A limit of 0 could never take a byte: every pass would make empty files without end.
      maxLogFileSize(_maxLogFileSize == 0 ? 1 : _maxLogFileSize),
      context(context_),
      series(directory) {
    context.bound.enter(this);
    start(context.clock.now());
    startDate_ = sTimePrevious;
}

LogRotator::LogRotator(RotatorContext& context_, const std::string& directory, int _maxLogFileSize,
                       bool _rawOutput, const SlotState& resume)
    : fileBuffer(context_.bound),
      rawOutput(_rawOutput),
      maxLogFileSize(_maxLogFileSize == 0 ? 1 : _maxLogFileSize),
      context(context_),
      series(directory) {
    context.bound.enter(this);
    if (resume.date.empty()) {
        // Nothing reached a file of this stream; a line whose beginning did (before a
        // roll-over whose listing failed) goes on in the file found now.
        journalSlot = RotatorSlot(resume, "", 0);
        start(context.clock.now());
        startDate_ = resume.lastEntryDate.empty() ? sTimePrevious : resume.lastEntryDate;
        return;
    }
    if (!direxists(directory)) series.makeDirectory();
    setCurrentFile(resume.date, resume.fileNo);
    fileKnown = true;
    // The file as it is now: what it holds past the slot's size was written after the slot.
    const platform::PathStatus st = platform::pathStatus(currentOutFile);
    currentOutFileSize = st.exists ? st.size : 0;
    sTimePrevious = resume.lastEntryDate.empty() ? resume.date : resume.lastEntryDate;
    sTime = sTimePrevious;
    startDate_ = sTimePrevious;
    journalSlot = RotatorSlot(resume, currentOutFile, static_cast<uint64_t>(currentOutFileSize));
    restartInterval();
}

// Today's series, where a listing finds it; the provisional name (number 0) only names the
// file in the trace until then.
void LogRotator::start(time_t now) {
    currentOutFileSize = 0;
    sTime = context.stamps.at(now).date;
    sTimePrevious = sTime;
    setCurrentFile(sTime, 0);
    settle();
    lastTimeOfFileWrite = now;
    lastWriteSteadyMs = context.clock.steadyMs();
}

void LogRotator::setCurrentFile(const std::string& date, int64_t number) {
    currentOutFileDate = date;
    currentOutFileNo = number;
    currentOutFile = buildLogFileName(date, number);
}

LogRotator::~LogRotator() {
    context.bound.leave(this);
}

void LogRotator::setIdentity(std::string theIdentity) {
    identity = std::move(theIdentity);
}

std::string LogRotator::buildLogFileName(std::string sToday, int64_t fileNo) {
    return series.fileName(sToday, fileNo);
}

bool LogRotator::checkIfDayChanged() {
    return sTime != sTimePrevious;
}

bool LogRotator::direxists(std::string strPath) {
    return platform::pathStatus(strPath).isDirectory;
}

bool LogRotator::isIfMaxFileSizeReached() {
    return currentOutFileSize > maxLogFileSize;
}

// ---- Files ------------------------------------------------------------------------------

int64_t LogRotator::getLatestLogFile() {
    int64_t latest = 0;
    if (std::error_code error = series.latestNumber(sTime, latest)) {
        directoryFailed("list", error);
        return 0;
    }
    return latest;
}

// Makes what writing needs, as far as it can: the directory (again, when it is gone: the
// series is then looked for anew), the current file from a listing, and the archives of the
// days that are still to be archived. True when the current file is known.
bool LogRotator::settle() {
    std::error_code error;
    const char* what = "make";
    if (!direxists(series.directory())) {
        fileKnown = false;
        error = series.makeDirectory();
    }
    if (!error && !fileKnown) {
        what = "list";
        // A day that comes back (the clock set back across midnight) is looked at once its
        // archiving is over: a file about to be archived and removed must not go on.
        context.archiver.waitForDay(series.directory(), sTime);
        int64_t latest = 0;
        error = series.latestNumber(sTime, latest);
        if (!error) {
            dayKnown_ = false;
            setCurrentFile(sTime, latest);
            openCurrentSizeFromDisk();
            // A file where a run that a recovery could not finish stopped inside a line: the
            // next recovery completes that line there, so this stream goes on in the next file
            // rather than glue its lines to half a line.
            //   File 3 ends "...;10.0.0.7;lin" and the journal still holds the rest: this run
            //   writes into file 4, and the next recovery completes the line in 3.
            std::string last;
            if (context.journal && currentOutFileSize > 0 &&
                context.journal->lineCutIn(series.directory(), sTime, latest) &&
                LogFile::readRange(currentOutFile, static_cast<uint64_t>(currentOutFileSize) - 1, 1,
                                   last) &&
                last != "\n") {
                setCurrentFile(sTime, latest + 1);
                openCurrentSizeFromDisk();
            }
            fileKnown = true;
            // Told before archiving: the journal never points at a file that archiving removes.
            writeSlot();
        }
    }
    // The past days go to the archiver, and with them retention's turn for the directory;
    // the entry that rolled over goes on at once.
    if (!error && !datesToArchive.empty()) {
        for (const std::string& date : datesToArchive)
            context.archiver.archive(series.directory(), date);
        context.archiver.retain(series.directory(), sTime);
        datesToArchive.clear();
    }
    if (error) {
        directoryFailed(what, error);
    } else if (directoryFailure) {
        directoryFailure.clear();
        context.reporter.problem("using the directory " + series.directory() + " again");
    }
    return fileKnown;
}

// A pass or a write-out first makes sure the directory is still there: one stat, against a
// directory removed while the server runs, which is then made again.
bool LogRotator::readyToWrite() {
    if (fileKnown && datesToArchive.empty() && !directoryFailure && direxists(series.directory()))
        return true;
    return settle();
}

// The run of failures is reported when it begins: the listing message the operator knows on
// standard output, and what failed on standard error. The lines wait in the buffer.
void LogRotator::directoryFailed(const char* what, const std::error_code& error) {
    if (directoryFailure) return;
    directoryFailure = error;
    char line[80];
    std::snprintf(line, sizeof line, "Invalid File Handle. GetLastError reports %d\n",
                  error.value());
    context.reporter.out(line);
    context.reporter.problem(std::string("cannot ") + what + " the directory " +
                             series.directory() + ": " + error.message() +
                             "; its lines wait for a later pass");
}

void LogRotator::restartInterval() {
    lastTimeOfFileWrite = context.clock.now();
    lastWriteSteadyMs = context.clock.steadyMs();
}

void LogRotator::openFailed(const std::error_code& error) {
    if (writeFailing) return;
    context.reporter.problem("cannot open " + currentOutFile + ": " + error.message());
    writeFailing = true;
}

// Counts the file as it is on disk and makes sure it exists.
void LogRotator::openCurrentSizeFromDisk() {
    currentOutFileSize = 0;
    if (std::error_code error = currentOutFileStream.open(currentOutFile)) {
        openFailed(error);
    } else {
        currentOutFileSize = currentOutFileStream.sizeAtOpen();
    }
    // Files are open only while they are written, so thousands of rotators hold no
    // descriptors between passes.
    currentOutFileStream.close();
}

// The date in the new name is the date of the step: after midnight the series goes on under
// the new day's date with the next number. A replay's clock is the stamp of the lines it
// replays, which lags behind the clock the killed run wrote by: a replayed step never names a
// day before the file the stream has reached, or the day's series would be read in the wrong
// order (and a line cut at the end of one file continued in another).
//   Lines of 11 December, the clock two days on when their pass stepped from log11122026.0
//   into log13122026.1, then a kill: the replay steps on to log13122026.2, not log11122026.2.
void LogRotator::nextFile(time_t now) {
    currentOutFileSize = 0;
    currentOutFileStream.close();
    sTime = context.stamps.at(now).date;
    if (journalSlot.resumed()) sTime = logformat::laterDay(sTime, currentOutFileDate);
    lastEntrySecond = -1;  // the next entry compares the dates again
    if (dayKnown_ && dayDate_ != sTime) dayKnown_ = false;
    // A file of that number can be there already after a recovery that could not finish:
    // another run went on in the series meanwhile. The cut counts what it holds, and a file
    // that is full already is passed over.
    //   Limit 4000, files 9 and 10 of 4000 and 1690 bytes there: the step from 8 goes to 10,
    //   which takes 2310 more.
    for (;;) {
        setCurrentFile(sTime, currentOutFileNo + 1);
        if (std::error_code error = currentOutFileStream.open(currentOutFile)) {
            openFailed(error);
            return;
        }
        currentOutFileSize = currentOutFileStream.sizeAtOpen();
        // Compared as unsigned 32-bit values, as writeOutDue() does: a negative limit never
        // passes a file over.
        if (static_cast<uint64_t>(currentOutFileSize) < static_cast<uint32_t>(maxLogFileSize))
            return;
        currentOutFileStream.close();
    }
}

// Writes to the current file, opening it when needed. Reports the first failure of a run of
// failures, and the recovery.
size_t LogRotator::writeCurrent(const char* data, size_t length) {
    if (length == 0) return 0;
    std::error_code error;
    size_t written = 0;
    if (!currentOutFileStream.isOpen() || currentOutFileStream.name() != currentOutFile) {
        error = currentOutFileStream.open(currentOutFile);
    }
    if (!error) written = currentOutFileStream.write(data, length, error);
    if (written < length) {
        stall();
        context.writes.writeErrors.add();
        if (!writeFailing) {
            context.reporter.problem("cannot write " + currentOutFile + ": " + error.message());
            writeFailing = true;
        }
        currentOutFileStream.close();
    } else if (writeFailing) {
        context.reporter.problem("writing " + currentOutFile + " again");
        writeFailing = false;
    }
    return written;
}

// Writes the first `length` bytes of the buffer to the current file and takes them out of the
// buffer. The journal's slot says first where they go, so that after a crash in the middle
// of the write the file's size tells how far it got.
size_t LogRotator::writeFront(size_t length) {
    if (length == 0) return 0;
    writeSlot();
    const size_t written = writeCurrent(fileBuffer.data(), length);
    // With the journal synced, a line leaves it only once the disk holds it in its file.
    if (written > 0 && context.journal && context.journal->syncing()) currentOutFileStream.sync();
    context.writes.linesWritten.add(fileBuffer.consume(written));
    context.writes.bytesWritten.add(written);
    if (dayKnown_) {
        if (currentOutFileDate == dayDate_) {
            dayOnDisk_ += written;
        } else {
            dayKnown_ = false;
        }
    }
    return written;
}

void LogRotator::attachJournal() {
    if (!context.journal) return;
    journalSlot.attach(context.journal, identity);
    writeSlot();
}

void LogRotator::writeSlot() {
    SlotState at;
    // No date: no file yet (the directory could not be made or listed), the stream begins
    // in the file that a listing finds.
    if (fileKnown) {
        at.date = currentOutFileDate;
        at.fileNo = currentOutFileNo;
        at.fileSize = currentOutFileSize;
    }
    at.lastEntryDate = sTimePrevious;
    journalSlot.tell(fileBuffer, context.nextId, std::move(at));
}

// ---- Entries ----------------------------------------------------------------------------

void LogRotator::addEntry(std::string buffer, std::string sourceAddress, std::string echoBuffer) {
    (void)buffer;
    addEntry(context.clock.now(), 0, sourceAddress.data(), sourceAddress.size(), echoBuffer.data(),
             echoBuffer.size());
}

void LogRotator::replayEntry(time_t now, uint64_t id, const char* sourceAddress,
                             size_t addressLength, const char* text, size_t textLength) {
    // Lines the slot says were written before it (or dropped) are not wanted again.
    if (!journalSlot.wants(id)) return;
    // A line whose beginning the file holds was kept: the day's bytes on disk count that
    // beginning already, and would count it twice.
    const bool kept = journalSlot.startsInFile(id);
    if (!addLine(now, id, sourceAddress, addressLength, text, textLength, kept)) return;
    if (const size_t n = journalSlot.skip(fileBuffer.size())) fileBuffer.consume(n);  // in the file
    if (journalSlot.readyToCompare(fileBuffer.size())) concludeReplay();
}

void LogRotator::resumeByContent() {
    journalSlot.resumeByContent();
}

// The bytes the stream may skip are known once the stream has as many as the file holds past
// the slot (or, without a slot, at the end of the replay): the writes held back until then go.
void LogRotator::concludeReplay() {
    journalSlot.release();
    // What the file held past the slot was in the buffer too: counted from the disk again.
    dayKnown_ = false;
    const size_t length = fileBuffer.size();
    if (journalSlot.byContent()) {
        const replaymatch::Held held = replaymatch::tailHeld(
            fileBuffer.data(), length, series.tail(currentOutFileDate, currentOutFileNo, length));
        fileBuffer.consume(held.bytes);
        if (held.mayRepeat > 0)
            context.reporter.problem("journal: " + std::to_string(held.mayRepeat) + " lines of " +
                                     series.directory() +
                                     " may be written twice: its files cannot tell whether "
                                     "they hold them");
    } else {
        std::string region;
        const std::string& heldFile = journalSlot.heldFile();
        const uint64_t heldBytes = journalSlot.heldBytes();
        if (LogFile::readRange(heldFile, journalSlot.heldFrom(), heldBytes, region)) {
            const size_t held = replaymatch::regionHeld(fileBuffer.data(), length, region);
            fileBuffer.consume(held);
            if (held == 0)
                context.reporter.problem("journal: " + heldFile + " holds " +
                                         std::to_string(heldBytes) +
                                         " bytes past its slot that are not of this stream; "
                                         "the stream goes on after them");
        }
    }
    writeSlot();
}

bool LogRotator::addEntry(time_t now, uint64_t id, const char* sourceAddress, size_t addressLength,
                          const char* text, size_t textLength, bool answered) {
    return addLine(now, id, sourceAddress, addressLength, text, textLength, false, answered);
}

bool LogRotator::addLine(time_t now, uint64_t id, const char* sourceAddress, size_t addressLength,
                         const char* text, size_t textLength, bool kept, bool answered) {
    const logformat::ClockTexts& clock = context.stamps.at(now);
    // The date can only have changed when the clock reads another second.
    if (clock.second != lastEntrySecond) {
        sTime = clock.date;
        if (checkIfDayChanged()) dayRollOver(now);
        sTimePrevious = sTime;
        lastEntrySecond = clock.second;
        if (dayKnown_ && dayDate_ != sTime) dayKnown_ = false;
        if (dayLimited() && dayLimitedDate_ != sTime) endDayLimit("a new day");
    }

    if (writeOutDue()) writeOut(now);

    const logformat::ClockTexts& stamp = context.stamps.at(now);
    const size_t bytes =
        fileBuffer.appendLine(id, rawOutput, stamp.timeDate, sourceAddress, addressLength, text,
                              textLength, static_cast<uint32_t>(maxLogFileSize));
    if (dayLimit_ != 0 && !kept && !dayAllows()) {
        fileBuffer.takeBackLast(bytes);
        dayLimitReached();
        return false;
    }
    ++entryCount;
    if (answered) answeredUpTo_ = id;
    if (context.bound.exceeded()) context.bound.relieve(now, context.reporter);
    return true;
}

// ---- The day limit ----------------------------------------------------------------------

void LogRotator::setDayLimit(uint64_t bytes) {
    if (bytes == dayLimit_) return;
    if (dayLimited()) endDayLimit(bytes == 0 ? "its day limit is off" : "its day limit changed");
    dayLimit_ = bytes;
    dayKnown_ = false;
}

bool LogRotator::dayAllows() {
    // While a replay holds the stream against what its file holds past the slot (or against
    // the end of its series, without a slot), those bytes are in the buffer too: without a
    // slot nothing can tell how many, and the line is kept rather than dropped by mistake.
    if (journalSlot.holding() && journalSlot.byContent()) return true;
    // The count is known for sTime: each change of sTime (a new second's date, the next-file
    // step) forgets it when the date is another.
    if (!dayKnown_) countDayOnDisk();
    return dayOnDisk_ + fileBuffer.size() <= dayLimit_;
}

void LogRotator::countDayOnDisk() {
    dayKnown_ = true;
    dayDate_ = sTime;
    uint64_t bytes = 0;
    // A directory that cannot be listed holds nothing of the day that this run can count.
    if (series.dayBytes(sTime, bytes)) bytes = 0;
    if (journalSlot.holding() &&
        journalSlot.heldFile().compare(0, series.directory().size() + 3 + sTime.size(),
                                       series.directory() + "log" + sTime) == 0)
        bytes -= std::min<uint64_t>(bytes, journalSlot.heldBytes());
    dayOnDisk_ = bytes;
}

namespace {
// ddmmYYYY -> dd-mm-YYYY
std::string dayText(const std::string& date) {
    return date.size() == 8 ? date.substr(0, 2) + "-" + date.substr(2, 2) + "-" + date.substr(4)
                            : date;
}
}  // namespace

void LogRotator::dayLimitReached() {
    ++dayDropped_;
    ++dayDroppedNow_;
    context.writes.dayLimitDropped.add();
    if (dayLimited()) return;
    dayLimitedDate_ = sTime;
    ++context.dayLimited;
    const std::string limit = dayLimit_ % (1u << 20) == 0 ? std::to_string(dayLimit_ >> 20) + " MiB"
                                                          : std::to_string(dayLimit_) + " bytes";
    context.reporter.problem("directory " + series.directory() + " reached its limit of " + limit +
                             " for " + dayText(sTime) +
                             ": its lines are dropped until the day ends");
}

void LogRotator::endDayLimit(const std::string& why) {
    context.reporter.problem("directory " + series.directory() + " takes lines again (" + why +
                             "): " + std::to_string(dayDroppedNow_) +
                             (dayDroppedNow_ == 1 ? " line was" : " lines were") +
                             " dropped past its limit on " + dayText(dayLimitedDate_));
    dayLimitedDate_.clear();
    dayDroppedNow_ = 0;
    --context.dayLimited;
}

void LogRotator::endDayLimitIfDayChanged(time_t now) {
    if (dayLimited() && context.stamps.at(now).date != dayLimitedDate_) endDayLimit("a new day");
}

void LogRotator::deferredWriteOut(time_t now) {
    writeOutDeferred = false;
    if (writeOutDue()) writeOut(now);
}

void LogRotator::deferWriteOut() {
    if (writeOutDeferred) return;
    writeOutDeferred = true;
    context.round.wait(this);
}

// The buffer has outgrown the limit between passes (see SizeCut.h): all it holds now goes into
// the current file, which may pass the limit, and the next number begins. A round of the
// dispatcher writes as much of it as the round's budget allows (see WriteRound); the rest
// follows in the next rounds, before anything else of this rotator is written.
//   Budget 4 MiB a round, 10.5 MB buffered: 4 MiB, 4 MiB and 2.1 MB in three rounds, then
//   the next file; lines that came meanwhile wait in the buffer behind them.
void LogRotator::writeOut(time_t now) {
    if (journalSlot.holding() || waitsForTurn()) return;
    if (context.round.spent()) {
        deferWriteOut();
        return;
    }
    // While writes fail, try at most once a second rather than at every entry.
    if ((writeFailing || directoryFailure) && lastFailedWriteOut == now) return;
    if (journalSlot.resumed()) {
        replayWriteOut(now);
        return;
    }
    if (writeOutLeft == 0) writeOutLeft = fileBuffer.size();
    writeOutPart(now, context.round.left());
    if (writeOutLeft > 0) deferWriteOut();
}

// Writes up to `most` bytes of the write-out under way; the next-file step once it is all
// written. A failure ends the write-out: the next attempt writes out the buffer as it is then.
void LogRotator::writeOutPart(time_t now, uint64_t most) {
    if (!readyToWrite()) {
        writeOutLeft = 0;
        lastFailedWriteOut = now;
        writeSlot();
        return;
    }
    const size_t length = static_cast<size_t>(std::min<uint64_t>(writeOutLeft, most));
    const size_t written = writeFront(length);
    currentOutFileSize += static_cast<int64_t>(written);
    context.round.spend(written);
    writeOutLeft -= written;
    if (written < length) {
        // No next-file step: the rest goes into this file once it can be written.
        writeOutLeft = 0;
        lastFailedWriteOut = now;
        writeSlot();
        return;
    }
    if (writeOutLeft > 0) {
        currentOutFileStream.close();
        writeSlot();
        return;
    }
    nextFile(now);
    currentOutFileStream.close();
    restartInterval();
    writeSlot();
}

// A replayed buffer that outgrows the limit is cut byte for byte, as a pass cuts (without its
// trace line), not written out whole: what a kill left of a pass over a backlog (a disk that
// refused lines for a while, say) then lies in files cut at the limit, where that pass would
// have put it, rather than in files past the limit by each buffer written out.
//   Limit 1000, a pass over a backlog killed 333 bytes into file 2, 2,162 bytes left: file 2
//   is completed with 667, files 3 and 4 get 1000 and 495 (written out, file 2 held 1,340).
void LogRotator::replayWriteOut(time_t now) {
    if (!readyToWrite()) {
        lastFailedWriteOut = now;
        writeSlot();
        return;
    }
    cutIntoFiles(now, fileBuffer.size());
    currentOutFileStream.close();
    if (!fileBuffer.empty()) lastFailedWriteOut = now;  // a write fell short
    restartInterval();
    writeSlot();
}

// Lines buffered before midnight stay in the buffer: the next write puts them into the new
// day's file. The new day's file is found before yesterday's are handed to the archiver (see
// settle()), so the journal never points at a file that archiving removes.
// Yesterday is the calendar day before the local day of `now` (not now - 86400 s, which on
// the day after a switch to summer time names the day before yesterday).
void LogRotator::dayRollOver(time_t now) {
    currentOutFileStream.close();
    sTimePrevious = sTime;
    fileKnown = false;
    datesToArchive.insert(logformat::yesterdayDate(now));
    settle();
}

// ---- Write passes -----------------------------------------------------------------------

void LogRotator::TimelyFileWrite() {
    TimelyFileWrite(context.clock.now());
}

void LogRotator::TimelyFileWrite(time_t now) {
    if (!isWriteDue(now)) return;
    if (waitsForTurn()) {
        // Its lines go in the owner's turns; the interval restarts so that the pass does not
        // stay due at every message.
        restartInterval();
        return;
    }
    writePass(now);
}

void LogRotator::stall() {
    if (stalled_ || !context.round.takesTurns()) return;
    stalled_ = true;
    context.round.stall(this);
}

bool LogRotator::writeInTurn(time_t now, uint64_t most) {
    if (journalSlot.holding()) return true;
    writeOutLeft = 0;
    if (!fileBuffer.empty()) {
        if (!readyToWrite()) {
            restartInterval();
            writeSlot();
            return false;
        }
        // A pass over the part this turn writes.
        const uint64_t length = std::min<uint64_t>(most, fileBuffer.size());
        const uint64_t done = passOver(now, length);
        context.round.spend(static_cast<size_t>(done));
        if (done < length || writeFailing) return false;
    }
    if (fileBuffer.empty()) stalled_ = false;
    return true;
}

bool LogRotator::flushAll() {
    return flushAll(context.clock.now());
}

bool LogRotator::flushAll(time_t now) {
    if (journalSlot.holding()) concludeReplay();
    if (!fileBuffer.empty()) writePass(now);
    return fileBuffer.empty();
}

void LogRotator::writePass(time_t now) {
    if (journalSlot.holding()) return;
    // A write-out under way is finished first, as the next rounds would have done.
    if (writeOutLeft > 0) {
        writeOutPart(now, writeOutLeft);
        if (fileBuffer.empty()) return;
    }
    if (!readyToWrite()) {
        // No file to write to: no pass and no trace line; the lines wait for the next one.
        restartInterval();
        writeSlot();
        return;
    }
    const size_t orginalFileBufLen = fileBuffer.size();
    context.round.spend(orginalFileBufLen);
    passOver(now, orginalFileBufLen);
}

// The first `length` bytes of the buffer into the files, with the pass's trace line; returns
// the bytes written. The interval restarts when the writes are over, however long they took.
uint64_t LogRotator::passOver(time_t now, uint64_t length) {
    tracePass(length);
    const uint64_t done = cutIntoFiles(now, length);
    currentOutFileStream.close();
    restartInterval();
    writeSlot();
    return done;
}

// Byte-exact cuts, piece by piece (see SizeCut.h). Limit 1000, file 4 holding 900, 2500
// buffered: file 4 gets 100, files 5 and 6 get 1000 each, file 7 gets 400 and stays current.
// The size is kept current piece by piece: the slot each write tells first holds it.
uint64_t LogRotator::cutIntoFiles(time_t now, uint64_t length) {
    uint64_t done = 0;
    sizecut::pass(
        currentOutFileSize, maxLogFileSize, length,
        [&] {
            nextFile(now);
            return currentOutFileSize;
        },
        [&](uint64_t bytes) {
            const size_t written = writeFront(static_cast<size_t>(bytes));
            currentOutFileSize += static_cast<int64_t>(written);
            done += written;
            return static_cast<uint64_t>(written);
        });
    return done;
}

// "<file>  <bytes of the pass>  ][  <size of the file before it>" on standard output.
void LogRotator::tracePass(uint64_t length) {
    char trace[64];
    std::snprintf(trace, sizeof trace, "  %llu  ][  %lld\n",
                  static_cast<unsigned long long>(length),
                  static_cast<long long>(currentOutFileSize));
    context.reporter.out(currentOutFile + trace);
}

// Unwritten lines of all rotators passed the bound (the disk keeps failing): the largest
// buffers drop their oldest whole lines until the total is a sixteenth under the bound (see
// MemoryBound.h). A remainder of a line whose start is already in the file stays, so no file
// holds half a line and half another.
size_t LogRotator::dropForBound(uint64_t target) {
    if (answeredUpTo_ != 0 && !fileBuffer.empty() && fileBuffer.lineId(0) <= answeredUpTo_)
        return 0;
    // What a write-out under way still had to write may go: the next one starts afresh.
    writeOutLeft = 0;
    const size_t lines = fileBuffer.dropOldest(target);
    // The journal hears at once that those lines are gone: a replay after a crash must not
    // bring them back, nor count them against the day limit.
    if (lines > 0) writeSlot();
    return lines;
}
