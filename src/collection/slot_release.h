#pragma once
// Releasing a stored record's freed slot, shared by delete, compaction, and
// the flush and batch add that replace a record stored under the same
// identifier.
//
// A slot is handed to one record at a time. So the transaction that turns a
// record into a Tombstone (or removes or replaces it) checks, under the
// store's writer lock, that the record still holds the slot, and persists the
// free list with the slot in it (which lists it in memory as held, so that
// every later commit stores it too); only after that commit is the slot
// hidden from the graph index, marked deleted and released to the in-memory
// free list, from where adds take it.
//
// The release holds release_lock exclusive, so no export is reading a
// snapshot that may still name the slots. The exact pass reads only the
// slots of the records live in the mirror, which the commit has already
// updated, so the marks go in beside it (Collection::write_unread_slots);
// with a graph index, which a search walks through deleted nodes, under
// vector_store_lock held exclusive, once for all the slots of a commit.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "collection/collection.h"

namespace tessello {

// After the commit: the graph's masks, the deleted marks and the releases on
// the free list, in the order of `slots`. Returns how many of the slots were
// not marked yet.
std::uint64_t release_slots(Collection& core, std::span<const std::uint64_t> slots);

}  // namespace tessello
