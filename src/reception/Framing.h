// Syslog over a stream (RFC 6587): the messages of one connection, whatever pieces its bytes
// arrive in. Per frame, as the peers in the field do: a frame that starts with a digit is
// octet-counted ("LEN SP MSG", LEN from 1 to 1 GiB), any other ends at LF (a CR before the LF
// belongs to the trailer) or at a NUL. Each message's text then follows the datagram's rules
// (messageTextLength: its first ECHOMAX bytes, up to a NUL, one trailing line end dropped).
//   "12 <13>hi there"  -> "<13>hi there"
//   "<13>a\r\n<13>b\n" -> "<13>a", "<13>b"
//   "<13>x\0<13>y\n"   -> "<13>x", "<13>y"
// Only the first ECHOMAX bytes of a frame are kept, so a connection costs at most that much
// between reads, however long its frames are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Framer {
  public:
    // A frame longer than this is cut (its text is its first ECHOMAX bytes in any case; the
    // rest is skipped up to the frame's end) and counted.
    static constexpr uint64_t kMostFrameBytes = 64 * 1024;
    static constexpr uint64_t kMostOctetCount = uint64_t{1} << 30;

    class Sink {
      public:
        // One message's text (never empty: an empty text leaves no trace anyway).
        virtual void message(const char* text, size_t length) = 0;
        // A frame passed kMostFrameBytes.
        virtual void frameCut() = 0;

      protected:
        ~Sink() = default;
    };

    // The next bytes of the stream. False once the stream has broken its framing (an octet
    // count that is not a number from 1 to 1 GiB): nothing from the fault on is taken, and the
    // connection is to be closed.
    bool feed(const char* data, size_t length, Sink& sink);
    // The stream has ended (the peer closed it, or the server): a partial message is given as
    // it stands, since it was received. A partial octet count gives nothing.
    void finish(Sink& sink);
    bool broken() const { return state_ == State::Broken; }

    // What the framer holds between two reads, so that another process goes on exactly where
    // this one stopped (ConnectionCarry.h carries it across a restart): the frame begun, the
    // bytes of it kept, its count. Fields a phase does not use are 0 (so one state has one
    // form).
    //   "12 <13>h" read   -> Counted, count 7 (still to come), frameBytes 5, kept "<13>h"
    //   "<13>abc\r" read -> Delimited, frameBytes 8, lastCr, kept "<13>abc\r"
    struct Saved {
        enum Phase : uint8_t { Start = 0, Count = 1, Counted = 2, Delimited = 3 };
        uint8_t phase = Start;
        uint64_t count = 0;       // Count: the number so far; Counted: the bytes still to come
        uint32_t digits = 0;      // Count: of the number so far
        uint64_t frameBytes = 0;  // Counted, Delimited: of the frame's message so far
        bool lastCr = false;      // Delimited: its last byte so far is a CR
        std::string kept;         // Counted, Delimited: the frame's first ECHOMAX bytes so far
    };
    // A broken framer has nothing to carry: its connection is closed.
    Saved save() const;
    // Takes `saved` as its state. False, and the framer as new, when no stream could have left
    // a framer so (a phase unknown, a count out of its range, kept bytes that do not fit the
    // frame's length, a trailer inside a delimited frame).
    bool restore(const Saved& saved);

  private:
    enum class State { Start, Count, Counted, Delimited, Broken };
    State state_ = State::Start;
    uint64_t count_ = 0;       // Count: the number so far; Counted: the bytes still to come
    unsigned digits_ = 0;      // of the count so far
    uint64_t frameBytes_ = 0;  // of the frame's message received so far
    bool lastCr_ = false;      // Delimited: the last byte so far is a CR
    std::string kept_;         // the first ECHOMAX bytes of a frame that spans feeds

    void keep(const char* data, size_t length);
    void endDelimited(bool byLf, Sink& sink);
};
