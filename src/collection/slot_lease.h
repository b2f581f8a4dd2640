#pragma once
// SlotLease: the slots one operation took (allocate_slot: the last freed
// first, else a new one appended) for records it has not stored yet: leased,
// in the states of a slot (collection/collection.h). When the lease ends,
// every slot it still has is freed, in the order taken;
// hand_over() gives them to the records that now name them (a stored or
// buffered record), after which none is freed.
//
// Which failures free a slot is stated where the lease hands its slots over:
// a slot named by a stored record stays with it even when a later step fails,
// and a slot the vector store refuses as not allocated is nobody's and is
// never freed. Used on the calling thread only; holds no lock between calls.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "collection/collection.h"

namespace tessello {

class SlotLease {
public:
    explicit SlotLease(Collection& core) : core_(core) {}
    ~SlotLease();
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;

    // Room for n slots, taken or not.
    void reserve(std::size_t n) { slots_.reserve(n); }
    // One more slot for the lease.
    Result<std::uint64_t> take();
    // The slots belong to records from here on; none is freed.
    void hand_over() { slots_.clear(); }
    // The last slot taken lies beyond the vector file (a free list named it):
    // nobody can use it, and it is not freed.
    void forget_last() { slots_.pop_back(); }

private:
    Collection& core_;
    std::vector<std::uint64_t> slots_;
};

}  // namespace tessello
