// A batch of received messages: what the receivers hand to the incoming list, what the journal
// stores and what the dispatcher writes out. `BatchRecorder` is what the incoming list records
// each batch with before queueing it (the journal, in a running server).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/Address.h"

// One received datagram.
struct message {
    std::string sourceaddress;  // sender, as addressText writes it
    std::string m_message;      // payload up to its first NUL, at most ECHOMAX bytes
};

// Messages back to back in one byte buffer, so that once the buffers have grown a batch
// costs no allocation per message. Addresses stay binary (network byte order) until the
// dispatcher needs their text. A batch handed over carries the second it was received in
// (the stamp of its lines) and the journal's id of its first message (the others follow).
class MessageBatch {
  public:
    struct Item {
        SenderAddress address;
        uint32_t offset;
        uint32_t length;
    };
    time_t received = 0;
    uint64_t firstId = 0;
    // Its senders are answered once their messages are safe (RELP): their lines are never
    // dropped past the memory bound, since an answer already given must hold. Not recorded in
    // the journal; clear() forgets it.
    bool answered = false;

    void add(const SenderAddress& address, const char* text, size_t length);
    // An IPv4 sender, its address in network byte order.
    void add(uint32_t ipv4, const char* text, size_t length) {
        add(ipv4Address(ipv4), text, length);
    }
    void append(const MessageBatch& other);
    void clear() {
        items_.clear();
        bytes_.clear();
        answered = false;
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
        std::swap(answered, other.answered);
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

// Records a batch before it is queued, and gives it its ids (`firstId`). The incoming list's
// producers take turns, so one call at a time, in the list's order.
class BatchRecorder {
  public:
    virtual ~BatchRecorder() = default;
    // True when the batch is recorded (a later start would find it); false when it only got
    // its ids (the recorder is out of service).
    virtual bool write(MessageBatch& batch) = 0;
    // Out of service now (write() would not record): from any thread.
    virtual bool outOfService() const { return false; }
    // Between batches, as write() would: a recorder out of service tries again to record,
    // so that it is back (and says so) also when no batch comes. One call at a time, taking
    // turns with write().
    virtual void tryAgain() {}
};
