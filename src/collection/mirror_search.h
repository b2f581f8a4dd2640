#pragma once
// The exact search of a core: its record mirror (collection/record_mirror.h)
// scored in place, with the write-behind buffer as the same commit left it.
//
// The stored hits are exactly those a walk of table "records" at the commit
// the mirror reflects would give (search/stored_scan.h): the same hits,
// scores and order (collection/mirror_scan.h). A mirror that holds the error
// of a value that does not decode fails the search with it.
//
// Commits that land meanwhile never send a search elsewhere: the pass reads
// the mirror and the buffer under one hold of mirror_lock, so both are as
// one commit left them (collection/collection.h: how a reader sees each
// commit whole). A commit that lands during a pass is applied as the pass
// ends, by the thread that ran it, which is awake already (a writer woken to
// do so would keep the next pass waiting for as long as its wake-up takes).
// Only a mirror that must be walked again (the first search, a commit it
// could not follow) or that lacks the parsed metadata a filter needs is made
// ready first, under commit_lock, so that no commit lands while the table is
// walked.
//
// Searches of one core that arrive while a pass over its mirror runs wait
// for it to end and are then scored together in the next pass, run by one
// of them (base/shared_pass.h): concurrent searches read the vectors once.
//
// The caller holds index_lock shared and no other lock of the core, and no
// transaction; the pass takes mirror_lock shared, pending_lock, and then
// vector_store_lock shared.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "collection/collection.h"
#include "search/filter/filter_condition.h"
#include "search/search_hit.h"

namespace tessello {

struct MirroredHits {
    // At most k, best first.
    std::vector<SearchHit> stored;
    // The buffer as the commit those hits reflect left it, and the id that
    // read transactions of that commit report.
    std::shared_ptr<const WriteBehind> buffer;
    std::uint64_t commit = 0;
};

// The stored hits for k > 0 and the buffer beside them.
Result<MirroredHits> mirrored_search(Collection& core, std::span<const float> query, std::uint64_t k,
                                     const std::vector<FilterCondition>* filter);

}  // namespace tessello
