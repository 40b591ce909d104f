#include "Dispatcher.h"

#include <algorithm>
#include <cstring>

Dispatcher::Dispatcher(const settings& s, Reporter& reporter, const platform::Clock& clock,
                       uint64_t memoryBoundBytes)
    : settings_(s), bound_(memoryBoundBytes), context_(clock, bound_, reporter, s.journal) {}

Dispatcher::~Dispatcher() {
    for (LogRotator* r : myLogRotatorList) delete r;
}

namespace {
bool sameAddress(const SenderAddress& a, const SenderAddress& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}
}  // namespace

// The two halves of the address folded into one word and mixed, so that the bits that differ
// between senders (for IPv4, the top half of the low word: ffff and the address) reach the
// low bits the table uses.
size_t Dispatcher::homeSlot(const SenderAddress& address) const {
    uint64_t high, low;
    std::memcpy(&high, address.bytes, 8);
    std::memcpy(&low, address.bytes + 8, 8);
    uint64_t x = low ^ (high * 0x9E3779B97F4A7C15ull);
    x ^= x >> 32;
    x *= 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 29;
    return static_cast<size_t>(x) & (senders_.size() - 1);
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

// A rotator whose directory cannot be listed is not kept: the run ends with failure_.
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
    if (r->failure()) {
        failure_ = r->failure();
        delete r;
        return nullptr;
    }
    r->setIdentity(group);
    r->attachJournal();
    if (myLogRotatorList.empty()) earliestWrite_ = r->lastWriteTime();
    earliestWrite_ = std::min(earliestWrite_, r->lastWriteTime());
    myLogRotatorList.push_back(r);
    byIdentity_.emplace(group, r);
    return r;
}

// Every rotator whose pass is due gets it, in order of creation.
void Dispatcher::runDuePasses(time_t now, bool onlyWithLines) {
    for (LogRotator* r : myLogRotatorList) {
        if (!onlyWithLines || r->bufferedBytes() > 0) r->TimelyFileWrite(now);
    }
    earliestWrite_ = myLogRotatorList.front()->lastWriteTime();
    for (LogRotator* r : myLogRotatorList)
        earliestWrite_ = std::min(earliestWrite_, r->lastWriteTime());
}

void Dispatcher::dispatch(time_t now, uint64_t id, const SenderAddress& address, const char* text,
                          size_t length) {
    context_.nextId = id;
    if (length == 0 || failure_) return;
    Sender& sender = senderOf(address);
    // One comparison per message decides whether any pass is due at all.
    if (!myLogRotatorList.empty() && difftime(now, earliestWrite_) > LogRotator::kWriteInterval)
        runDuePasses(now, false);
    if (!sender.rotator) {
        // config.xml's addresses are in the same text form (see Config.cpp).
        const std::string addressText(sender.text, sender.textLength);
        auto group = settings_.mymap.find(addressText);
        sender.rotator = rotatorFor(group != settings_.mymap.end() ? group->second : addressText);
        if (!sender.rotator) return;
    }
    LogRotator* r = sender.rotator;
    if (settings_.output) {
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
    } else {
        r->addEntry(now, id, sender.text, sender.textLength, text, length);
    }
    if (r->failure()) {
        failure_ = r->failure();
        return;
    }
    earliestWrite_ = std::min(earliestWrite_, r->lastWriteTime());
    if (settings_.output) context_.reporter.out(echoLine_);
}

void Dispatcher::dispatch(const MessageBatch& batch, time_t now) {
    // With thousands of senders each message touches its own sender slot, rotator and buffer:
    // ask for them a few messages ahead so that the misses overlap.
    const size_t n = batch.size();
    for (size_t i = 0; i < n && !failure_; ++i) {
        if (i + 8 < n) __builtin_prefetch(&senders_[homeSlot(batch.item(i + 8).address)]);
        if (i + 4 < n) {
            const SenderAddress& ahead = batch.item(i + 4).address;
            const Sender& s = senders_[homeSlot(ahead)];
            if (s.rotator && sameAddress(s.address, ahead)) s.rotator->prefetchForEntry();
        }
        const MessageBatch::Item& it = batch.item(i);
        dispatch(now, batch.firstId + i, it.address, batch.text(it), it.length);
    }
    context_.nextId = batch.firstId + n;
    relieveMemoryPressure(now);
    publishHorizon(now);
}

// Tells the journal, once a second, below which id every message is in its files: the
// oldest line any rotator still holds, or the next message to come.
void Dispatcher::publishHorizon(time_t now) {
    if (!settings_.journal || now == lastHorizon_) return;
    lastHorizon_ = now;
    uint64_t horizon = context_.nextId;
    for (const LogRotator* r : myLogRotatorList) {
        const uint64_t needed = r->oldestNeededId();
        if (needed != 0 && needed < horizon) horizon = needed;
    }
    settings_.journal->setHorizon(horizon);
}

// Thousands of busy senders can gather more than the memory bound within one write interval
// on a healthy disk. Past half the bound every buffer is written early, at most once a second,
// so that lines are dropped only when the disk keeps refusing them.
void Dispatcher::relieveMemoryPressure(time_t now) {
    if (!bound_.pastHalf() || now == lastPressurePass_) return;
    lastPressurePass_ = now;
    for (LogRotator* r : myLogRotatorList) {
        if (r->bufferedBytes() > 0) r->flushAll(now);
        earliestWrite_ = std::min(earliestWrite_, r->lastWriteTime());
    }
}

void Dispatcher::idlePasses(time_t now) {
    if (myLogRotatorList.empty()) return;
    if (difftime(now, earliestWrite_) > LogRotator::kWriteInterval) runDuePasses(now, true);
    publishHorizon(now);
}

void Dispatcher::writeNow(time_t now) {
    for (LogRotator* r : myLogRotatorList) {
        if (r->bufferedBytes() > 0) r->flushAll(now);
        earliestWrite_ = std::min(earliestWrite_, r->lastWriteTime());
    }
    publishHorizon(now);
}

size_t Dispatcher::flushAll(unsigned retrySeconds) {
    const int64_t deadline = platform::monotonicMs() + static_cast<int64_t>(retrySeconds) * 1000;
    for (;;) {
        size_t left = 0;
        const time_t now = context_.clock.now();
        for (LogRotator* r : myLogRotatorList) {
            if (!r->flushAll(now)) left += r->unwrittenLines();
        }
        if (left == 0 || platform::monotonicMs() >= deadline) return left;
        platform::sleepMs(250);
    }
}

namespace {
// Lines held while idle reach their files when their pass falls due: the dispatcher wakes
// once a second to look, and not at all while nothing is held.
constexpr int kIdleLookMs = 1000;

int runDispatcher(const settings& s) {
    Reporter& reporter = *s.reporter;
    Dispatcher dispatcher(s, reporter, *s.clock);
    std::vector<MessageBatch> batches;
    while (!dispatcher.failure()) {
        if (s.requests && s.requests->writeNow.exchange(false)) dispatcher.writeNow(s.clock->now());
        const int timeout = dispatcher.holdsLines() ? kIdleLookMs : -1;
        if (s.messageBuffer->waitBatches(batches, timeout)) {
            // Lines carry the second their datagrams were received in; a batch that did not
            // come through the receiver gets one reading for all that came at once.
            const time_t now = s.clock->now();
            for (const MessageBatch& batch : batches)
                dispatcher.dispatch(batch, batch.received != 0 ? batch.received : now);
            continue;
        }
        if (s.messageBuffer->finished()) break;
        dispatcher.idlePasses(s.clock->now());
    }
    if (dispatcher.failure()) {
        // Every other directory is written first; what the failed one held is reported.
        if (size_t left = dispatcher.flushAll(2))
            reporter.problem(std::to_string(left) + " lines could not be written");
        reporter.out("Invalid File Handle. GetLastError reports " +
                     std::to_string(dispatcher.failure().value()) + "\n");
        return 1;
    }
    if (size_t left = dispatcher.flushAll(5)) {
        reporter.problem(std::to_string(left) + " lines could not be written");
        return 1;
    }
    return 0;
}
}  // namespace

void* logrotate(void* ptr) {
    settings* s = static_cast<settings*>(ptr);
    platform::nameThisThread("dispatcher");
    platform::raiseThisThreadPriority();
    s->exitStatus = runDispatcher(*s);
    if (s->finished) s->finished->raise();
    return nullptr;
}
