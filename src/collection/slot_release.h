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
// marked deleted, hidden from the graph index and released to the in-memory
// free list, from where adds take it.
//
// The slots of one commit are marked under one exclusive hold of
// vector_store_lock: each hold waits for the search pass that runs and makes
// the next one wait, so a batch that replaced many records costs searches
// one wait, not one per record.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "collection/collection.h"

namespace tessello {

// After the commit: the deleted marks, the graph's masks, and the releases on
// the free list, in the order of `slots`. Returns how many of the slots were
// not marked yet.
std::uint64_t release_slots(Collection& core, std::span<const std::uint64_t> slots);

}  // namespace tessello
