/*
 * Slots taken go on the lease's list; whatever is still listed when the lease is destroyed is
 * freed.
 */
#include "collection/slot_lease.h"

#include "collection/insert.h"

namespace tessello {

SlotLease::~SlotLease() {
    for (std::uint64_t slot : slots_) core_.free_slot(slot);
}

Result<std::uint64_t> SlotLease::take() {
    auto slot = allocate_slot(core_);
    if (slot) slots_.push_back(*slot);
    return slot;
}

}  // namespace tessello
