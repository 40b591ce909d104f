/*
 * Carries received messages from producer threads to one taker thread as whole MessageBatch
 * objects. appendBatch stamps a batch with ids under producers_, then moves it to the back of
 * queued_ and gives the producer a recycled buffer from spare_. waitBatches swaps out the whole
 * queue and returns the taker's old batches to spare_. takeFront takes single records, and taken_
 * counts those taken from the head so that a later waitBatches leaves them out; count_ lets
 * empty() and size() skip the lock.
 */
#include "flow/IncomingList.h"

#include <chrono>

// The single message becomes a one-record batch, so it takes the same path as any batch, ids and
// journal included.
void IncomingList::append(const message& m) {
    SenderAddress a = ipv4Address(0);  // text that is no address: 0.0.0.0
    parseAddress(m.sourceaddress, a);
    MessageBatch one;
    one.add(a, m.m_message.data(), m.m_message.size());
    appendBatch(one);
}

IncomingList::Appended IncomingList::appendBatch(MessageBatch& batch) {
    Appended appended;
    // An empty batch gets no ids and is not journaled, so the result keeps firstId 0 and recorded
    // false.
    if (batch.empty()) return appended;
    const size_t n = batch.size();
    // Held from the id assignment through the queue push, so ids, journal order and queue order
    // agree across producers.
    std::lock_guard<std::mutex> producer(producers_);
    if (journal_) {
        appended.recorded = journal_->write(batch);
    } else {
        batch.firstId = nextId_;
        nextId_ += n;
    }
    appended.firstId = batch.firstId;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(myIncomingListMutex);
        queued_.emplace_back();
        // The full batch moves into the queue by swap, with no copy; the caller's batch then takes
        // a spare's buffers when there is one.
        queued_.back().swap(batch);
        if (!spare_.empty()) {
            batch.swap(spare_.back());
            spare_.pop_back();
        }
        count_.fetch_add(n, std::memory_order_release);
        // Read under the lock, so a taker that set takerWaiting_ before sleeping cannot miss this
        // notify.
        wake = takerWaiting_;
    }
    // Under load the taker is busy and nobody is woken: no system call per batch.
    if (wake) arrived_.notify_one();
    batch.clear();
    return appended;
}

void IncomingList::tendJournal() {
    if (!journalOut()) return;
    std::lock_guard<std::mutex> producer(producers_);
    journal_->tryAgain();
}

void IncomingList::close() {
    {
        std::lock_guard<std::mutex> lock(myIncomingListMutex);
        // Only the close that brings openProducers_ to zero closes the list; a close when it is
        // already zero closes it too.
        if (openProducers_ > 0) --openProducers_;
        if (openProducers_ > 0) return;
        closed_ = true;
    }
    arrived_.notify_all();
}

void IncomingList::poke() {
    {
        std::lock_guard<std::mutex> lock(myIncomingListMutex);
        poked_ = true;
    }
    arrived_.notify_all();
}

bool IncomingList::finished() const {
    std::lock_guard<std::mutex> lock(myIncomingListMutex);
    return closed_ && queued_.empty();
}

bool IncomingList::waitBatches(std::vector<MessageBatch>& out, int timeoutMs) {
    for (MessageBatch& b : out) b.clear();  // outside the lock
    // With no wait and nothing queued, this returns at once, unless out still holds batches that
    // must go back to spare_.
    if (timeoutMs == 0 && empty() && out.empty()) return false;
    size_t skip = 0;
    {
        std::unique_lock<std::mutex> lock(myIncomingListMutex);
        if (queued_.empty() && !closed_ && timeoutMs != 0) {
            takerWaiting_ = true;
            auto ready = [this] { return !queued_.empty() || closed_ || poked_; };
            if (timeoutMs < 0) {
                arrived_.wait(lock, ready);
            } else {
                arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
            }
            takerWaiting_ = false;
        }
        poked_ = false;
        for (MessageBatch& b : out) {
            spare_.emplace_back();
            spare_.back().swap(b);
        }
        out.clear();
        // out was just emptied, so the swap leaves queued_ empty and hands out every queued batch
        // in order.
        out.swap(queued_);
        skip = taken_;
        taken_ = 0;
        count_.store(0, std::memory_order_release);
    }
    if (skip > 0) {
        // Rare: takeFront and a whole take mixed. Leave out what was handed out already.
        MessageBatch rest;
        for (size_t i = skip; i < out.front().size(); ++i) {
            const MessageBatch::Item& it = out.front().item(i);
            rest.add(it.address, out.front().text(it), it.length);
        }
        out.front().swap(rest);
    }
    return !out.empty();
}

bool IncomingList::takeAll(MessageBatch& out) {
    out.clear();
    std::vector<MessageBatch> batches;
    takeBatches(batches);
    for (const MessageBatch& b : batches) out.append(b);
    return !out.empty();
}

bool IncomingList::takeFront(message& out) {
    std::lock_guard<std::mutex> lock(myIncomingListMutex);
    if (queued_.empty()) return false;
    MessageBatch& head = queued_.front();
    const MessageBatch::Item& it = head.item(taken_++);
    out.sourceaddress = addressText(it.address);
    out.m_message.assign(head.text(it), it.length);
    count_.fetch_sub(1, std::memory_order_release);
    // A head of 3 records is removed on the third call: its buffer is kept in spare_ and taken_
    // goes back to 0.
    if (taken_ == head.size()) {
        head.clear();
        spare_.emplace_back();
        spare_.back().swap(head);
        queued_.erase(queued_.begin());
        taken_ = 0;
    }
    return true;
}
