// A run of the server's parts in process, without its threads: batches go through the
// incoming list (which writes them to the journal) and the dispatcher. Destroying it leaves
// everything on disk as a SIGKILL would; stop() is the orderly stop.
#pragma once

#include <ctime>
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
    // in the journal's settings as the server records them.
    CutRun(const std::string& outputdir, int cutSize, time_t start,
           const DirectoryRules& rules = DirectoryRules());
    ~CutRun();
    CutRun(const CutRun&) = delete;
    CutRun& operator=(const CutRun&) = delete;

    // `count` messages "<tag> <n>" from `sender` (dotted IPv4), one batch, received at `at`.
    void send(const std::string& tag, int first, int count, time_t at,
              const std::string& sender = "10.0.0.7");
    // These texts from `sender`, one batch.
    void sendTexts(const std::vector<std::string>& texts, time_t at,
                   const std::string& sender = "10.0.0.7");
    // Every buffer to its files, as a pass would (its trace lines go nowhere).
    void pass();
    // A reload's new groups: what the senders hold is written first (see Dispatcher::regroup).
    void regroup(const std::map<std::string, std::string>& groups,
                 const DirectoryRules* rules = nullptr);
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

}  // namespace testutil
