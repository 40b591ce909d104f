#include "reception/Framing.h"

#include <algorithm>
#include <cstring>

#include "core/DatagramText.h"

namespace {
void give(Framer::Sink& sink, const char* text, size_t length) {
    if (length > 0) sink.message(text, length);
}
}  // namespace

void Framer::keep(const char* data, size_t length) {
    const size_t room = static_cast<size_t>(ECHOMAX) - std::min<size_t>(kept_.size(), ECHOMAX);
    kept_.append(data, std::min(room, length));
}

// The message of a delimited frame whose bytes are all kept or counted. A CR before the LF is
// the trailer's, not the message's: "a\r\n" gives "a". A frame of ECHOMAX + 1 bytes ending
// in CR LF keeps ECHOMAX bytes either way.
void Framer::endDelimited(bool byLf, Sink& sink) {
    const uint64_t length = frameBytes_ - (byLf && lastCr_ ? 1 : 0);
    give(sink, kept_.data(), static_cast<size_t>(std::min<uint64_t>(length, kept_.size())));
    kept_.clear();
    state_ = State::Start;
}

bool Framer::feed(const char* data, size_t length, Sink& sink) {
    const char* p = data;
    const char* const end = data + length;
    while (p < end) {
        switch (state_) {
            case State::Broken:
                return false;
            case State::Start: {
                const char c = *p;
                if (c == '\n' || c == '\0') {
                    ++p;  // an empty frame
                } else if (c >= '0' && c <= '9') {
                    state_ = State::Count;
                    count_ = 0;
                    digits_ = 0;
                } else {
                    state_ = State::Delimited;
                    frameBytes_ = 0;
                    lastCr_ = false;
                }
                break;
            }
            case State::Count: {
                const char c = *p++;
                if (c >= '0' && c <= '9') {
                    count_ = count_ * 10 + static_cast<uint64_t>(c - '0');
                    if (++digits_ > 10 || count_ > kMostOctetCount) state_ = State::Broken;
                } else if (c == ' ' && count_ >= 1) {
                    state_ = State::Counted;
                    frameBytes_ = 0;
                    if (count_ > kMostFrameBytes) sink.frameCut();
                } else {
                    state_ = State::Broken;
                }
                break;
            }
            case State::Counted: {
                const size_t take =
                    static_cast<size_t>(std::min<uint64_t>(count_, static_cast<uint64_t>(end - p)));
                if (frameBytes_ == 0 && take == count_) {
                    // The whole frame in these bytes: its text straight from them.
                    give(sink, p, messageTextLength(p, take));
                    state_ = State::Start;
                } else {
                    keep(p, take);
                    frameBytes_ += take;
                    count_ -= take;
                    if (count_ == 0) {
                        give(sink, kept_.data(), messageTextLength(kept_.data(), kept_.size()));
                        kept_.clear();
                        state_ = State::Start;
                    }
                }
                p += take;
                break;
            }
            case State::Delimited: {
                const size_t left = static_cast<size_t>(end - p);
                const char* lf = static_cast<const char*>(std::memchr(p, '\n', left));
                const char* nul = static_cast<const char*>(
                    std::memchr(p, '\0', lf ? static_cast<size_t>(lf - p) : left));
                const char* trailer = nul ? nul : lf;
                const size_t piece = trailer ? static_cast<size_t>(trailer - p) : left;
                const uint64_t before = frameBytes_;
                frameBytes_ += piece;
                if (before <= kMostFrameBytes && frameBytes_ > kMostFrameBytes) sink.frameCut();
                if (piece > 0) lastCr_ = p[piece - 1] == '\r';
                if (before == 0 && trailer) {
                    // The whole frame in these bytes: its text straight from them.
                    const size_t message = piece - (*trailer == '\n' && lastCr_ ? 1 : 0);
                    give(sink, p, std::min<size_t>(message, ECHOMAX));
                    state_ = State::Start;
                } else {
                    keep(p, piece);
                    if (trailer) endDelimited(*trailer == '\n', sink);
                }
                p += piece + (trailer ? 1 : 0);
                break;
            }
        }
    }
    return state_ != State::Broken;
}

void Framer::finish(Sink& sink) {
    if (state_ == State::Counted) {
        give(sink, kept_.data(), messageTextLength(kept_.data(), kept_.size()));
    } else if (state_ == State::Delimited) {
        endDelimited(false, sink);
    }
    kept_.clear();
    if (state_ != State::Broken) state_ = State::Start;
}

Framer::Saved Framer::save() const {
    Saved s;
    switch (state_) {
        case State::Start:
        case State::Broken:
            break;
        case State::Count:
            s.phase = Saved::Count;
            s.count = count_;
            s.digits = digits_;
            break;
        case State::Counted:
            s.phase = Saved::Counted;
            s.count = count_;
            s.frameBytes = frameBytes_;
            s.kept = kept_;
            break;
        case State::Delimited:
            s.phase = Saved::Delimited;
            s.frameBytes = frameBytes_;
            s.lastCr = lastCr_;
            s.kept = kept_;
            break;
    }
    return s;
}

namespace {

// Kept bytes are the frame's first ECHOMAX bytes: all of them up to that length.
bool keptFits(const Framer::Saved& s) {
    return s.kept.size() == std::min<uint64_t>(s.frameBytes, static_cast<uint64_t>(ECHOMAX));
}

// Whether a stream can leave a framer in `s` between two reads. Each phase as feed() leaves
// it: a count has at least one digit and fits them ("12" is count 12 of 2 digits); a counted
// frame has bytes still to come (or it would have ended); a delimited frame has at least its
// first byte, which is no digit, and no trailer among what it kept.
bool possible(const Framer::Saved& s) {
    switch (s.phase) {
        case Framer::Saved::Start:
            return s.count == 0 && s.digits == 0 && s.frameBytes == 0 && !s.lastCr &&
                   s.kept.empty();
        case Framer::Saved::Count: {
            uint64_t bound = 1;
            for (uint32_t i = 0; i < s.digits && i < 11; ++i) bound *= 10;
            return s.digits >= 1 && s.digits <= 10 && s.count <= Framer::kMostOctetCount &&
                   s.count < bound && s.frameBytes == 0 && !s.lastCr && s.kept.empty();
        }
        case Framer::Saved::Counted:
            return s.count >= 1 && s.count <= Framer::kMostOctetCount &&
                   s.frameBytes <= Framer::kMostOctetCount - s.count && s.digits == 0 &&
                   !s.lastCr && keptFits(s);
        case Framer::Saved::Delimited: {
            if (s.frameBytes == 0 || s.count != 0 || s.digits != 0 || !keptFits(s)) return false;
            if (s.kept[0] >= '0' && s.kept[0] <= '9') return false;
            if (s.kept.find('\n') != std::string::npos || s.kept.find('\0') != std::string::npos)
                return false;
            // The last byte is kept only while the frame is short enough.
            return s.frameBytes > s.kept.size() || s.lastCr == (s.kept.back() == '\r');
        }
        default:
            return false;
    }
}

}  // namespace

bool Framer::restore(const Saved& saved) {
    *this = Framer();
    if (!possible(saved)) return false;
    static constexpr State kStates[] = {State::Start, State::Count, State::Counted,
                                        State::Delimited};
    state_ = kStates[saved.phase];
    count_ = saved.count;
    digits_ = saved.digits;
    frameBytes_ = saved.frameBytes;
    lastCr_ = saved.lastCr;
    kept_ = saved.kept;
    return true;
}
