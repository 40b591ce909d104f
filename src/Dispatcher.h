// The dispatcher: hands every message to the rotator of its group, runs the due write passes,
// and at the end of the run writes every buffer. Runs on one thread and owns the rotators,
// their context (clock, memory bound, reporter) and the table of senders.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "IncomingList.h"
#include "LogRotator.h"
#include "MemoryBound.h"
#include "Reporter.h"
#include "platform.h"

// What other threads ask of the dispatcher thread; it looks when it wakes (the incoming list's
// poke() wakes it).
struct DispatcherRequests {
    std::atomic<bool> writeNow{false};  // every buffer to its files now (SIGHUP)
};

// What the main thread hands to the dispatcher thread.
struct settings {
    IncomingList* messageBuffer = nullptr;
    std::map<std::string, std::string> mymap;  // sender address -> group name
    std::string outputdir;
    int logfilesize = 0;
    bool raw = false;
    bool output = false;

    // Beyond the record: where the thread reports and reads the time, and how its run ended
    // (read once the thread is joined, or once `finished` is raised).
    Reporter* reporter = &Reporter::standard();
    const platform::Clock* clock = &platform::systemClock();
    Journal* journal = nullptr;
    DispatcherRequests* requests = nullptr;
    int exitStatus = 0;
    platform::Event* finished = nullptr;
};

class Dispatcher {
  public:
    Dispatcher(const settings& s, Reporter& reporter,
               const platform::Clock& clock = platform::systemClock(),
               uint64_t memoryBoundBytes = MemoryBound::defaultBytes());
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Every message of the batch, stamped `now`. Stops at a directory that cannot be listed
    // (see failure()).
    void dispatch(const MessageBatch& batch, time_t now);
    void dispatch(time_t now, const SenderAddress& address, const char* text, size_t length) {
        dispatch(now, 0, address, text, length);
    }
    // An IPv4 sender, its address in network byte order.
    void dispatch(time_t now, uint32_t ipv4, const char* text, size_t length) {
        dispatch(now, 0, ipv4Address(ipv4), text, length);
    }
    void dispatch(time_t now, uint64_t id, const SenderAddress& address, const char* text,
                  size_t length);
    // Recovery: from now on rotators are made to go on where these slots say their streams
    // stopped, and entries the files already hold are passed over.
    void replayFrom(const std::map<std::string, SlotState>& slots) { resume_ = &slots; }
    // While idle: the due passes of the rotators that hold lines.
    void idlePasses(time_t now);
    // Writes every buffer (retrying for up to `retrySeconds`); returns the lines left unwritten.
    size_t flushAll(unsigned retrySeconds);
    // The operator's "write now": every buffer that holds lines gets its pass at once.
    void writeNow(time_t now);
    bool holdsLines() const { return bound_.unwritten() > 0; }
    // A directory that could not be listed: the run is to end.
    const std::error_code& failure() const { return failure_; }

    size_t rotatorCount() const { return myLogRotatorList.size(); }
    const std::vector<LogRotator*>& rotators() const { return myLogRotatorList; }
    const MemoryBound& memoryBound() const { return bound_; }

  private:
    // One slot of the open-addressing table of senders: everything a message needs in one
    // cache line, so the cost per message stays flat with thousands of senders.
    struct alignas(64) Sender {
        SenderAddress address{};
        LogRotator* rotator = nullptr;
        uint8_t textLength = 0;        // 0: free slot
        char text[kAddressTextMax]{};  // "255.255.255.255", or IPv6 text of up to 39 bytes
    };
    static_assert(sizeof(Sender) == 64, "a sender slot is one cache line");
    const settings& settings_;
    MemoryBound bound_;
    RotatorContext context_;
    std::vector<LogRotator*> myLogRotatorList;  // in order of creation
    std::unordered_map<std::string, LogRotator*> byIdentity_;
    std::vector<Sender> senders_ = std::vector<Sender>(1024);
    size_t senderCount_ = 0;
    time_t earliestWrite_ = 0;  // no later than the oldest last write of any rotator
    std::string echoLine_;
    time_t lastPressurePass_ = -1;
    time_t lastHorizon_ = -1;
    std::error_code failure_;
    const std::map<std::string, SlotState>* resume_ = nullptr;

    Sender& senderOf(const SenderAddress& address);
    Sender& slotOf(const SenderAddress& address);
    size_t homeSlot(const SenderAddress& address) const;
    LogRotator* rotatorFor(const std::string& group);
    void runDuePasses(time_t now, bool onlyWithLines);
    void relieveMemoryPressure(time_t now);
    void publishHorizon(time_t now);
};

// Thread start routine; ptr: settings*. Takes batches from the incoming list as they come
// until the list is closed and empty, then writes every buffer.
void* logrotate(void* ptr);
