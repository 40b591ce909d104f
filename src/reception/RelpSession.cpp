/*
 * Turns each frame the framer finds into a one-byte answer kept in a ring, in the order the
 * commands came, and drainAnswers writes those answers from the oldest on, stopping at a syslog
 * command whose message is not yet safe. feed records the owner in frames_ and runs the framer;
 * the framer's sink calls take. take checks that open comes first and that TXNRs are in order,
 * reads the offers at open, and gives syslog messages to the owner. markReady and markReadyThrough
 * find a command's slot by its distance from headTxnr_. The state runs AwaitingOpen, Open,
 * Closing, Over, or moves to Broken at any fault.
 */
#include "reception/RelpSession.h"

#include <string_view>

namespace {
constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kOpened0 =
    "200 OK\nrelp_version=0\nrelp_software=brindleaf\ncommands=syslog";
constexpr std::string_view kOpened1 =
    "200 OK\nrelp_version=1\nrelp_software=brindleaf\ncommands=syslog";

// TXNR 0 is skipped at the wrap: 999,999,999 is followed by 1.
uint32_t nextTxnr(uint32_t txnr) {
    return txnr >= RelpSession::kLastTxnr ? 1 : txnr + 1;
}

// Calls `each` with every value of a comma-separated list until it returns true; true then.
template <typename Each>
bool anyValue(std::string_view values, Each each) {
    for (;;) {
        const size_t comma = values.find(',');
        // With no comma left, substr(0, npos) is the whole rest, so the last value is tried too;
        // an empty list yields one empty value.
        if (each(values.substr(0, comma))) return true;
        if (comma == std::string_view::npos) return false;
        values.remove_prefix(comma + 1);
    }
}
}  // namespace

RelpOpen readRelpOffers(const char* data, size_t length) {
    // kNone lasts until a relp_version line is seen.
    enum class Version { kNone, kUnsupported, k0, k1 } version = Version::kNone;
    bool syslog = false;
    std::string_view rest(data, length);
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        const size_t equals = line.find('=');
        const std::string_view name = line.substr(0, equals);
        // A line without '=' has no values: "relp_version" alone gives kUnsupported. An empty line
        // has an empty name that matches nothing.
        const std::string_view values =
            equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
        if (name == "relp_version") {
            // Each relp_version line starts over from kUnsupported, so a later line replaces an
            // earlier one.
            version = Version::kUnsupported;
            // "2,1": "2" leaves kUnsupported and the search goes on; "1" sets k1 and stops it.
            anyValue(values, [&](std::string_view v) {
                if (v == "0") version = Version::k0;
                if (v == "1") version = Version::k1;
                return version != Version::kUnsupported;
            });
        } else if (name == "commands") {
            syslog = anyValue(values, [](std::string_view v) { return v == "syslog"; });
        }
    }
    // The version is judged before syslog, so an offer with neither is kNoVersion.
    switch (version) {
        case Version::kNone:
            return RelpOpen::kNoVersion;
        case Version::kUnsupported:
            return RelpOpen::kUnsupportedVersion;
        case Version::k0:
        case Version::k1:
            break;
    }
    if (!syslog) return RelpOpen::kNoSyslog;
    return version == Version::k0 ? RelpOpen::kVersion0 : RelpOpen::kVersion1;
}

RelpSession::RelpSession(const Limits& limits)
    : mostUnanswered_(limits.mostUnanswered),
      framer_(limits.mostData),
      frames_(*this),
      dueTxnr_(limits.firstTxnr) {}

bool RelpSession::Frames::frame(const RelpFrame& frame) {
    return session_.take(frame, *owner);
}

bool RelpSession::feed(const char* data, size_t length, Owner& owner) {
    if (state_ != State::AwaitingOpen && state_ != State::Open) return false;
    frames_.owner = &owner;
    // A stop without a framer fault came from take itself: a break it has already recorded, a
    // close, or a refused open.
    if (!framer_.feed(data, length, frames_) && framer_.fault() != RelpFault::kNone)
        breakWith(framer_.fault());
    return state_ == State::AwaitingOpen || state_ == State::Open;
}

bool RelpSession::breakWith(RelpFault fault) {
    fault_ = fault;
    state_ = State::Broken;
    // Returns false so that take can hand the result straight back to the framer as its stop.
    return false;
}

bool RelpSession::push(Answer answer, uint32_t txnr) {
    if (count_ >= mostUnanswered_) return breakWith(RelpFault::kTooManyUnanswered);
    // at() masks with the ring's size minus one, so the size must stay a power of two: 16, 32, 64
    // and so on.
    if (count_ == ring_.size()) {
        // Grows by doubling, oldest first, so the ring's index stays a mask.
        std::vector<Answer> bigger(ring_.empty() ? 16 : ring_.size() * 2);
        for (size_t i = 0; i < count_; ++i) bigger[i] = at(i);
        ring_.swap(bigger);
        head_ = 0;
    }
    // Unanswered TXNRs are consecutive, so only the oldest one's TXNR is kept.
    if (count_ == 0) headTxnr_ = txnr;
    ++count_;
    at(count_ - 1) = answer;
    return true;
}

bool RelpSession::take(const RelpFrame& frame, Owner& owner) {
    const std::string_view command = frame.command;
    if (state_ == State::AwaitingOpen && command != "open") return breakWith(RelpFault::kNotOpened);
    // Every command's TXNR is checked, open included, and the due TXNR moves on before the answer
    // is pushed.
    if (frame.txnr != dueTxnr_) return breakWith(RelpFault::kTxnrOrder);
    dueTxnr_ = nextTxnr(dueTxnr_);

    if (state_ == State::AwaitingOpen) {
        Answer answer = Answer::kOpened;
        switch (readRelpOffers(frame.data, frame.length)) {
            case RelpOpen::kVersion0:
                version_ = 0;
                break;
            case RelpOpen::kVersion1:
                version_ = 1;
                break;
            case RelpOpen::kNoVersion:
                answer = Answer::kOpenNoVersion;
                break;
            case RelpOpen::kUnsupportedVersion:
                answer = Answer::kOpenUnsupportedVersion;
                break;
            case RelpOpen::kNoSyslog:
                answer = Answer::kOpenNoSyslog;
                break;
        }
        // A refused open still queues its 500 answer, but returning false stops the framer, so
        // nothing more is read.
        state_ = answer == Answer::kOpened ? State::Open : State::Closing;
        return push(answer, frame.txnr) && state_ == State::Open;
    }
    if (command == "syslog") {
        // In the ring first: the owner may mark it ready from message().
        if (!push(Answer::kWaiting, frame.txnr)) return false;
        owner.message(frame.txnr, frame.data, frame.length);
        return true;
    }
    if (command == "close") {
        if (!push(Answer::kClose, frame.txnr)) return false;
        state_ = State::Closing;
        // False stops the framer, so bytes after close are never taken.
        return false;
    }
    // Reached only in Open, where a second open is refused and the session goes on.
    return push(command == "open" ? Answer::kOpenAgain : Answer::kUnknown, frame.txnr);
}

size_t RelpSession::distanceOf(uint32_t txnr) const {
    if (count_ == 0 || txnr == 0 || txnr > kLastTxnr) return count_;
    // With the wrap, head 999,999,998 and TXNR 1 give 1 + 999,999,999 - 999,999,998 = 2.
    return txnr >= headTxnr_ ? txnr - headTxnr_ : txnr + kLastTxnr - headTxnr_;
}

bool RelpSession::markReady(uint32_t txnr) {
    const size_t distance = distanceOf(txnr);
    // Only a waiting syslog slot changes, so marking the same TXNR twice returns false the second
    // time.
    if (distance >= count_ || at(distance) != Answer::kWaiting) return false;
    at(distance) = Answer::kOk;
    return true;
}

bool RelpSession::markReadyThrough(uint32_t txnr) {
    const size_t distance = distanceOf(txnr);
    if (distance >= count_) return false;
    // Slots that are not waiting keep their answers; the result is true even when none were
    // waiting.
    for (size_t i = 0; i <= distance; ++i) {
        if (at(i) == Answer::kWaiting) at(i) = Answer::kOk;
    }
    return true;
}

void RelpSession::drainAnswers(std::string& out) {
    while (count_ > 0 && at(0) != Answer::kWaiting) {
        const Answer answer = at(0);
        const uint32_t txnr = headTxnr_;
        // The oldest slot leaves the ring, and headTxnr_ follows it.
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
        headTxnr_ = nextTxnr(headTxnr_);
        switch (answer) {
            case Answer::kWaiting:
                break;
            case Answer::kOk:
                appendRelpAnswer(out, txnr, kOk);
                break;
            case Answer::kClose:
                appendRelpAnswer(out, txnr, kOk);
                state_ = State::Over;
                break;
            case Answer::kOpened:
                appendRelpAnswer(out, txnr, version_ == 0 ? kOpened0 : kOpened1);
                break;
            case Answer::kOpenNoVersion:
                appendRelpAnswer(out, txnr, "500 relp_version not offered");
                break;
            case Answer::kOpenUnsupportedVersion:
                appendRelpAnswer(out, txnr, "500 relp_version not supported: 0 and 1 are");
                break;
            case Answer::kOpenNoSyslog:
                appendRelpAnswer(out, txnr, "500 command syslog not offered");
                break;
            case Answer::kOpenAgain:
                appendRelpAnswer(out, txnr, "500 session already open");
                break;
            case Answer::kUnknown:
                appendRelpAnswer(out, txnr, "500 unknown command");
                break;
        }
        // A refused open gets its 500 answer followed by the serverclose hint, and the session is
        // over.
        if (answer == Answer::kOpenNoVersion || answer == Answer::kOpenUnsupportedVersion ||
            answer == Answer::kOpenNoSyslog) {
            appendRelpServerClose(out);
            state_ = State::Over;
        }
    }
}
