// One RELP session as the server keeps it: which commands may come, what each is answered,
// and when. It reads the frames of one connection (reception/RelpFrame.h) and writes the
// answers; the owner moves the bytes and stores the messages.
//
// The rules:
// - The first command must be open with TXNR 1; then each TXNR is the one before plus one
//   (after 999,999,999 comes 1). Anything else breaks the session: the connection is closed.
// - open: its offers are read (readRelpOffers below). A client offering relp_version 0 or 1
//   and the command syslog is answered "200 OK" with the offers taken, that same version
//   and only syslog:
//     "1 rsp 61 200 OK\nrelp_version=0\nrelp_software=brindleaf\ncommands=syslog\n"
//   Any other client is answered "500 " and why, then "0 serverclose 0", and the session is
//   over: a session that cannot be opened has nothing more to say, and the hint tells the
//   client that the close that follows is meant.
// - syslog: its DATA, empty or not, go to the owner as one message with the TXNR. Its answer
//   "200 OK" waits until the owner says the message is safe (markReady).
// - close: answered "200 OK" once every command before it is answered; then the session is
//   over. Nothing sent after close is read.
// - any other command, open again included, is answered "500 " and why, and the session
//   goes on: a client may try a command the server lacks.
// Answers leave in the order their commands came, whatever order the owner marks them ready
// in: "2 syslog", "3 syslog" with 3 marked first gives nothing until 2 is marked, then both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reception/RelpFrame.h"

// What a client's open offers, as the server answers it.
enum class RelpOpen : uint8_t {
    kVersion0,            // relp_version 0 and syslog: accepted
    kVersion1,            // relp_version 1 and syslog: accepted
    kNoVersion,           // no relp_version offer
    kUnsupportedVersion,  // relp_version offered, none of its values 0 or 1
    kNoSyslog,            // a version taken, but no syslog among the commands offered
};

// The DATA of open: offers one a line, "name=value[,value...]"; a line may end the DATA
// without LF, and empty lines are passed over. relp_version takes the first of its values
// that is 0 or 1; commands must hold syslog among its values; other offers are passed over.
// A name offered twice counts as its last line says.
//   "relp_version=0\nrelp_software=x,1.0\ncommands=syslog"  -> kVersion0
//   "relp_version=2,1\ncommands=syslog,rsp"                 -> kVersion1
//   "relp_version=0\ncommands=syslogx"                       -> kNoSyslog
RelpOpen readRelpOffers(const char* data, size_t length);

class RelpSession {
  public:
    static constexpr uint32_t kLastTxnr = 999999999;

    struct Limits {
        // The largest DATALEN taken (see RelpFramer).
        size_t mostData = RelpFramer::kDefaultMostData;
        // Commands read and not yet answered that the session keeps track of (one byte
        // each); one more breaks it. A client keeps at most its window unanswered (128 for
        // the common one), and an owner that stops reading while unanswered() is high never
        // comes near.
        size_t mostUnanswered = 16384;
        // The TXNR the first command must carry: 1 in a real session; a test starts near the
        // wrap with it.
        uint32_t firstTxnr = 1;
    };

    class Owner {
      public:
        // The message of a syslog command; the owner calls markReady(txnr) once it is safe
        // (it may do so from here).
        virtual void message(uint32_t txnr, const char* text, size_t length) = 0;

      protected:
        ~Owner() = default;
    };

    RelpSession() : RelpSession(Limits()) {}
    explicit RelpSession(const Limits& limits);

    // The next bytes from the client. False once no more are read: the session has broken
    // (fault()), or close came or open was refused (the answers still to go decide when it
    // is over()).
    bool feed(const char* data, size_t length, Owner& owner);

    // The message of `txnr` is safe: its answer may go. False, and nothing changes, when
    // `txnr` is no syslog command waiting for its answer.
    bool markReady(uint32_t txnr);
    // Every syslog command up to and including `txnr` is safe. False, and nothing changes,
    // when `txnr` is no command still to be answered.
    bool markReadyThrough(uint32_t txnr);

    // Appends to `out` the answers that may go now, in the order their commands came, up to
    // the first syslog command not yet safe. A broken session still gives those already
    // ready; the owner may send them before it closes, or close at once.
    void drainAnswers(std::string& out);

    // Commands read and not yet answered.
    size_t unanswered() const { return count_; }
    // Bytes of an unfinished frame have come: a stream that ends now ends inside a frame.
    bool inFrame() const { return framer_.inFrame(); }
    // The last answer has been drained (to close, or a refusal of open): the connection is
    // closed once what drainAnswers gave has been sent.
    bool over() const { return state_ == State::Over; }
    // Why the session broke; kNone when it did not. A broken session is never over().
    RelpFault fault() const { return fault_; }

  private:
    enum class State { AwaitingOpen, Open, Closing, Over, Broken };
    // What a command read is answered, one byte a command, in a ring in the order they came.
    enum class Answer : uint8_t {
        kWaiting,  // a syslog command whose message is not yet safe
        kOk,       // a syslog command whose message is safe
        kClose,
        kOpened,
        kOpenNoVersion,
        kOpenUnsupportedVersion,
        kOpenNoSyslog,
        kOpenAgain,
        kUnknown,
    };

    class Frames : public RelpFramer::Sink {
      public:
        explicit Frames(RelpSession& session) : session_(session) {}
        bool frame(const RelpFrame& frame) override;
        Owner* owner = nullptr;

      private:
        RelpSession& session_;
    };

    const size_t mostUnanswered_;
    RelpFramer framer_;
    Frames frames_;
    State state_ = State::AwaitingOpen;
    RelpFault fault_ = RelpFault::kNone;
    uint32_t dueTxnr_;          // the TXNR the next command must carry
    uint32_t version_ = 0;      // the relp_version taken at open
    std::vector<Answer> ring_;  // a power of two in size once used
    size_t head_ = 0;           // the oldest command unanswered
    size_t count_ = 0;
    uint32_t headTxnr_ = 0;  // its TXNR

    bool take(const RelpFrame& frame, Owner& owner);
    bool breakWith(RelpFault fault);
    bool push(Answer answer, uint32_t txnr);
    Answer& at(size_t distance) { return ring_[(head_ + distance) & (ring_.size() - 1)]; }
    // How far `txnr` lies after the oldest command unanswered; count_ or more when it is not
    // among the unanswered (or no TXNR at all).
    size_t distanceOf(uint32_t txnr) const;
};
