/*
 * Reads RELP frames from byte chunks of any size and writes frames in the same layout.
 * RelpFramer::feed steps through TXNR, COMMAND, DATALEN, DATA and the closing LF, keeping each
 * partial field between calls, so a frame may arrive split over many reads. Each complete frame
 * goes to the Sink through deliver(), which resets the fields for the next frame. A broken rule,
 * or a sink that returns false, leaves the framer Stopped, and every later feed returns false at
 * once.
 */
#include "reception/RelpFrame.h"

#include <algorithm>
#include <charconv>

namespace {
// Whatever mostData the framer is built with is capped at 2^30 bytes.
constexpr uint64_t kMostDataCeiling = uint64_t{1} << 30;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The largest uint64_t has 20 decimal digits, so the buffer always has room for to_chars.
void appendNumber(std::string& out, uint64_t n) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}
}  // namespace

// The text that follows "closed the session of …" in the reported line; the line after the switch
// covers values outside the enum.
const char* relpFaultText(RelpFault fault) {
    switch (fault) {
        case RelpFault::kNone:
            return "no fault";
        case RelpFault::kTxnr:
            return "TXNR is not a number";
        case RelpFault::kTxnrTooLong:
            return "TXNR has more than 9 digits";
        case RelpFault::kCommand:
            return "COMMAND is not 1 to 32 letters";
        case RelpFault::kCommandTooLong:
            return "COMMAND has more than 32 letters";
        case RelpFault::kDataLength:
            return "DATALEN is not a number without leading zeros";
        case RelpFault::kDataTooLong:
            return "DATALEN is over the limit";
        case RelpFault::kNoSpace:
            return "no SP between DATALEN and DATA";
        case RelpFault::kNoTrailer:
            return "the frame does not end in LF";
        case RelpFault::kNotOpened:
            return "the first command is not open";
        case RelpFault::kTxnrOrder:
            return "TXNR out of order";
        case RelpFault::kTooManyUnanswered:
            return "too many commands unanswered";
    }
    return "unknown fault";
}

RelpFramer::RelpFramer(size_t mostData)
    : mostData_(static_cast<size_t>(std::min<uint64_t>(mostData, kMostDataCeiling))) {}

// Swapping with an empty string frees the data buffer's capacity, which clear() would keep.
// Returns false so callers can write `return fail(...)`.
bool RelpFramer::fail(RelpFault fault) {
    fault_ = fault;
    state_ = State::Stopped;
    std::string().swap(data_);
    return false;
}

// The frame's data points either into the caller's bytes or into data_, so it is valid only during
// sink.frame(). For that reason data_ is emptied only after the call.
bool RelpFramer::deliver(const char* data, Sink& sink) {
    const RelpFrame frame{txnr_, std::string_view(command_, commandLength_), data,
                          static_cast<size_t>(dataLength_)};
    state_ = State::Txnr;
    txnr_ = 0;
    digits_ = 0;
    const bool more = sink.frame(frame);
    // A buffer grown by one large frame is released, while a smaller one is kept for the next
    // frame.
    if (data_.capacity() > kKeptCapacity) {
        std::string().swap(data_);
    } else {
        data_.clear();
    }
    if (!more) state_ = State::Stopped;
    return more;
}

bool RelpFramer::feed(const char* data, size_t length, Sink& sink) {
    const char* p = data;
    const char* const end = data + length;
    while (p < end) {
        switch (state_) {
            case State::Stopped:
                return false;
            case State::Txnr: {
                const char c = *p++;
                if (isDigit(c)) {
                    // The count is checked before the multiply, so txnr_ never takes more than
                    // kMostTxnrDigits digits. Leading zeros are accepted here.
                    if (++digits_ > kMostTxnrDigits) return fail(RelpFault::kTxnrTooLong);
                    txnr_ = txnr_ * 10 + static_cast<uint32_t>(c - '0');
                } else if (c == ' ' && digits_ > 0) {
                    state_ = State::Command;
                    commandLength_ = 0;
                } else {
                    return fail(RelpFault::kTxnr);
                }
                break;
            }
            case State::Command: {
                const char c = *p++;
                if (isLetter(c)) {
                    // The length is checked before the store, so command_ never holds more than
                    // kMostCommandLetters letters.
                    if (commandLength_ == kMostCommandLetters)
                        return fail(RelpFault::kCommandTooLong);
                    command_[commandLength_++] = c;
                } else if (c == ' ' && commandLength_ > 0) {
                    state_ = State::DataLength;
                    digits_ = 0;
                    dataLength_ = 0;
                } else {
                    return fail(RelpFault::kCommand);
                }
                break;
            }
            case State::DataLength: {
                const char c = *p++;
                if (isDigit(c)) {
                    // A digit after a leading 0 fails: "0" is accepted but "05" is not.
                    if (digits_ == 1 && dataLength_ == 0) return fail(RelpFault::kDataLength);
                    // Stops at the first digit that passes the limit, however many follow.
                    const uint64_t next = dataLength_ * 10 + static_cast<uint64_t>(c - '0');
                    // Example with mostData_ 1000 and "1001": 1, 10 and 100 pass, and 1001 fails
                    // at the fourth digit. Since dataLength_ stays at most 2^30, the multiply
                    // cannot overflow.
                    if (next > mostData_) return fail(RelpFault::kDataTooLong);
                    dataLength_ = next;
                    ++digits_;
                } else if (digits_ == 0) {
                    return fail(RelpFault::kDataLength);
                } else if (dataLength_ == 0) {
                    // DATALEN 0 has neither SP nor DATA: "3 close 0\n".
                    if (c != '\n') return fail(RelpFault::kNoTrailer);
                    if (!deliver("", sink)) return false;
                } else if (c == ' ') {
                    state_ = State::Data;
                } else {
                    // An LF right after a non-zero length means the SP before DATA is missing.
                    return fail(c == '\n' ? RelpFault::kNoSpace : RelpFault::kDataLength);
                }
                break;
            }
            case State::Data: {
                const size_t left = static_cast<size_t>(end - p);
                const size_t need = static_cast<size_t>(dataLength_) - data_.size();
                // left > need keeps p[need] inside the chunk. With nothing buffered, the frame is
                // then delivered straight from the caller's bytes without copying.
                if (data_.empty() && left > need) {
                    // DATA and its LF in these bytes: the frame straight from them.
                    if (p[need] != '\n') return fail(RelpFault::kNoTrailer);
                    const char* frameData = p;
                    p += need + 1;
                    if (!deliver(frameData, sink)) return false;
                    break;
                }
                // The buffer is reserved once, on the first partial chunk of this DATA.
                if (data_.empty()) data_.reserve(static_cast<size_t>(dataLength_));
                const size_t take = std::min(need, left);
                data_.append(p, take);
                p += take;
                // Once DATA is complete, the LF may still come in the next call.
                if (data_.size() == dataLength_) state_ = State::Trailer;
                break;
            }
            case State::Trailer:
                if (*p++ != '\n') return fail(RelpFault::kNoTrailer);
                if (!deliver(data_.data(), sink)) return false;
                break;
        }
    }
    // True also when the chunk ends inside a frame.
    return state_ != State::Stopped;
}

// Example: txnr 3, "rsp" and "200 OK" give "3 rsp 6 200 OK\n". A length of 0 gives "3 rsp 0\n",
// with no SP, as the parser expects.
void appendRelpFrame(std::string& out, uint32_t txnr, std::string_view command, const char* data,
                     size_t length) {
    appendNumber(out, txnr);
    out += ' ';
    out.append(command.data(), command.size());
    out += ' ';
    appendNumber(out, length);
    if (length > 0) {
        out += ' ';
        out.append(data, length);
    }
    out += '\n';
}

void appendRelpAnswer(std::string& out, uint32_t txnr, std::string_view text) {
    appendRelpFrame(out, txnr, "rsp", text.data(), text.size());
}

void appendRelpServerClose(std::string& out) {
    // Written as "0 serverclose 0\n".
    appendRelpFrame(out, 0, "serverclose", "", 0);
}
