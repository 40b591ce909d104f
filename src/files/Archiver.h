// Archiving of past days, and retention, off the message path. A rotator's roll-over hands
// over its directory and yesterday's date and goes on with its entry at once; one thread of
// lower priority than the server's others gzips the files (LogSeries::archiveDay) and, with
// retention on, removes the files of days older than keep_days (LogSeries::removeOldDays).
//
// The archiving handed over and not yet done is noted in a file of the output directory
// (".archiving", one "ddmmYYYY name" line a job), so that what a killed process had still to
// archive is archived after the next start:
//     05032008 10.0.0.7
//     05032008 routers
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Reporter.h"
#include "core/Statistics.h"
#include "core/platform.h"

struct ArchiverSettings {
    // Retention: the files of days more than this many days before today are removed at each
    // roll-over and once at the start. 0 keeps everything.
    unsigned keepDays = 0;
    // false: every job runs at once, in the thread that hands it over (tests, tools).
    bool ownThread = true;
    // The output directory, whose subdirectories are the log directories: retention at the
    // start walks it, and the file of pending jobs lies in it. "": neither.
    std::string outputDirectory;
    // Retention's clock (null: the system's), and how often passes held back for a clock it
    // cannot trust ask again whether it can.
    const platform::Clock* clock = nullptr;
    int64_t trustRetryMs = 60 * 1000;
};

// Retention never removes on a clock it cannot trust. A pass removes nothing while the wall
// clock is more than keepDays days ahead of the newest log file of a past day seen in the
// output tree (a clock wrong at boot, or a server down longer than the retention): one line
// on standard error says so, once. The passes held back are made once the kernel holds the
// clock for synchronized, or the clock is set back within keepDays days of that file, or the
// server has run keepDays days by the steady clock. Waiting only delays removal.
//   keep_days 30, newest file 11-12-2026 12:00, clock 11-12-2027: nothing removed
//   keep_days 30, newest file 11-12-2026 12:00, clock 20-12-2026: the days before 20-11 go
class Archiver {
  public:
    Archiver(Reporter& reporter, ArchiverSettings settings = {});
    // Ends the thread after the job in hand; jobs not begun stay noted for the next start.
    ~Archiver();
    Archiver(const Archiver&) = delete;
    Archiver& operator=(const Archiver&) = delete;

    // The files of `date` in `directory` (which ends with "/") are to be archived.
    void archive(const std::string& directory, const std::string& date);
    // A roll-over of `directory` to `today`: with retention on, its old days are to go.
    void retain(const std::string& directory, const std::string& today);
    // Retention in every directory below the output directory (once, at the start).
    void retainAll(const std::string& today);
    // Hands over again what the pending file says a process before had still to archive.
    void resumePending();

    // Waits until no archiving of `date` in `directory` is queued or under way. A series that
    // goes on in a day (the clock set back across midnight) must find that day's files as
    // archiving leaves them, never a file that is about to be archived and removed.
    void waitForDay(const std::string& directory, const std::string& date);

    // The orderly stop: waits until every job handed over is done (with one line on standard
    // error when that takes more than a second), then ends the thread. `stillWaiting` is
    // called every few seconds meanwhile (to tell the service manager the stop goes on).
    void finish(const std::function<void()>& stillWaiting = {});

    unsigned keepDays() const { return keepDays_.load(); }
    // A reload: retention from now on, from any thread. Changed (and not 0), it makes a pass
    // over every directory, as at the start.
    void setKeepDays(unsigned days, const std::string& today);
    // Written by the thread that does the jobs.
    const ArchiveCounters& counters() const { return counters_; }
    // The file of pending jobs of an output directory.
    static std::string pendingFileOf(const std::string& outputDirectory);

  private:
    struct Job {
        enum class Kind { Archive, Retain, RetainAll };
        Kind kind;
        std::string directory;
        std::string date;  // the day to archive, or today for retention
        bool reported = false;
        bool operator==(const Job& o) const {
            return kind == o.kind && directory == o.directory && date == o.date;
        }
    };

    Reporter& reporter_;
    const ArchiverSettings settings_;
    std::atomic<unsigned> keepDays_;
    ArchiveCounters counters_;

    std::mutex mutex_;
    std::condition_variable wakeup_;  // a job came, or the stop
    std::condition_variable idle_;    // a job is done
    std::deque<Job> queue_;
    std::vector<Job> retry_;  // archiving whose listing failed: tried again a minute later
    bool busy_ = false;
    Job current_{Job::Kind::Archive, "", "", false};
    bool stopping_ = false;
    bool abandon_ = false;
    int pendingFd_ = -1;          // open while jobs are noted
    bool pendingExists_ = false;  // the file is there (made or found)
    bool pendingFailed_ = false;
    std::thread thread_;

    // Retention's trust in the clock; the thread that runs the jobs alone uses these.
    static constexpr int64_t kNoFile = INT64_MIN;
    const platform::Clock& clock_;
    int64_t startSteadyMs_;
    int64_t newestSeen_ = kNoFile;  // the newest log file of a past day any pass saw
    bool holding_ = false;          // passes are held back
    int64_t heldNewest_ = 0;        // newestSeen_ when the hold began
    bool holdNoted_ = false;
    std::set<std::string> owedDirectories_;  // passes held back, made once the clock is trusted
    bool owedAll_ = false;

    void handOver(Job job);
    bool clockTrusted();
    bool owesRetention() const { return owedAll_ || !owedDirectories_.empty(); }
    // Hands the held-back passes over again when the clock can be trusted now.
    void retryOwedRetention();
    void run();
    // False when the directory could not be listed (archiving is then tried again).
    bool runJob(Job& job);
    void retainIn(const std::string& directory, const std::string& today);
    bool matches(const Job& job, const std::string& directory, const std::string& date) const;
    // The name below the output directory of a log directory; "" when it is not one.
    std::string nameOf(const std::string& directory) const;
    void notePending(const Job& job);
    void clearPending();
    void stopThread(bool drain, const std::function<void()>& stillWaiting = {});
};
