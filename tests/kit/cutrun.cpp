/*
 * Runs a Journal, an IncomingList and a Dispatcher in the test's own thread, on a FakeClock the
 * test moves. Each batch is added to the list, which records it in the journal, then taken back
 * and dispatched with the clock set to its receive time. runKilledAt forks a child and hooks the
 * platform's log-file writes there, so the child dies by SIGKILL at a chosen write and byte count.
 */
#include "kit/cutrun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "kit/scoped.h"

namespace testutil {

CutRun::CutRun(const std::string& outputdir, int cutSize, time_t start, const DirectoryRules& rules,
               const Limits& limits)
    : clock_(start) {
    std::error_code error;
    JournalSettings js;
    js.cutSize = cutSize;
    const DayLimitsFrom day = DayLimitsFrom::of(limits, 1);
    // The day limits are recorded as one entry from day 1, and only when they differ from the
    // default ones.
    if (!day.sameLimits(DayLimitsFrom())) js.dayLimits.push_back(day);
    js.hostFilingRecorded = rules.byHostname;
    js.hostFiling.rules = rules;
    journal_ = Journal::start(outputdir, js, Reporter::standard(), error);
    if (!journal_) throw std::runtime_error("journal: " + error.message());
    // The list records each batch it appends in this journal.
    list_.setJournal(journal_.get());
    s_.outputdir = outputdir;
    s_.logfilesize = cutSize;
    s_.journal = journal_.get();
    s_.clock = &clock_;
    s_.limits = limits;
    s_.directoryRules = rules;
    // The dispatcher is built last: it takes the settings, which must already hold the journal,
    // the clock and the rules.
    dispatcher_.reset(new Dispatcher(s_));
}

CutRun::~CutRun() = default;

void CutRun::send(const std::string& tag, int first, int count, time_t at,
                  const std::string& sender) {
    std::vector<std::string> texts;
    for (int n = first; n < first + count; ++n) texts.push_back(tag + " " + std::to_string(n));
    sendTexts(texts, at, sender);
}

void CutRun::sendTexts(const std::vector<std::string>& texts, time_t at,
                       const std::string& sender) {
    struct in_addr a {};
    inet_pton(AF_INET, sender.c_str(), &a);
    MessageBatch batch;
    for (const std::string& text : texts) batch.add(a.s_addr, text.data(), text.size());
    batch.received = at;
    list_.appendBatch(batch);
    std::vector<MessageBatch> taken;
    list_.takeBatches(taken);
    // The clock moves to the batch's receive time before dispatching, so the dispatcher sees `at`
    // as now.
    clock_.set(at);
    for (const MessageBatch& b : taken) dispatcher_->dispatch(b, b.received);
}

void CutRun::pass() {
    StdoutCapture quiet;
    dispatcher_->writeNow(clock_.now());
}

void CutRun::regroup(const std::map<std::string, std::string>& groups,
                     const DirectoryRules* rules) {
    StdoutCapture quiet;
    dispatcher_->regroup(groups, clock_.now(), rules);
}

void CutRun::setLimits(const Limits& limits) {
    dispatcher_->setLimits(limits);
}

size_t CutRun::stop() {
    StdoutCapture quiet;
    const size_t left = dispatcher_->flushAll(0);
    // The journal's generation is removed only when every line was written; a stop that left lines
    // leaves the journal on disk.
    if (left == 0) journal_->discard();
    return left;
}

namespace {

// The child's: where it dies, and the writes so far.
KillPoint gKillPoint;
int gWrites = 0;

void dieInWrite(const std::string& name, const char* data, size_t length) {
    // Writes are counted from 1, so a KillPoint with write 0 never matches and the run goes on to
    // its end. Every other write returns from the hook at once.
    if (++gWrites != gKillPoint.write) return;
    // With kWholeWrite (SIZE_MAX) min gives the whole length; with bytes 0 nothing is written
    // before the kill.
    size_t part = std::min(gKillPoint.bytes, length);
    const int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (fd >= 0 && part > 0) {
        const ssize_t n = ::write(fd, data, part);
        if (n <= 0) break;
        data += n;
        part -= static_cast<size_t>(n);
    }
    kill(getpid(), SIGKILL);
}

}  // namespace

bool runKilledAt(const std::function<void()>& run, KillPoint point) {
    // Flushed before the fork, so text buffered in the parent is not written a second time by the
    // child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(nowhere, STDOUT_FILENO);
        dup2(nowhere, STDERR_FILENO);
        gKillPoint = point;
        gWrites = 0;
        // The hook is set only in the child; the parent's writes are left as they are.
        platform::hooks().writingFile = dieInWrite;
        try {
            run();
        } catch (...) {
            // A run that throws exits with status 2, which is not a signal, so the parent reports
            // false.
            _exit(2);
        }
        // The end of the run, without a destructor: as a kill right after it.
        _exit(0);
    }
    int status = 0;
    // Retried when a signal interrupts the wait; any other failure throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    // True only for a death by SIGKILL; an exit with 0 or 2 gives false.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace testutil
