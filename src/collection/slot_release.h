#pragma once
// Releasing a stored record's freed slot, shared by delete, compaction, and
// the flush, batch add and import that replace a record stored under the
// same identifier: a slot held back by a commit becomes free (the states of
// a slot and the rules between them: collection/collection.h).
//
// The transaction that turns a record into a Tombstone (or removes or
// replaces it) checks, under the store's writer lock, that the record still
// names the slot, and stores the free list with the slot in it, held back;
// only after that commit is the slot hidden from the graph index, marked
// deleted and released to the in-memory free list, from where adds take it.
//
// A reader of a snapshot (Collection::read_stored: an export) reads the slots
// its records named when it began, for as long as it runs, without holding
// the vector file between its copies. So while one reads, the slots that
// commits free stay held back, in the order freed, until every reader begun
// before they were freed has ended: the last of those marks them and hands
// them out. The graph hides them at once. The exact pass
// reads only the slots of the records live in the mirror, which the commit
// has already updated, so the marks go in beside it
// (Collection::write_unread_slots); with a graph index, which a search walks
// through deleted nodes, under vector_store_lock held exclusive, once for all
// the slots of a commit.
#include <cstdint>
#include <span>

#include "collection/collection.h"

namespace tessello {

// After the commit: the graph's masks, then the deleted marks and the
// releases on the free list, in the order of `slots` (or, while a snapshot
// is read, their wait for its reader's end). Returns how many of the slots
// were not marked yet, whether they are marked now or as their readers end.
std::uint64_t release_slots(Collection& core, std::span<const std::uint64_t> slots);

// One reader of a snapshot, from before its transaction begins until after
// it ends: while it lives, the slots freed meanwhile wait, and no slot it
// may name is written (Collection::write_named_slots). As it ends, it
// releases the slots that waited for it and no reader begun before it.
// Takes release_lock; the caller holds no lock of rank 2 or more and no
// transaction when it begins or ends.
class SnapshotRead {
public:
    explicit SnapshotRead(Collection& core);
    ~SnapshotRead();
    SnapshotRead(const SnapshotRead&) = delete;
    SnapshotRead& operator=(const SnapshotRead&) = delete;

private:
    Collection& core_;
    std::uint64_t number_ = 0;
};

}  // namespace tessello
