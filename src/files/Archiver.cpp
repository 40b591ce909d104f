#include "files/Archiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include "core/platform.h"
#include "files/LogFormat.h"
#include "files/LogSeries.h"
#include "journal/JournalFormat.h"

namespace {
// A directory whose listing failed is tried again this much later.
constexpr std::chrono::seconds kRetryAfter(60);
// The stop says why it waits once it has waited this long, and says it goes on this often.
constexpr std::chrono::seconds kQuietWait(1);
constexpr std::chrono::seconds kNoteWaiting(10);
// Today's date as the log files name it, by `clock`.
std::string todayOf(const platform::Clock& clock) {
    return logformat::formatDate(platform::localTime(clock.now()));
}

// "DD-MM-YYYY HH:MM" of a Unix time, local.
std::string stampOf(time_t t) {
    const struct tm local = platform::localTime(t);
    char text[32];
    std::strftime(text, sizeof text, "%d-%m-%Y %H:%M", &local);
    return text;
}

// What a pending file of ours can hold, at the most (a line a directory and day).
constexpr size_t kMostPendingBytes = 16u << 20;
}  // namespace

std::string Archiver::pendingFileOf(const std::string& outputDirectory) {
    return outputDirectory + "/.archiving";
}

Archiver::Archiver(Reporter& reporter, ArchiverSettings settings)
    : reporter_(reporter),
      settings_(std::move(settings)),
      keepDays_(settings_.keepDays),
      clock_(settings_.clock ? *settings_.clock : platform::systemClock()),
      startSteadyMs_(clock_.steadyMs()) {
    if (settings_.ownThread) thread_ = std::thread([this] { run(); });
}

Archiver::~Archiver() {
    stopThread(false);
    if (pendingFd_ >= 0) close(pendingFd_);
}

void Archiver::archive(const std::string& directory, const std::string& date) {
    handOver(Job{Job::Kind::Archive, directory, date, false});
}

void Archiver::retain(const std::string& directory, const std::string& today) {
    if (keepDays_.load() == 0) return;
    handOver(Job{Job::Kind::Retain, directory, today, false});
}

void Archiver::setKeepDays(unsigned days, const std::string& today) {
    if (keepDays_.exchange(days) == days) return;
    retainAll(today);
}

void Archiver::retainAll(const std::string& today) {
    if (keepDays_.load() == 0 || settings_.outputDirectory.empty()) return;
    handOver(Job{Job::Kind::RetainAll, settings_.outputDirectory, today, false});
}

void Archiver::resumePending() {
    if (settings_.outputDirectory.empty()) return;
    const std::string pending = pendingFileOf(settings_.outputDirectory);
    if (!platform::pathStatus(pending).exists) return;
    std::string bytes;
    if (!journal::readOwned(pending, kMostPendingBytes, bytes)) {
        reporter_.problem("cannot read " + pending + ": " + std::strerror(errno) +
                          "; what it lists is not archived now");
        return;
    }
    std::istringstream lines(bytes);
    std::vector<Job> jobs;
    // A day noted twice is archived once; a set keeps the reading linear (a list of 80,000
    // notes compared pairwise held up the start for 14 s).
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        // "ddmmYYYY name": a real date and a plain directory name, else not ours.
        long day = 0;
        if (line.size() < 10 || line[8] != ' ' || !logformat::dayNumber(line.substr(0, 8), day))
            continue;
        const std::string name = line.substr(9);
        if (!LogSeries::isDirectoryName(name)) continue;
        Job job{Job::Kind::Archive, settings_.outputDirectory + "/" + name + "/", line.substr(0, 8),
                false};
        if (seen.insert(line.substr(0, 8) + "/" + name).second) jobs.push_back(job);
    }
    if (!settings_.ownThread) {
        for (Job& job : jobs) runJob(job);
        unlink(pending.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted already: they are handed over without a second note, and the file goes once they
    // are done.
    pendingFd_ = journal::openOwned(pending, O_WRONLY | O_APPEND);
    pendingExists_ = true;
    for (Job& job : jobs) queue_.push_back(std::move(job));
    wakeup_.notify_one();
}

void Archiver::handOver(Job job) {
    if (!settings_.ownThread) {
        runJob(job);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Job& queued : queue_) {
        if (queued == job) return;
    }
    if (job.kind == Job::Kind::Archive) notePending(job);
    queue_.push_back(std::move(job));
    wakeup_.notify_one();
}

bool Archiver::matches(const Job& job, const std::string& directory,
                       const std::string& date) const {
    return job.kind == Job::Kind::Archive && job.directory == directory && job.date == date;
}

void Archiver::waitForDay(const std::string& directory, const std::string& date) {
    if (!settings_.ownThread) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // A day whose archiving keeps failing is not waited for: the series goes on in it, and the
    // day is archived again at the next roll-over that names it.
    for (auto it = retry_.begin(); it != retry_.end();) {
        it = matches(*it, directory, date) ? retry_.erase(it) : it + 1;
    }
    idle_.wait(lock, [&] {
        if (busy_ && matches(current_, directory, date)) return false;
        for (const Job& job : queue_) {
            if (matches(job, directory, date)) return false;
        }
        return true;
    });
}

void Archiver::finish(const std::function<void()>& stillWaiting) {
    stopThread(true, stillWaiting);
}

void Archiver::stopThread(bool drain, const std::function<void()>& stillWaiting) {
    if (!thread_.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (drain) {
            const auto done = [this] { return queue_.empty() && !busy_; };
            if (!idle_.wait_for(lock, kQuietWait, done)) {
                reporter_.problem("finishing the archives handed over before the stop");
                do {
                    if (stillWaiting) stillWaiting();
                } while (!idle_.wait_for(lock, kNoteWaiting, done));
            }
        } else {
            abandon_ = true;
        }
        stopping_ = true;
    }
    wakeup_.notify_all();
    thread_.join();
}

void Archiver::run() {
    platform::nameThisThread("archiver");
    platform::lowerThisThreadPriority();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (abandon_) return;
        if (queue_.empty()) {
            if (stopping_) return;
            if (retry_.empty() && !owesRetention()) {
                wakeup_.wait(lock);
            } else if (!retry_.empty() &&
                       wakeup_.wait_for(lock, kRetryAfter) == std::cv_status::timeout) {
                for (Job& job : retry_) queue_.push_back(std::move(job));
                retry_.clear();
            } else if (retry_.empty() &&
                       wakeup_.wait_for(lock, std::chrono::milliseconds(settings_.trustRetryMs)) ==
                           std::cv_status::timeout) {
                retryOwedRetention();
            }
            continue;
        }
        // The job runs on a copy of its own; current_ is what waitForDay looks at.
        Job job = queue_.front();
        queue_.pop_front();
        current_ = job;
        busy_ = true;
        lock.unlock();
        const bool done = runJob(job);
        lock.lock();
        busy_ = false;
        if (!done) retry_.push_back(std::move(job));
        if (queue_.empty() && retry_.empty()) clearPending();
        idle_.notify_all();
    }
}

bool Archiver::runJob(Job& job) {
    switch (job.kind) {
        case Job::Kind::Archive: {
            const std::error_code error =
                LogSeries(job.directory).archiveDay(job.date, reporter_, &counters_);
            if (!error) return true;
            if (!job.reported) {
                reporter_.problem("cannot list the directory " + job.directory +
                                  " to archive the files of " + job.date + ": " + error.message() +
                                  "; tried again in a minute");
                job.reported = true;
            }
            return !settings_.ownThread;  // at once in the caller's thread: nothing tries again
        }
        case Job::Kind::Retain: {
            // A pass held back earlier is made with the day it is made on.
            const std::string today = job.date.empty() ? todayOf(clock_) : job.date;
            LogSeries(job.directory).newestBefore(today, newestSeen_);
            if (!clockTrusted()) {
                owedDirectories_.insert(job.directory);
                return true;
            }
            retainIn(job.directory, today);
            return true;
        }
        case Job::Kind::RetainAll: {
            const std::string today = job.date.empty() ? todayOf(clock_) : job.date;
            std::vector<std::string> names;
            if (std::error_code error = platform::listDirectory(job.directory, names)) {
                reporter_.problem("cannot list the output directory " + job.directory +
                                  " to remove old days: " + error.message());
                return true;
            }
            std::vector<std::string> directories;
            for (const std::string& name : names) {
                // The server's own entries (".journal", ".archiving") are no log directories.
                if (name.empty() || name[0] == '.') continue;
                const std::string directory = job.directory + "/" + name + "/";
                if (!platform::pathStatus(directory).isDirectory) continue;
                LogSeries(directory).newestBefore(today, newestSeen_);
                directories.push_back(directory);
            }
            if (!clockTrusted()) {
                owedAll_ = true;
                return true;
            }
            for (const std::string& directory : directories) retainIn(directory, today);
            return true;
        }
    }
    return true;
}

bool Archiver::clockTrusted() {
    const int64_t now = static_cast<int64_t>(clock_.now());
    const unsigned keepDays = keepDays_.load();
    const int64_t span = static_cast<int64_t>(keepDays) * 86400;
    const bool ranLongEnough = clock_.steadyMs() - startSteadyMs_ >= span * 1000;
    if (holding_) {
        // Only the files seen before the hold count: those the server writes meanwhile carry
        // the very clock in question.
        if (clock_.synchronized() || ranLongEnough || now - heldNewest_ <= span) holding_ = false;
        return !holding_;
    }
    if (newestSeen_ == kNoFile || now - newestSeen_ <= span) return true;
    if (clock_.synchronized() || ranLongEnough) return true;
    holding_ = true;
    heldNewest_ = newestSeen_;
    if (!holdNoted_) {
        holdNoted_ = true;
        const std::string days = std::to_string(keepDays) + (keepDays == 1 ? " day" : " days");
        reporter_.problem("retention removes nothing for now: the clock (" +
                          stampOf(static_cast<time_t>(now)) + ") is more than " + days +
                          " ahead of the newest log file (" +
                          stampOf(static_cast<time_t>(heldNewest_)) +
                          "); it goes on once the clock is synchronized or set right, or after " +
                          days + " of running");
    }
    return false;
}

void Archiver::retryOwedRetention() {
    if (!owesRetention() || !clockTrusted()) return;
    if (owedAll_ && !settings_.outputDirectory.empty())
        queue_.push_back(Job{Job::Kind::RetainAll, settings_.outputDirectory, "", false});
    for (const std::string& directory : owedDirectories_)
        queue_.push_back(Job{Job::Kind::Retain, directory, "", false});
    owedAll_ = false;
    owedDirectories_.clear();
}

void Archiver::retainIn(const std::string& directory, const std::string& today) {
    size_t removed = 0;
    if (std::error_code error =
            LogSeries(directory).removeOldDays(today, keepDays_.load(), removed)) {
        reporter_.problem("cannot list the directory " + directory +
                          " to remove old days: " + error.message());
    }
    if (removed == 0) return;
    counters_.filesRemoved.add(removed);
    reporter_.out("removed " + std::to_string(removed) + (removed == 1 ? " file" : " files") +
                  " older than " + std::to_string(keepDays_.load()) +
                  (keepDays_.load() == 1 ? " day" : " days") + " from " + directory + "\n");
}

std::string Archiver::nameOf(const std::string& directory) const {
    const std::string& root = settings_.outputDirectory;
    if (root.empty() || directory.size() < root.size() + 3 ||
        directory.compare(0, root.size(), root) != 0 || directory[root.size()] != '/' ||
        directory.back() != '/')
        return "";
    const std::string name = directory.substr(root.size() + 1, directory.size() - root.size() - 2);
    return LogSeries::isDirectoryName(name) ? name : "";
}

// The file is made with the first note and removed once every job noted is done: a server
// that archives nothing, or has archived everything, leaves none.
void Archiver::notePending(const Job& job) {
    const std::string name = nameOf(job.directory);
    if (name.empty()) return;
    const std::string pending = pendingFileOf(settings_.outputDirectory);
    if (pendingFd_ < 0) {
        // The server's own file, never through a link or into a FIFO (see openOwned). One this
        // run has not noted in (a leftover it could not read, or something planted) is removed
        // and the file made afresh.
        int flags = O_WRONLY | O_CREAT | O_APPEND;
        if (!pendingExists_) {
            unlink(pending.c_str());
            flags |= O_EXCL;
        }
        pendingFd_ = journal::openOwned(pending, flags);
        if (pendingFd_ < 0) {
            if (!pendingFailed_) {
                reporter_.problem("cannot write " + pending + ": " + std::strerror(errno) +
                                  "; archiving cut short by a kill is not taken up at the next "
                                  "start");
                pendingFailed_ = true;
            }
            return;
        }
    }
    pendingExists_ = true;
    const std::string line = job.date + " " + name + "\n";
    // One write of one short line with O_APPEND: whole or not at all, as far as a kill goes.
    // Should it fail, the archiving still happens; only a kill before it would leave it undone.
    const ssize_t written = write(pendingFd_, line.data(), line.size());
    (void)written;
}

void Archiver::clearPending() {
    if (pendingFd_ >= 0) close(pendingFd_);
    pendingFd_ = -1;
    if (pendingExists_) unlink(pendingFileOf(settings_.outputDirectory).c_str());
    pendingExists_ = false;
}
