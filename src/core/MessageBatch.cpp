/*
 * Items hold offsets into one shared byte string. add appends the text and its item, and append
 * shifts the other batch's offsets by this batch's byte count. assign refills the batch only after
 * every stored item is checked to lie within the bytes.
 */
#include "core/MessageBatch.h"

void MessageBatch::add(const SenderAddress& address, const char* text, size_t length) {
    items_.push_back(
        Item{address, static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(length)});
    bytes_.append(text, length);
}

bool MessageBatch::assign(const Item* items, size_t count, const char* bytes, size_t length) {
    for (size_t i = 0; i < count; ++i) {
        // The check is written as length - offset after the offset is known to be in range, so the
        // sum never overflows. A zero-length item at the very end passes.
        if (items[i].offset > length || items[i].length > length - items[i].offset) return false;
    }
    // Nothing is changed unless every item passed.
    items_.assign(items, items + count);
    bytes_.assign(bytes, length);
    return true;
}

void MessageBatch::append(const MessageBatch& other) {
    const uint32_t base = static_cast<uint32_t>(bytes_.size());
    items_.reserve(items_.size() + other.items_.size());
    for (const Item& it : other.items_)
        items_.push_back(Item{it.address, it.offset + base, it.length});
    bytes_ += other.bytes_;
}

std::vector<message> MessageBatch::toMessages() const {
    std::vector<message> out;
    out.reserve(items_.size());
    for (const Item& it : items_)
        out.push_back(message{addressText(it.address), std::string(text(it), it.length)});
    return out;
}
