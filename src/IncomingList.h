// The incoming list: datagrams on their way from the receiver thread to the dispatcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DatagramText.h"

// One received datagram.
struct message {
    std::string sourceaddress;  // sender, dotted IPv4 text
    std::string m_message;      // payload up to its first NUL, at most ECHOMAX bytes
};

// Messages back to back in one byte buffer, so that once the buffers have grown a batch
// costs no allocation per message. Addresses stay binary (network byte order) until the
// dispatcher needs their text. A batch handed over carries the second it was received in
// (the stamp of its lines) and the journal's id of its first message (the others follow).
class MessageBatch {
  public:
    struct Item {
        uint32_t address;
        uint32_t offset;
        uint32_t length;
    };
    time_t received = 0;
    uint64_t firstId = 0;

    void add(uint32_t address, const char* text, size_t length);
    void append(const MessageBatch& other);
    void clear() {
        items_.clear();
        bytes_.clear();
    }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    void reserve(size_t items, size_t bytes) {
        items_.reserve(items);
        bytes_.reserve(bytes);
    }
    size_t capacityBytes() const { return bytes_.capacity(); }
    const Item& item(size_t i) const { return items_[i]; }
    const char* text(const Item& it) const { return bytes_.data() + it.offset; }
    void swap(MessageBatch& other) {
        items_.swap(other.items_);
        bytes_.swap(other.bytes_);
        std::swap(received, other.received);
        std::swap(firstId, other.firstId);
    }
    // The raw arrays, as the journal stores them.
    const Item* items() const { return items_.data(); }
    const std::string& bytes() const { return bytes_; }
    // Refills the batch from stored arrays; false when they do not hold together (an item
    // past the bytes).
    bool assign(const Item* items, size_t count, const char* bytes, size_t length);
    std::vector<message> toMessages() const;

  private:
    std::vector<Item> items_;
    std::string bytes_;
};

class Journal;

// Dotted-decimal text of an address in network byte order.
std::string addressText(uint32_t address);

// First in, first out, unbounded; one producer and one consumer. The receiver hands over
// whole batches and the dispatcher takes every queued batch at once, so the lock is held only
// to move a few pointers, and no datagram is copied on the way: emptied batches go back to the
// receiver with their buffers. The list owns the hand-over: a taker with nothing to take
// sleeps on the list until a batch comes, its timeout passes, or the producer closes it.
class IncomingList {
  public:
    IncomingList() = default;
    IncomingList(const IncomingList&) = delete;
    IncomingList& operator=(const IncomingList&) = delete;

    // Appends one record (the address must be dotted IPv4 text).
    void append(const message& m);
    // Appends every record of the batch; the batch comes back empty (with recycled buffers).
    // With a journal, the batch is written to it first and gets its ids there; producers
    // take turns, so the journal's order is the list's.
    void appendBatch(MessageBatch& batch);
    // Set before any producer runs.
    void setJournal(Journal* journal) { journal_ = journal; }
    // Takes every queued batch, in order. The batches `out` held before are recycled.
    // False when none was queued.
    bool takeBatches(std::vector<MessageBatch>& out) { return waitBatches(out, 0); }
    // The same, waiting up to `timeoutMs` for a batch when none is queued (-1: as long as it
    // takes). False when none came in that time, or the list is closed and empty.
    bool waitBatches(std::vector<MessageBatch>& out, int timeoutMs);
    // Takes every queued record, in order, into one batch (cleared first). False when none.
    bool takeAll(MessageBatch& out);
    // Takes the head record. False when empty.
    bool takeFront(message& out);
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
    size_t size() const { return count_.load(std::memory_order_acquire); }

    // The producer is done: nothing more will be appended, and a waiting taker wakes.
    void close();
    // Wakes a waiting taker without a batch (it has something else to look at).
    void poke();
    // Closed, and every record taken.
    bool finished() const;

  private:
    Journal* journal_ = nullptr;
    std::mutex producers_;  // one producer at a time, from the journal's write to the append
    // Held only to append or to take.
    mutable std::mutex myIncomingListMutex;
    std::condition_variable arrived_;
    bool takerWaiting_ = false;
    bool closed_ = false;
    bool poked_ = false;
    std::vector<MessageBatch> queued_;  // in order of reception
    std::vector<MessageBatch> spare_;   // emptied, buffers kept for the receiver
    size_t taken_ = 0;                  // records of queued_.front() already taken by takeFront
    std::atomic<size_t> count_{0};
};
