#include "flow/Dispatcher.h"

#include <algorithm>
#include <cstring>
#include <deque>

Dispatcher::Dispatcher(const settings& s, uint64_t memoryBoundBytes)
    : settings_(s),
      bound_(memoryBoundBytes),
      context_(*s.clock, bound_, *s.reporter, s.journal, s.archiver),
      groups_(s.mymap),
      limits_(s.limits),
      echo_(s.output) {
    // The run's journal was started with these (the server writes them into its settings).
    applyRules(s.directoryRules);
}

Dispatcher::~Dispatcher() {
    for (LogRotator* r : myLogRotatorList) delete r;
}

size_t Dispatcher::homeSlot(const SenderAddress& address) const {
    return static_cast<size_t>(addressHash(address)) & (senders_.size() - 1);
}

Dispatcher::Sender& Dispatcher::slotOf(const SenderAddress& address) {
    const size_t mask = senders_.size() - 1;
    size_t i = homeSlot(address);
    while (senders_[i].textLength != 0 && !sameAddress(senders_[i].address, address))
        i = (i + 1) & mask;
    return senders_[i];
}

Dispatcher::Sender& Dispatcher::senderOf(const SenderAddress& address) {
    Sender* slot = &slotOf(address);
    if (slot->textLength != 0) return *slot;
    if (2 * (senderCount_ + 1) > senders_.size()) {
        std::vector<Sender> old(senders_.size() * 2);
        old.swap(senders_);
        for (const Sender& s : old) {
            if (s.textLength != 0) slotOf(s.address) = s;
        }
        slot = &slotOf(address);
    }
    slot->address = address;
    slot->textLength = static_cast<uint8_t>(addressText(address, slot->text));
    ++senderCount_;
    return *slot;
}

// A rotator is kept also when its directory cannot be made or listed: it holds its lines and
// tries again at its passes, while every other rotator goes on.
LogRotator* Dispatcher::rotatorFor(const std::string& group) {
    auto it = byIdentity_.find(group);
    if (it != byIdentity_.end()) return it->second;
    const std::string tempdir = settings_.outputdir + "/" + group + "/";
    const SlotState* slot = nullptr;
    if (resume_) {
        auto found = resume_->find(group);
        if (found != resume_->end()) slot = &found->second;
    }
    LogRotator* r =
        slot ? new LogRotator(context_, tempdir, settings_.logfilesize, settings_.raw, *slot)
             : new LogRotator(context_, tempdir, settings_.logfilesize, settings_.raw);
    r->setIdentity(group);
    r->setDayLimit(limits_.dayBytesOf(group));
    if (resume_ && !slot) r->resumeByContent();
    r->attachJournal();
    if (myLogRotatorList.empty()) {
        earliestWrite_ = r->lastWriteTime();
        earliestWriteSteady_ = r->lastWriteSteady();
    }
    noteLastWrite(*r);
    myLogRotatorList.push_back(r);
    byIdentity_.emplace(group, r);
    return r;
}

void Dispatcher::noteLastWrite(const LogRotator& r) {
    earliestWrite_ = std::min(earliestWrite_, r.lastWriteTime());
    earliestWriteSteady_ = std::min(earliestWriteSteady_, r.lastWriteSteady());
}

// Whether the oldest last write of any rotator is a write interval old, on the wall clock or
// on the steady one (see LogRotator::isWriteDue).
bool Dispatcher::anyPassDue(time_t now, int64_t steadyNow) const {
    return !myLogRotatorList.empty() &&
           (difftime(now, earliestWrite_) > LogRotator::kWriteInterval ||
            steadyNow - earliestWriteSteady_ > LogRotator::kSteadyWriteIntervalMs);
}

// Every rotator whose pass is due gets it, in order of creation, as far as the round's
// budget goes; the rest are still due in the next round.
void Dispatcher::runDuePasses(time_t now, bool onlyWithLines) {
    for (LogRotator* r : myLogRotatorList) {
        if (context_.round.spent()) break;
        if (!onlyWithLines || r->bufferedBytes() > 0) r->TimelyFileWrite(now);
    }
    earliestWrite_ = myLogRotatorList.front()->lastWriteTime();
    earliestWriteSteady_ = myLogRotatorList.front()->lastWriteSteady();
    for (LogRotator* r : myLogRotatorList) noteLastWrite(*r);
}

LogRotator* Dispatcher::addressRotator(Sender& sender) {
    if (!sender.rotator) {
        // config.xml's addresses are in the same text form (see Config.cpp).
        const std::string addressText(sender.text, sender.textLength);
        auto group = groups_.find(addressText);
        sender.rotator = rotatorFor(group != groups_.end() ? group->second : addressText);
    }
    return sender.rotator;
}

namespace {
// The day of a date text "ddmmYYYY" as YYYYMMDD.
uint32_t dayKey(const std::string& date) {
    uint32_t day = 0;
    for (size_t i : {4, 5, 6, 7, 2, 3, 0, 1})
        day = day * 10 + static_cast<uint32_t>(date.size() == 8 ? date[i] - '0' : 0);
    return day;
}

// The address and the name, eight bytes at a time, each word multiplied in and its high bits
// folded down, so that what differs between two routes reaches the low bits the cache uses.
uint64_t routeKey(const SenderAddress& address, const char* name, size_t length) {
    constexpr uint64_t kOdd = 0x9E3779B97F4A7C15ull;
    uint64_t high, low;
    std::memcpy(&high, address.bytes, 8);
    std::memcpy(&low, address.bytes + 8, 8);
    uint64_t h = (low ^ (high * kOdd)) + length;
    for (size_t at = 0; at < length; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, name + at, std::min<size_t>(8, length - at));
        h = (h ^ word) * kOdd;
        h ^= h >> 29;
    }
    h *= 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 32;
    return h | 1;  // never 0, the empty place
}
}  // namespace

// Days of the messages' stamps, as the files name them: the cap counts per such day.
uint32_t Dispatcher::dayOf(time_t now) {
    if (now != daySecond_) {
        daySecond_ = now;
        const uint32_t day = dayKey(context_.stamps.at(now).date);
        if (day != day_) {
            if (day_ != 0) dayFirstId_ = context_.nextId;
            day_ = day;
            // Each pair is decided anew on its first message of the day: the pairs of the day
            // before go, forged ones with them.
            routes_.assign(kHostRoutes, HostRoute());
            routeCount_ = 0;
        }
    }
    return day_;
}

// The place of the pair: where it is, or the free place where it would go.
Dispatcher::HostRoute* Dispatcher::routeSlot(uint64_t key, const SenderAddress& address,
                                             const char* name, size_t length) {
    const size_t mask = routes_.size() - 1;
    for (size_t i = key & mask;; i = (i + 1) & mask) {
        HostRoute& route = routes_[i];
        if (route.key == 0 ||
            (route.key == key && route.length == length && sameAddress(route.address, address) &&
             std::memcmp(route.name, name, length) == 0))
            return &route;
    }
}

LogRotator* Dispatcher::hostRotator(Sender& sender, time_t now, const char* text, size_t length) {
    char name[kHostNameMax];
    const HostName field = readHostField(text, length, name);
    if (field.outcome != HostOutcome::kName) {
        ++hostFigures_[static_cast<size_t>(field.outcome)];
        return addressRotator(sender);
    }
    const uint32_t day = dayOf(now);
    const bool kept = field.length <= sizeof(HostRoute::name);
    const uint64_t key = kept ? routeKey(sender.address, name, field.length) : 0;
    HostRoute* route = kept ? routeSlot(key, sender.address, name, field.length) : nullptr;
    if (route && route->key != 0 && route->day == day) {
        ++hostFigures_[route->figure];
        return route->rotator;
    }
    uint8_t figure = 0;
    LogRotator* r = routeName(sender, name, field.length, day, figure);
    ++hostFigures_[figure];
    if (!route) return r;
    if (route->key == 0) {
        // A new pair: the table doubles first when it would be more than half full.
        if (2 * (routeCount_ + 1) > routes_.size()) {
            if (routes_.size() >= kMostHostRoutes) return r;
            std::vector<HostRoute> old(routes_.size() * 2);
            old.swap(routes_);
            for (const HostRoute& moved : old) {
                if (moved.key != 0)
                    *routeSlot(moved.key, moved.address, moved.name, moved.length) = moved;
            }
            route = routeSlot(key, sender.address, name, field.length);
        }
        ++routeCount_;
        route->key = key;
        route->address = sender.address;
        route->length = static_cast<uint8_t>(field.length);
        std::memcpy(route->name, name, field.length);
    }
    route->rotator = r;
    route->day = day;
    route->figure = figure;
    return r;
}

// The rules of the header comment, for a pair the cache does not hold.
LogRotator* Dispatcher::routeName(Sender& sender, const char* name, size_t length, uint32_t day,
                                  uint8_t& figure) {
    figure = static_cast<uint8_t>(HostOutcome::kName);
    if (const std::string* group = hostRules_.groupOf(name, length, groups_))
        return rotatorFor(*group);
    switch (tally_.admit(sender.tally, sender.text, sender.textLength, day, name, length,
                         rules_.hostnamesPerAddress)) {
        case HostTally::Verdict::kKnown:
        case HostTally::Verdict::kTaken:
            break;
        case HostTally::Verdict::kFirstRefused: {
            // Recorded before the message is filed: a replay refuses what this run refused.
            recordHostFiling();
            LogRotator* fallback = addressRotator(sender);
            context_.reporter.problem(
                std::string(sender.text, sender.textLength) + " gave " +
                std::to_string(rules_.hostnamesPerAddress) +
                " host names today (hostnames_per_address): its messages with further new "
                "names go to " +
                settings_.outputdir + "/" + fallback->directoryName() + "/");
            figure = static_cast<uint8_t>(kHostnameCapped);
            return fallback;
        }
        case HostTally::Verdict::kRefused:
            figure = static_cast<uint8_t>(kHostnameCapped);
            return addressRotator(sender);
    }
    const std::string directory(name, length);
    // A file, a FIFO or a link to no directory where the name's directory would go (the
    // statistics file, say, or config.xml with output_dir "."): the name cannot be used. It
    // counts against the cap all the same: its sender did name it.
    if (!byIdentity_.count(directory)) {
        const platform::PathStatus there =
            platform::pathStatus(settings_.outputdir + "/" + directory);
        if (there.exists && !there.isDirectory) {
            figure = static_cast<uint8_t>(kHostnameTaken);
            return addressRotator(sender);
        }
    }
    return rotatorFor(directory);
}

void Dispatcher::applyRules(const DirectoryRules& rules) {
    rules_ = rules;
    hostRules_ = HostRules(rules.hostGroups);
    tally_.setCap(rules.hostnamesPerAddress);
    if (rules.byHostname) hostFiling_ = true;
    // Every route is decided again, by the new rules and groups.
    routeCount_ = 0;
    if (rules.byHostname) {
        routes_.assign(kHostRoutes, HostRoute());
    } else {
        routes_.clear();
        routes_.shrink_to_fit();
    }
}

// Into the run's settings record (HostFiling): the rules, where they began, and the tallies
// that refused names. Recovery's dispatcher records nothing: it files what the record says.
void Dispatcher::recordHostFiling(const std::map<std::string, std::string>* groups) {
    if (!settings_.journal || resume_) return;
    HostFiling filing;
    filing.rules = rules_;
    filing.fromId = rulesFromId_;
    filing.writtenBelow = writtenBelow_;
    filing.refusing = tally_.refusing(day_, horizon_ >= dayFirstId_);
    if (std::error_code error = settings_.journal->updateHostFiling(filing, groups))
        context_.reporter.problem("journal: cannot record the filing by host name: " +
                                  error.message());
}

void Dispatcher::replayHostFiling(const HostFiling& filing) {
    passOverBelow_ = filing.writtenBelow ? filing.fromId : 0;
    tally_.preload(filing.refusing);
}

void Dispatcher::dispatchOne(time_t now, int64_t steadyNow, uint64_t id,
                             const SenderAddress& address, const char* text, size_t length,
                             bool answered) {
    context_.nextId = id;
    if (nextReplayDay_ < replayDays_.size() && id >= replayDays_[nextReplayDay_].fromId)
        applyDayLimits();
    Sender& sender = senderOf(address);
    // A device that sends only empty datagrams is alive all the same.
    ++sender.datagrams;
    sender.lastSeen = now;
    if (length == 0) return;
    // One comparison per message decides whether any pass is due at all.
    if (!context_.round.spent() && anyPassDue(now, steadyNow)) runDuePasses(now, false);
    LogRotator* r;
    if (rules_.byHostname) {
        r = hostRotator(sender, now, text, length);
    } else {
        r = sender.rotator ? sender.rotator : addressRotator(sender);
    }
    if (echo_) {
        echoLine_ = "[";
        echoLine_ += context_.stamps.at(now).timeDate;
        echoLine_ += "] - [";
        echoLine_.append(sender.text, sender.textLength);
        echoLine_ += "] ";
        logformat::appendEscaped(echoLine_, text, length);
        echoLine_ += '\n';
    }
    if (resume_) {
        r->replayEntry(now, id, sender.text, sender.textLength, text, length);
    } else if (!r->addEntry(now, id, sender.text, sender.textLength, text, length, answered)) {
        ++sender.dayLimited;
    }
    noteLastWrite(*r);
    if (echo_) context_.reporter.out(echoLine_);
}

void Dispatcher::dispatch(const MessageBatch& batch, time_t now) {
    // With thousands of senders each message touches its own sender slot, rotator and buffer:
    // ask for them a few messages ahead so that the misses overlap.
    const size_t n = batch.size();
    const int64_t steadyNow = context_.clock.steadyMs();
    // Recovery: what was in its files when the rules of the run's filing by host name began.
    const size_t first =
        batch.firstId >= passOverBelow_
            ? 0
            : static_cast<size_t>(std::min<uint64_t>(n, passOverBelow_ - batch.firstId));
    for (size_t i = first; i < n; ++i) {
        if (i + 8 < n) __builtin_prefetch(&senders_[homeSlot(batch.item(i + 8).address)]);
        if (i + 4 < n) {
            const SenderAddress& ahead = batch.item(i + 4).address;
            const Sender& s = senders_[homeSlot(ahead)];
            if (s.rotator && sameAddress(s.address, ahead)) s.rotator->prefetchForEntry();
        }
        const MessageBatch::Item& it = batch.item(i);
        dispatchOne(now, steadyNow, batch.firstId + i, it.address, batch.text(it), it.length,
                    batch.answered);
    }
    context_.nextId = batch.firstId + n;
    relieveMemoryPressure(now);
    relieveJournal(now);
    publishHorizon(now);
    tellCrowding();
    if (context_.dayLimited > 0) lookAtDayLimits(now);
}

// After writes, and after lines came: whether RELP may be read (see IncomingList::crowded).
void Dispatcher::tellCrowding() {
    bound_.settle();
    if (settings_.messageBuffer) settings_.messageBuffer->setCrowded(bound_.pastThreeQuarters());
}

void Dispatcher::lookAtDayLimits(time_t now) {
    if (now == lastDayLimitLook_) return;
    lastDayLimitLook_ = now;
    for (LogRotator* r : myLogRotatorList) {
        if (r->dayLimited()) r->endDayLimitIfDayChanged(now);
    }
}

void Dispatcher::setLimits(const Limits& limits) {
    limits_ = limits;
    tellDayLimits();
    if (settings_.journal) {
        if (std::error_code error =
                settings_.journal->updateDayLimits(DayLimitsFrom::of(limits_, context_.nextId)))
            context_.reporter.problem("journal: cannot record the new day limits: " +
                                      error.message());
    }
}

void Dispatcher::replayDayLimits(const std::vector<DayLimitsFrom>& days) {
    replayDays_ = days;
    nextReplayDay_ = 0;
}

// Recovery reaches the message from which other day limits held.
void Dispatcher::applyDayLimits() {
    while (nextReplayDay_ + 1 < replayDays_.size() &&
           context_.nextId >= replayDays_[nextReplayDay_ + 1].fromId)
        ++nextReplayDay_;
    const DayLimitsFrom& day = replayDays_[nextReplayDay_++];
    limits_.all.directoryDayMiB = day.allMiB;
    for (auto& group : limits_.groups) group.second.directoryDayMiB = 0;
    for (const auto& group : day.groupMiB)
        limits_.groups[group.first].directoryDayMiB = group.second;
    tellDayLimits();
}

// Each rotator's day limit, as limits_ says now.
void Dispatcher::tellDayLimits() {
    for (const auto& named : byIdentity_)
        named.second->setDayLimit(limits_.dayBytesOf(named.first));
}

// Tells the journal and the incoming list (for the receivers that answer a message once it is
// safe), once a second, below which id every message is in its files: the oldest line any
// rotator still holds, or the next message to come. `atOnce`: within the second of the last.
void Dispatcher::publishHorizon(time_t now, bool atOnce) {
    if ((!settings_.journal && !settings_.messageBuffer) || (now == lastHorizon_ && !atOnce))
        return;
    lastHorizon_ = now;
    uint64_t horizon = context_.nextId;
    for (const LogRotator* r : myLogRotatorList) {
        const uint64_t needed = r->oldestNeededId();
        if (needed != 0 && needed < horizon) horizon = needed;
    }
    if (settings_.journal) settings_.journal->setHorizon(horizon);
    if (settings_.messageBuffer) settings_.messageBuffer->setFilesHorizon(horizon);
    horizon_ = horizon;
}

// A journal short of room (a small disk, or one that log files fill) asks for the messages
// before its current segment to be written: each rotator that holds one of them writes its
// buffer (those whose writes fail wait for their turns), at most every 50 ms, and the horizon
// is told at once, so that the journal uses those segments again instead of running out.
//   Three quiet senders hold lines of the last 30 s, a flooder's lines are past its day limit:
//   without this the quiet senders' oldest lines keep 30 s of the flood in the journal.
void Dispatcher::relieveJournal(time_t now) {
    if (!settings_.journal) return;
    const uint64_t wanted = settings_.journal->horizonWanted();
    if (wanted == 0) return;
    const int64_t steady = context_.clock.steadyMs();
    if (steady < nextJournalReliefMs_) return;
    nextJournalReliefMs_ = steady + 50;
    for (LogRotator* r : myLogRotatorList) {
        const uint64_t needed = r->oldestNeededId();
        if (needed != 0 && needed < wanted && !r->stalled()) r->flushAll(now);
        noteLastWrite(*r);
    }
    publishHorizon(now, true);
}

// Thousands of busy senders can gather more than the memory bound within one write interval
// on a healthy disk. Past half the bound every buffer is written early, at most once a second,
// so that lines are dropped only when the disk keeps refusing them.
void Dispatcher::relieveMemoryPressure(time_t now) {
    if (!bound_.pastHalf() || now == lastPressurePass_) return;
    lastPressurePass_ = now;
    for (LogRotator* r : myLogRotatorList) {
        if (r->bufferedBytes() > 0 && !r->stalled()) r->flushAll(now);
        noteLastWrite(*r);
    }
}

// Twenty senders at one rate fill their buffers to the cut size at the same moment: written
// out one after the other, 20 x 10 MiB held the messages up for half a second. A round
// writes about one such buffer; the next one follows a millisecond later, after the messages
// that came meanwhile.
void Dispatcher::beginRound(time_t now) {
    if (!context_.round.begin()) return;
    // Before the write-outs that wait: a flooder's write-out must not take the room that comes
    // back on a full disk before the quiet senders' turns.
    writeInTurns(now);
    while (LogRotator* r = context_.round.nextWaiting()) {
        r->deferredWriteOut(now);
        noteLastWrite(*r);
    }
    tellCrowding();
}

namespace {
// A backlog this small is written whole in its turn, before the large ones; the large ones
// share what the round may still write (this much each at the least), so each rotator that
// waits gets its turn before anyone's second.
constexpr uint64_t kTurnShareBytes = 256 << 10;
// A turn gives up after this many failures in a row (the disk is still full), and the next
// one comes a second later.
constexpr unsigned kMostTurnFailures = 4;
constexpr int64_t kTurnAgainMs = 1000;
}  // namespace

// The rotators that wait, the small backlogs (256 KiB at most, written whole) before the large,
// each in the order it waits; those the round's budget or the failures leave out come first
// in the next turn, those written and still waiting go last.
//   Three quiet senders with 20 KB each and two flooders with 300 MB each, a round of 4 MiB:
//   the three whole, then about 2 MiB of each flooder's, in every turn until they are written.
void Dispatcher::writeInTurns(time_t now) {
    std::deque<LogRotator*>& queue = context_.round.stalled();
    if (queue.empty()) return;
    const int64_t steady = context_.clock.steadyMs();
    if (steady < nextTurnMs_) return;
    std::vector<LogRotator*> order;
    order.reserve(queue.size());
    for (LogRotator* r : queue)
        if (r->bufferedBytes() <= kTurnShareBytes) order.push_back(r);
    const size_t small = order.size();
    for (LogRotator* r : queue)
        if (r->bufferedBytes() > kTurnShareBytes) order.push_back(r);
    queue.clear();
    unsigned failures = 0;
    bool wrote = false;
    size_t i = 0;
    std::vector<LogRotator*> visited;
    for (; i < order.size() && !context_.round.spent() && failures < kMostTurnFailures; ++i) {
        LogRotator* r = order[i];
        const uint64_t share =
            i < small
                ? kTurnShareBytes
                : std::max<uint64_t>(kTurnShareBytes, context_.round.left() / (order.size() - i));
        const bool ok = r->writeInTurn(now, share);
        noteLastWrite(*r);
        failures = ok ? 0 : failures + 1;
        wrote = wrote || ok;
        if (r->stalled()) visited.push_back(r);
    }
    queue.assign(order.begin() + static_cast<std::ptrdiff_t>(i), order.end());
    queue.insert(queue.end(), visited.begin(), visited.end());
    nextTurnMs_ = wrote ? 0 : steady + kTurnAgainMs;
}

void Dispatcher::idlePasses(time_t now) {
    if (myLogRotatorList.empty()) return;
    relieveJournal(now);
    if (context_.dayLimited > 0) lookAtDayLimits(now);
    if (!context_.round.spent() && anyPassDue(now, context_.clock.steadyMs()))
        runDuePasses(now, true);
    publishHorizon(now);
    tellCrowding();
}

void Dispatcher::writeNow(time_t now) {
    // Those whose writes fail are written in the turns, the next one at once.
    nextTurnMs_ = 0;
    for (LogRotator* r : myLogRotatorList) {
        if (r->bufferedBytes() > 0 && !r->stalled()) r->flushAll(now);
        noteLastWrite(*r);
    }
    // Published at once, even within the second of the last one: a receiver that asked for
    // the write waits for this horizon.
    lastHorizon_ = -1;
    publishHorizon(now);
    tellCrowding();
}

// The lines each sender's group held go into its directory first; from the next message on,
// each sender finds its group in the new map.
//   10.0.0.7 moves from "routers" to "core": what "routers" buffered of it is written into
//   routers/ now, its next line goes to core/.
void Dispatcher::regroup(const std::map<std::string, std::string>& groups, time_t now,
                         const DirectoryRules* rules) {
    writeNow(now);
    const bool written = !holdsLines();
    groups_ = groups;
    // Each known sender's rotator is the new group's from now on, made now if need be: its slot
    // in the journal then says that the sender's messages so far are written (into the old
    // directory), and a crash before its next message does not replay them into the new one.
    // A group's rotator that was there already says so too once it is told (below): its slot
    // may date from before the sender's last lines.
    //   10.0.0.7's lines 5..9 went to 10.0.0.7/; "g" was last told at line 2. Moved into "g",
    //   without the telling a replay would take lines 5..9 into g/ as well.
    for (Sender& sender : senders_) {
        if (sender.textLength == 0 || !sender.rotator) continue;
        sender.rotator = nullptr;
        addressRotator(sender);
    }
    for (LogRotator* r : myLogRotatorList) r->tellJournal();
    applyRules(rules ? *rules : rules_);
    // A crash from now on is replayed under the new groups. A run that files by host name
    // also records where its new rules begin: a replay cannot file the messages before by
    // them, and passes over those (when they were all written, as they mostly are now).
    if (settings_.journal && hostFiling_) {
        rulesFromId_ = context_.nextId;
        writtenBelow_ = written;
        recordHostFiling(&groups);
    } else if (settings_.journal) {
        if (std::error_code error = settings_.journal->updateGroups(groups))
            context_.reporter.problem("journal: cannot record the new groups: " + error.message());
    }
}

void Dispatcher::gather(StatsSnapshot& snapshot) const {
    snapshot.addWrites(context_.writes);
    snapshot.addArchives(context_.archiver.counters());
    snapshot.longestPauseMs =
        std::max<uint64_t>(snapshot.longestPauseMs, static_cast<uint64_t>(longestPauseMs_));
    snapshot.linesDropped += bound_.droppedLines();
    snapshot.rotators += myLogRotatorList.size();
    const int64_t buffered = bound_.unwritten();
    snapshot.bufferedBytes += buffered > 0 ? static_cast<uint64_t>(buffered) : 0;
    snapshot.limitedDay += context_.writes.dayLimitDropped.get();
    snapshot.limitsShown =
        snapshot.limitsShown || limits_.any() || snapshot.limitedRate || snapshot.limitedDay;
    std::vector<const Sender*> known;
    known.reserve(senderCount_);
    for (const Sender& sender : senders_) {
        if (sender.textLength != 0) known.push_back(&sender);
    }
    const auto byAddress = [](const Sender* a, const Sender* b) {
        return std::memcmp(a->address.bytes, b->address.bytes, sizeof a->address.bytes) < 0;
    };
    // stats_max_senders: the most recently seen are named, the others summed as "other" (a
    // tie goes by address, so that the same senders are named from one file to the next).
    std::vector<const Sender*> others;
    const size_t most = limits_.maxSenders();
    if (known.size() > most) {
        std::nth_element(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(most),
                         known.end(), [&byAddress](const Sender* a, const Sender* b) {
                             if (a->lastSeen != b->lastSeen) return a->lastSeen > b->lastSeen;
                             return byAddress(a, b);
                         });
        others.assign(known.begin() + static_cast<std::ptrdiff_t>(most), known.end());
        known.resize(most);
    }
    // In address order (IPv4, mapped, before IPv6 of higher bytes), so that a reader's eye (or
    // a diff) finds a device in the same place.
    std::sort(known.begin(), known.end(), byAddress);
    const std::unordered_map<std::string, uint64_t>& rated = snapshot.rateLimitedBySender;
    uint64_t ratedNamed = 0;
    for (const Sender* sender : known) {
        SenderFigures figures{std::string(sender->text, sender->textLength), sender->datagrams,
                              static_cast<int64_t>(sender->lastSeen)};
        figures.limitedDay = sender->dayLimited;
        if (!rated.empty()) {
            auto found = rated.find(figures.sender);
            if (found != rated.end()) figures.limitedRate = found->second;
            ratedNamed += figures.limitedRate;
        }
        snapshot.senders.push_back(std::move(figures));
    }
    if (!others.empty()) {
        SenderFigures other{"other", 0, 0};
        for (const Sender* sender : others) {
            other.datagrams += sender->datagrams;
            other.lastSeen =
                std::max<int64_t>(other.lastSeen, static_cast<int64_t>(sender->lastSeen));
            other.limitedDay += sender->dayLimited;
        }
        for (const auto& sender : rated) other.limitedRate += sender.second;
        other.limitedRate -= std::min(other.limitedRate, ratedNamed);
        snapshot.senders.push_back(std::move(other));
    }
    if (!hostFiling_) return;
    snapshot.hostnamesShown = true;
    for (size_t i = 0; i < kHostnameFigures; ++i) snapshot.hostnames[i] += hostFigures_[i];
    for (const auto& entry : byIdentity_)
        snapshot.directories.push_back(DirectoryFigures{entry.first, entry.second->entries()});
    std::sort(snapshot.directories.begin(), snapshot.directories.end(),
              [](const DirectoryFigures& a, const DirectoryFigures& b) {
                  return a.directory < b.directory;
              });
}

size_t Dispatcher::flushAll(unsigned retrySeconds) {
    const int64_t deadline = platform::monotonicMs() + static_cast<int64_t>(retrySeconds) * 1000;
    // The small buffers first: on a disk short of room, a flooder's backlog must not take what
    // is left before the quiet senders' lines.
    std::vector<LogRotator*> order = myLogRotatorList;
    std::stable_sort(order.begin(), order.end(), [](const LogRotator* a, const LogRotator* b) {
        return a->bufferedBytes() < b->bufferedBytes();
    });
    for (;;) {
        size_t left = 0;
        const time_t now = context_.clock.now();
        for (LogRotator* r : order) {
            if (!r->flushAll(now)) left += r->unwrittenLines();
        }
        if (left == 0 || platform::monotonicMs() >= deadline) return left;
        platform::sleepMs(250);
    }
}
