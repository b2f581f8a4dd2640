/*
 * Keeps a free list in three structures under one mutex: slots_ holds list order with gaps,
 * listed_ maps each slot to its position and held flag, and takeable_ holds the ascending
 * positions take_last may hand out. A position is live only while listed_ points back at it, so a
 * take or removal just erases the map entry and counts a gap. The free functions store the list as
 * a u64 count and entries.
 */
#include "storage/freelist.h"

#include <algorithm>
#include <unordered_set>

namespace tessello {

FreeList::FreeList(std::vector<std::uint64_t> slots) {
    // From the end, where taking begins: the first copy met is the one kept.
    std::unordered_set<std::uint64_t> kept;
    std::vector<std::uint64_t> order;
    order.reserve(slots.size());
    for (std::size_t i = slots.size(); i-- > 0;)
        if (kept.insert(slots[i]).second) order.push_back(slots[i]);
    listed_.reserve(order.size());
    slots_.reserve(order.size());
    takeable_.reserve(order.size());
    // Appending the kept order backwards restores list order: stored {5, 7, 5} gives order {5, 7}
    // and slots_ {7, 5}, so 5 is still taken first.
    for (std::size_t i = order.size(); i-- > 0;) append(order[i], false);
}

std::size_t FreeList::append(std::uint64_t slot, bool held) {
    const std::size_t at = slots_.size();
    slots_.push_back(slot);
    listed_.insert_or_assign(slot, Listing{at, held});
    // The newest position is the highest: the order of takeable_ holds.
    if (!held) takeable_.push_back(at);
    return at;
}

bool FreeList::listed_at(std::size_t i) const {
    auto it = listed_.find(slots_[i]);
    // The position must match, not just the slot: a slot taken and later pushed again is listed at
    // a new position while its old position still holds the same number.
    return it != listed_.end() && it->second.at == i;
}

void FreeList::shrink() {
    // Every trailing position that is no longer listed was counted as a gap, so each pop uncounts
    // one.
    while (!slots_.empty() && !listed_at(slots_.size() - 1)) {
        slots_.pop_back();
        --gaps_;
    }
    // Compacts only past 64 gaps and once gaps outnumber listed slots: 10 listed with 70 gaps
    // compacts, 100 listed with 70 gaps does not.
    if (gaps_ <= 64 || gaps_ <= listed_.size()) return;
    std::vector<std::uint64_t> kept;
    kept.reserve(listed_.size());
    takeable_.clear();
    // Walking positions in ascending order renumbers the live slots from 0 and rebuilds takeable_
    // already sorted.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        auto it = listed_.find(slots_[i]);
        if (it == listed_.end() || it->second.at != i) continue;
        it->second.at = kept.size();
        if (!it->second.held) takeable_.push_back(kept.size());
        kept.push_back(slots_[i]);
    }
    slots_ = std::move(kept);
    gaps_ = 0;
}

std::optional<std::uint64_t> FreeList::take_last() {
    std::lock_guard lock(mu_);
    if (takeable_.empty()) return std::nullopt;
    // The highest takeable position is the newest slot not held back; held slots after it are
    // skipped, not moved.
    const std::uint64_t slot = slots_[takeable_.back()];
    takeable_.pop_back();
    listed_.erase(slot);
    ++gaps_;
    shrink();
    return slot;
}

bool FreeList::push_if_absent(std::uint64_t slot) {
    std::lock_guard lock(mu_);
    if (listed_.contains(slot)) return false;
    append(slot, false);
    return true;
}

bool FreeList::hold(std::uint64_t slot) {
    std::lock_guard lock(mu_);
    if (listed_.contains(slot)) return false;
    append(slot, true);
    return true;
}

bool FreeList::release(std::uint64_t slot) {
    std::lock_guard lock(mu_);
    auto it = listed_.find(slot);
    if (it == listed_.end()) {
        append(slot, false);
        return true;
    }
    if (!it->second.held) return false;
    it->second.held = false;
    // Held-back slots are mostly the newest: their place is at or near the end.
    const std::size_t at = it->second.at;
    // upper_bound keeps takeable_ ascending: with {1, 4} and a release at 3 it becomes {1, 3, 4},
    // so the slot at 4 is still taken first.
    takeable_.insert(std::upper_bound(takeable_.begin(), takeable_.end(), at), at);
    return true;
}

std::size_t FreeList::remove(std::span<const std::uint64_t> slots) {
    std::lock_guard lock(mu_);
    std::unordered_set<std::size_t> gone;  // positions taken off takeable_
    std::size_t removed = 0;
    for (std::uint64_t slot : slots) {
        auto it = listed_.find(slot);
        if (it == listed_.end()) continue;
        // Held slots have no entry in takeable_; a slot named twice in slots is found and counted
        // only once.
        if (!it->second.held) gone.insert(it->second.at);
        listed_.erase(it);
        ++gaps_;
        ++removed;
    }
    // One filter pass over takeable_ instead of a search for each removed slot.
    if (!gone.empty()) std::erase_if(takeable_, [&](std::size_t at) { return gone.contains(at); });
    shrink();
    return removed;
}

bool FreeList::takeable(std::uint64_t slot) const {
    std::lock_guard lock(mu_);
    auto it = listed_.find(slot);
    return it != listed_.end() && !it->second.held;
}

bool FreeList::contains(std::uint64_t slot) const {
    std::lock_guard lock(mu_);
    return listed_.contains(slot);
}

std::vector<std::uint64_t> FreeList::entries() const {
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> out;
    out.reserve(listed_.size());
    for_each_listed([&](std::uint64_t slot) { out.push_back(slot); });
    return out;
}

std::size_t FreeList::size() const {
    std::lock_guard lock(mu_);
    return listed_.size();
}

std::vector<std::uint8_t> encode_freelist(const std::vector<std::uint64_t>& slots) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + 8 * slots.size());
    ByteWriter w(out);
    w.u64(slots.size());
    for (std::uint64_t s : slots) w.u64(s);
    return out;
}

Result<std::vector<std::uint64_t>> decode_freelist(Bytes bytes) {
    if (bytes.empty()) return std::vector<std::uint64_t>{};
    ByteReader in(bytes);
    auto count = in.u64();
    if (!count) return fail(count.error());
    std::vector<std::uint64_t> slots;
    // The count is untrusted: reserve no more than the bytes could hold.
    slots.reserve(std::min<std::uint64_t>(*count, in.remaining() / 8));
    // A count larger than the bytes fails at the first short read: a count of 1000 with 16 bytes
    // left reserves 2 and fails on the third u64.
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto s = in.u64();
        if (!s) return fail(s.error());
        slots.push_back(*s);
    }
    return slots;
}

Result<FreeList> load_freelist(const ReadTxn& txn) {
    auto value = txn.get(kFreelistTable, kFreelistKey);
    if (!value) return fail(value.error());
    if (!*value) return FreeList();
    auto slots = decode_freelist(**value);
    if (!slots) return fail(slots.error());
    return FreeList(std::move(*slots));
}

Status persist_freelist(const FreeList& list, WriteTxn& txn, std::span<const std::uint64_t> also,
                        std::vector<std::uint64_t>* appended, std::span<const std::uint64_t> without) {
    std::vector<std::uint64_t> slots;
    {
        // The lock lives only in this block, so the mutex is released before txn.put.
        std::lock_guard lock(list.mu_);
        slots.reserve(list.listed_.size() + also.size());
        const std::unordered_set<std::uint64_t> left_out(without.begin(), without.end());
        list.for_each_listed([&](std::uint64_t s) {
            if (!left_out.contains(s)) slots.push_back(s);
        });
        std::unordered_set<std::uint64_t> given;
        for (std::uint64_t slot : also)
            if (!list.listed_.contains(slot) && given.insert(slot).second) {
                slots.push_back(slot);
                if (appended) appended->push_back(slot);
            }
    }
    return txn.put(kFreelistTable, kFreelistKey, encode_freelist(slots));
}

}  // namespace tessello
