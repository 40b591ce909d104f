/*
 * Keeps one bucket time per sender in an open-addressed table under mutex_, and judges a batch's
 * messages through Turn, which holds that lock for its whole life. entryOf finds or inserts a
 * sender, and resolve recomputes its interval and tolerance whenever configure has raised the
 * generation. limited opens an episode and queues a line through tell, and sweep closes episodes
 * once a sender has kept within its rate for kEpisodeEndNs. Lines gathered under the lock reach
 * the reporter only after it is released, from Turn's destructor or from sweep.
 */
#include "reception/RateLimiter.h"

#include <algorithm>
#include <utility>

namespace {
constexpr int64_t kSecondNs = 1000000000;
// A sender that has kept within its rate this long is no longer limited.
constexpr int64_t kEpisodeEndNs = kSecondNs;
constexpr unsigned kLinesPerSecond = 10;

// Whole seconds, cut down: 2.9e9 ns reads "2 seconds".
std::string secondsText(int64_t ns) {
    const int64_t seconds = ns / kSecondNs;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}
}  // namespace

void RateLimiter::configure(const Limits& limits,
                            const std::map<std::string, std::string>& groups) {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
    groups_ = groups;
    // Raising the generation makes each known entry re-resolve at its next lookup in entryOf, so
    // the table is not walked here and tat is left as it was.
    ++generation_;
    bool any = limits.all.senderRate != 0;
    for (const auto& group : limits.groups) any = any || group.second.senderRate != 0;
    active_.store(any, std::memory_order_relaxed);
}

size_t RateLimiter::homeSlot(const SenderAddress& address) const {
    // The mask needs a power-of-two size; the table starts at 1024 and only doubles.
    return static_cast<size_t>(addressHash(address)) & (table_.size() - 1);
}

RateLimiter::Entry& RateLimiter::entryOf(const SenderAddress& address) {
    size_t mask = table_.size() - 1;
    // Linear probing from the home slot; entries are never removed, so no probe chain is ever
    // broken.
    size_t i = homeSlot(address);
    while (table_[i].used && !sameAddress(table_[i].address, address)) i = (i + 1) & mask;
    if (table_[i].used) {
        if (table_[i].generation != generation_) resolve(table_[i]);
        return table_[i];
    }
    // Keeps the load at most half, so a probe always meets an empty slot: with 1024 slots, the
    // 513th sender doubles the table to 2048 first.
    if (2 * (used_ + 1) > table_.size()) {
        std::vector<Entry> old(table_.size() * 2);
        old.swap(table_);
        mask = table_.size() - 1;
        for (const Entry& e : old) {
            if (!e.used) continue;
            size_t j = homeSlot(e.address);
            while (table_[j].used) j = (j + 1) & mask;
            table_[j] = e;
        }
        // Slot i belonged to the old table, so the new sender is probed again.
        i = homeSlot(address);
        while (table_[i].used) i = (i + 1) & mask;
    }
    Entry& e = table_[i];
    e = Entry();
    e.address = address;
    e.used = true;
    ++used_;
    resolve(e);
    return e;
}

// The rate of the sender's group (config.xml's addresses are in the text form the dispatcher
// writes), else the settings'.
void RateLimiter::resolve(Entry& e) {
    e.generation = generation_;
    const std::string text = addressText(e.address);
    auto group = groups_.find(text);
    // A group mapping wins; otherwise the address text itself is the name rateOf looks up.
    const std::string& name = group != groups_.end() ? group->second : text;
    const uint64_t rate = limits_.rateOf(name);
    e.rate = rate;
    if (rate == 0) {
        e.interval = 0;
        e.tolerance = 0;
        return;
    }
    // Rate 1000 gives 1,000,000 ns; a rate above 1e9 divides to 0, so the interval is held at 1.
    e.interval = std::max<int64_t>(1, static_cast<int64_t>(kSecondNs / rate));
    // Burst 3 at 1 ms gives 2 ms, so three messages at one instant fit.
    e.tolerance = static_cast<int64_t>(limits_.burstOf(name) - 1) * e.interval;
}

void RateLimiter::limited(Entry& e, uint64_t dropped, uint64_t held, int64_t now) {
    e.limitedAll += dropped + held;
    limitedAll_ += dropped + held;
    e.episodeDropped += dropped;
    e.episodeHeld += held;
    e.lastLimited = now;
    // Counts always go up, but an episode opens, and enters episodes_, only once until sweep
    // closes it.
    if (e.limited) return;
    e.limited = true;
    e.episodeStart = now;
    episodes_.push_back(e.address);
    // The first open episode, or one due sooner than the planned sweep, moves nextSweep_ to a
    // second from now.
    if (open_.fetch_add(1, std::memory_order_relaxed) == 0 ||
        nextSweep_.load(std::memory_order_relaxed) > now + kEpisodeEndNs)
        nextSweep_.store(now + kEpisodeEndNs, std::memory_order_relaxed);
    tell("rate: " + addressText(e.address) + " is over its rate of " + std::to_string(e.rate) +
             " messages a second: its datagrams are dropped, its connections read no faster",
         now);
}

void RateLimiter::tell(std::string line, int64_t now) {
    const int64_t second = now / kSecondNs;
    if (second != lineSecond_) {
        lineSecond_ = second;
        linesThisSecond_ = 0;
    }
    // With 13 lines in one second, 10 are kept and 3 counted; the first line let through later
    // carries "(3 more ...)".
    if (++linesThisSecond_ > kLinesPerSecond) {
        ++linesHeldBack_;
        return;
    }
    if (linesHeldBack_ > 0) {
        line += " (" + std::to_string(linesHeldBack_) +
                " more such lines were held back before this one)";
        linesHeldBack_ = 0;
    }
    lines_.push_back(std::move(line));
}

void RateLimiter::flushLines(std::vector<std::string>& lines) {
    for (const std::string& line : lines) reporter_.problem(line);
    lines.clear();
}

// The lock is taken in the initializer, so every admit and take of the turn is serialized against
// configure, sweep and the other receiver.
RateLimiter::Turn::Turn(RateLimiter& limiter, int64_t nowNs)
    : limiter_(limiter), lock_(limiter.mutex_), now_(nowNs) {}

RateLimiter::Turn::~Turn() {
    if (limiter_.lines_.empty()) return;
    std::vector<std::string> lines;
    // Lines are moved out and the lock released before reporting, so the reporter never runs under
    // the table's lock.
    lines.swap(limiter_.lines_);
    lock_.unlock();
    limiter_.flushLines(lines);
}

bool RateLimiter::Turn::admit(const SenderAddress& sender) {
    Entry& e = limiter_.entryOf(sender);
    if (e.interval == 0) return true;
    const int64_t tat = std::max(e.tat, now_);
    // Interval 1 ms, tolerance 2 ms, an idle sender: three datagrams at t fit (tat goes to t + 3
    // ms); a fourth at t is 3 ms ahead and is dropped.
    if (tat - now_ > e.tolerance) {
        limiter_.limited(e, 1, 0, now_);
        return false;
    }
    // Only an admitted datagram advances the bucket; a dropped one costs nothing.
    e.tat = tat + e.interval;
    return true;
}

int64_t RateLimiter::Turn::take(const SenderAddress& sender, uint64_t count) {
    Entry& e = limiter_.entryOf(sender);
    if (e.interval == 0 || count == 0) return now_;
    const int64_t tat = std::max(e.tat, now_);
    // How many of them the bucket held: one, and one more for each interval of room left.
    //   tolerance 2 intervals, an idle sender (tat = now): 3 fit; 5 given: 2 held back
    const int64_t room = e.tolerance - (tat - now_);
    const uint64_t fit = room < 0 ? 0 : static_cast<uint64_t>(room / e.interval) + 1;
    const uint64_t over = count > fit ? count - fit : 0;
    // The most intervals tat can gain without overflowing int64; a larger count is cut to it.
    const int64_t most = (INT64_MAX - tat) / e.interval;
    e.tat = tat + static_cast<int64_t>(std::min<uint64_t>(count, static_cast<uint64_t>(most))) *
                      e.interval;
    // The next message fits once the time is at most the tolerance ahead.
    const int64_t notBefore = e.tat - e.tolerance;
    if (over > 0) {
        limiter_.limited(e, 0, over, now_);
        // Limited until then: its connections wait for it, and the end is told a second after.
        e.lastLimited = std::max(e.lastLimited, notBefore);
    }
    // In the example above, tat becomes now + 5 ms and the connection waits until now + 3 ms.
    return notBefore;
}

int RateLimiter::sweepWaitMs() {
    if (!watching()) return -1;
    const int64_t nowNs = RateLimiter::nowNs();
    const int64_t next = sweep(nowNs);
    if (next == INT64_MAX) return -1;
    // Rounded up by one millisecond so the wait never ends early: 2.5 ms away gives 3; a time
    // already past gives at least 0.
    return static_cast<int>(
        std::min<int64_t>(std::max<int64_t>((next - nowNs) / 1000000 + 1, 0), 60 * 1000));
}

int64_t RateLimiter::sweep(int64_t nowNs) {
    // An unlocked check, so a sweep before nextSweep_ costs one load; nextSweep_ stays INT64_MAX
    // while no episode is open.
    if (nowNs < nextSweep_.load(std::memory_order_relaxed)) {
        return nextSweep_.load(std::memory_order_relaxed);
    }
    std::vector<std::string> lines;
    int64_t next = INT64_MAX;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t kept = 0;
        for (const SenderAddress& address : episodes_) {
            Entry& e = entryOf(address);
            if (nowNs - e.lastLimited < kEpisodeEndNs) {
                next = std::min(next, e.lastLimited + kEpisodeEndNs);
                // Still-open episodes are compacted in place, keeping their order.
                episodes_[kept++] = address;
                continue;
            }
            e.limited = false;
            open_.fetch_sub(1, std::memory_order_relaxed);
            // Limited from 10 s to 12.4 s reads "3 seconds": the second of quiet is counted in.
            tell("rate: " + addressText(address) + " is within its rate again after " +
                     secondsText(e.lastLimited - e.episodeStart + kEpisodeEndNs) + ": " +
                     std::to_string(e.episodeDropped) + " datagrams dropped, " +
                     std::to_string(e.episodeHeld) + " stream messages held back",
                 nowNs);
            e.episodeDropped = 0;
            e.episodeHeld = 0;
        }
        episodes_.resize(kept);
        nextSweep_.store(next, std::memory_order_relaxed);
        lines.swap(lines_);
    }
    flushLines(lines);
    return next;
}

RateLimiter::Figures RateLimiter::figures() const {
    Figures f;
    std::lock_guard<std::mutex> lock(mutex_);
    f.limited = limitedAll_;
    // Nothing limited yet: no sender to look for (the receivers wait for this lock).
    if (limitedAll_ == 0) return f;
    for (const Entry& e : table_) {
        if (e.used && e.limitedAll > 0) f.bySender[addressText(e.address)] = e.limitedAll;
    }
    return f;
}
