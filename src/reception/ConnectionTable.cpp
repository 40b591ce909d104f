/*
 * Hands out connection slots, reusing freed ones before growing the table, and advances the slot's
 * generation each time so that stale epoll tags no longer match.
 */
#include "reception/ConnectionTable.h"

Connection& ConnectionTable::add(int fd, const SenderAddress& peer, int64_t nowMs) {
    size_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = slots_.size();
        slots_.emplace_back();
    }
    Connection& c = slots_[slot];
    c.stream.open(fd);
    // From here on, find() rejects the tags of this slot's previous connection.
    ++c.generation;
    c.peer = peer;
    c.acceptedMs = nowMs;
    c.lastReadMs = nowMs;
    c.framer = Framer();
    c.watchingWrite = false;
    c.notBeforeNs = 0;
    c.kind = StreamKind::Syslog;
    return c;
}

void ConnectionTable::release(Connection& c) {
    c.relp.reset();
    free_.push_back(static_cast<size_t>(&c - slots_.data()));
}
