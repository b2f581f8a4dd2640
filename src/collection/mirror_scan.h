#pragma once
// One pass of exact searches over a core's record mirror
// (collection/record_mirror.h): every query of the pass is scored against
// each block of vectors while the block is in cache, so N searches read the
// vector file once.
//
// For each query the result is exactly that of search_stored over a read
// transaction of the state the mirror reflects: the same hits, scores and
// order. Candidates are the Active records unexpired at the pass's second
// that pass the query's filter, scored in place in the vector file in slot
// order (collection/mirror_scoring.h); ties are broken by identifier byte
// order, as the walk's key order breaks them, and a NaN score ranks below
// every number (collection/mirror_top_k.h).
//
// Large passes are cut into chunks that the calling thread and threads of
// the worker pool take in turn, fewer pool threads the more passes run at
// once in the process, so that they do not queue behind each other's work.
// Passes that follow each other closely keep those threads awake in between
// (WorkerPool::keep_warm), as a client's next search comes sooner than a
// sleeping thread wakes.
// The caller holds mirror_lock and vector_store_lock shared for the whole
// pass; the pool threads read under that hold only while the caller waits
// for them (it returns once every one has ended), and take no lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "collection/record_mirror.h"
#include "collection/write_behind.h"
#include "search/filter/filter_condition.h"
#include "search/search_hit.h"
#include "storage/metric.h"
#include "storage/vectors.h"

namespace tessello {

// One search of a pass, with what the pass gives it.
struct MirrorQuery {
    std::span<const float> query;
    std::uint64_t k = 0;                                   // > 0
    const std::vector<FilterCondition>* filter = nullptr;  // non-empty, or null
    // The hits, or the mirror's error; nothing when the mirror could not
    // serve the search (it must be walked again, or lacks parsed metadata).
    std::optional<Result<std::vector<SearchHit>>> outcome;
    // The write-behind buffer as the commit the mirror reflects left it, and
    // that commit's id, given with the outcome.
    std::shared_ptr<const WriteBehind> buffer;
    std::uint64_t commit = 0;
};

// Fills outcome of every query with its hits; `now` is the Unix second
// expiry is tested at.
void scan_mirror(const RecordMirror& mirror, Metric metric, const VectorStore& store, std::uint64_t now,
                 std::span<MirrorQuery* const> queries);

}  // namespace tessello
