// RELP on one connection: its frames, whatever pieces the bytes arrive in, and the frames the
// server writes back.
//   TXNR SP COMMAND SP DATALEN [SP DATA] LF
//   "2 syslog 5 hello\n"  -> txnr 2, command "syslog", DATA "hello"
//   "3 close 0\n"         -> txnr 3, command "close", no DATA (DATALEN 0 has no SP either)
// TXNR has 1 to 9 digits, COMMAND 1 to 32 letters, DATALEN no leading zero and at most the
// limit (128 KiB unless the owner says otherwise). Anything else breaks the stream at once:
// nothing from the fault on is taken, and the connection is to be closed.
//
// A frame whose DATA lies whole in the bytes fed is handed over from them; one that spans
// feeds is gathered first, since a message is stored whole. So a connection holds at most
// one frame's DATA, and no more than the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Why a RELP connection is to be closed; kNone while it stands. The framing's faults, then
// the session's (reception/RelpSession.h), so an owner counts them in one table.
enum class RelpFault : uint8_t {
    kNone,
    kTxnr,               // TXNR empty, or a byte other than a digit before its SP
    kTxnrTooLong,        // TXNR of more than 9 digits
    kCommand,            // COMMAND empty, or a byte other than a letter before its SP
    kCommandTooLong,     // COMMAND of more than 32 letters
    kDataLength,         // DATALEN empty, holding a byte other than a digit, or a leading zero
    kDataTooLong,        // DATALEN over the limit
    kNoSpace,            // DATALEN above 0 and no SP after it
    kNoTrailer,          // the frame does not end in LF where DATALEN says it ends
    kNotOpened,          // the first command is not open
    kTxnrOrder,          // a TXNR other than the one due
    kTooManyUnanswered,  // more commands waiting for their answers than the session keeps
};
constexpr size_t kRelpFaults = static_cast<size_t>(RelpFault::kTooManyUnanswered) + 1;

// A short text for a log line: "TXNR has more than 9 digits".
const char* relpFaultText(RelpFault fault);

// One frame as the framer hands it over: valid only during the call that receives it.
struct RelpFrame {
    uint32_t txnr;
    std::string_view command;
    const char* data;  // never null, even for DATALEN 0
    size_t length;
};

class RelpFramer {
  public:
    static constexpr size_t kDefaultMostData = 128 * 1024;
    static constexpr unsigned kMostTxnrDigits = 9;
    static constexpr unsigned kMostCommandLetters = 32;

    class Sink {
      public:
        // False: take nothing more from the stream (the framer stops, without a fault).
        virtual bool frame(const RelpFrame& frame) = 0;

      protected:
        ~Sink() = default;
    };

    // `mostData`: the largest DATALEN taken (at most 1 GiB; a larger number counts as 1 GiB).
    explicit RelpFramer(size_t mostData = kDefaultMostData);

    // The next bytes of the stream. False once the framer has stopped: at a fault (see
    // fault()) or because the sink said so. Bytes after that point are never looked at.
    bool feed(const char* data, size_t length, Sink& sink);

    RelpFault fault() const { return fault_; }
    bool stopped() const { return state_ == State::Stopped; }
    // Bytes of an unfinished frame have come: a stream that ends now ends inside a frame.
    bool inFrame() const { return state_ == State::Txnr ? digits_ > 0 : state_ != State::Stopped; }
    // What the framer holds in memory for a frame that spans feeds (its capacity, in bytes).
    size_t heldBytes() const { return data_.capacity(); }

  private:
    enum class State { Txnr, Command, DataLength, Data, Trailer, Stopped };
    // A frame gathered across feeds keeps its buffer for the next one while it is no larger
    // than this; a larger one is given back, so a connection that once sent 128 KiB does not
    // hold them for good.
    static constexpr size_t kKeptCapacity = 16 * 1024;

    const size_t mostData_;
    State state_ = State::Txnr;
    RelpFault fault_ = RelpFault::kNone;
    unsigned digits_ = 0;  // of TXNR or DATALEN so far, or COMMAND's letters
    uint32_t txnr_ = 0;
    uint64_t dataLength_ = 0;
    char command_[kMostCommandLetters];
    unsigned commandLength_ = 0;
    std::string data_;  // DATA gathered across feeds

    bool fail(RelpFault fault);
    bool deliver(const char* data, Sink& sink);
};

// The frames the server writes.
//   appendRelpFrame(out, 7, "rsp", "200 OK", 6)  -> "7 rsp 6 200 OK\n"
//   appendRelpFrame(out, 0, "serverclose", "", 0)  -> "0 serverclose 0\n"
void appendRelpFrame(std::string& out, uint32_t txnr, std::string_view command, const char* data,
                     size_t length);
void appendRelpAnswer(std::string& out, uint32_t txnr, std::string_view text);
// The hint that the server closes the session; no answer follows it.
void appendRelpServerClose(std::string& out);
