// A run of the server's parts in process, without its threads: batches go through the
// incoming list (which writes them to the journal) and the dispatcher. Destroying it leaves
// everything on disk as a SIGKILL would; stop() is the orderly stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/DirectoryRules.h"
#include "flow/Dispatcher.h"
#include "flow/IncomingList.h"
#include "journal/Journal.h"
#include "kit/clock.h"

namespace testutil {

class CutRun {
  public:
    // Throws when the journal cannot be started. `rules`: directory_by and the rest, recorded
    // in the journal's settings as the server records them; `limits`: the day limits of the
    // run, recorded likewise.
    CutRun(const std::string& outputdir, int cutSize, time_t start,
           const DirectoryRules& rules = DirectoryRules(), const Limits& limits = Limits());
    CutRun(const std::string& outputdir, int cutSize, time_t start, const Limits& limits)
        : CutRun(outputdir, cutSize, start, DirectoryRules(), limits) {}
    ~CutRun();
    CutRun(const CutRun&) = delete;
    CutRun& operator=(const CutRun&) = delete;

    // `count` messages "<tag> <n>" from `sender` (dotted IPv4), one batch, received at `at`.
    void send(const std::string& tag, int first, int count, time_t at,
              const std::string& sender = "10.0.0.7");
    // These texts from `sender`, one batch, received at `at`.
    void sendTexts(const std::vector<std::string>& texts, time_t at,
                   const std::string& sender = "10.0.0.7");
    // Every buffer to its files, as a pass would (its trace lines go nowhere).
    void pass();
    // A reload's new groups: what the senders hold is written first (see Dispatcher::regroup).
    void regroup(const std::map<std::string, std::string>& groups,
                 const DirectoryRules* rules = nullptr);
    // A reload's new day limits, from the next message on.
    void setLimits(const Limits& limits);
    // The orderly stop: everything written, the journal's generation removed. The number of
    // lines that could not be written.
    size_t stop();
    Journal& journal() { return *journal_; }

  private:
    FakeClock clock_;
    std::unique_ptr<Journal> journal_;
    IncomingList list_;
    settings s_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

// Where a run dies: at its `write`-th write to a log file (counted from 1 over all files),
// once `bytes` of that write have reached the file (0: before any of them; kWholeWrite: all
// of them, and nothing after). `write` 0: the run goes to its end and dies there.
struct KillPoint {
    static constexpr size_t kWholeWrite = SIZE_MAX;
    int write = 0;
    size_t bytes = 0;
};

// Runs `run` in a child process that dies by SIGKILL at `point`: nothing after that moment
// runs (no destructor, no stdio buffer), and the files, the journal and its slots are what
// the page cache holds, as after a kill of the server. True when it died at the point, false
// when `run` returned first (it then ends there the same way: _exit) or threw. What the child
// says on standard output and error goes nowhere.
//     runKilledAt([&] { CutRun run(...); ...; }, {2, 17});  // 17 bytes into the 2nd write
bool runKilledAt(const std::function<void()>& run, KillPoint point);

}  // namespace testutil
