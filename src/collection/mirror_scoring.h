#pragma once
// The scoring of an exact pass over a record mirror
// (collection/record_mirror.h): the candidates of a run of slots, or of the
// overflow, scored against every query of the pass and offered to that
// query's collector (collection/mirror_top_k.h).
//
// A query's candidates are the records Active and unexpired at the
// pass's second, whose slot lies within the vector file and holds no deleted
// mark, and whose metadata passes the query's filter when it has one. A
// candidate's score is the one a walk of the table gives it: the metric's
// kernel over the query and the stored vector, each cut to the shorter one.
//
// The queries without a filter are scored together, a block of slots at a
// time, by the grid kernel while the block's vectors are in cache; each
// other query scores on its own the candidates its filter lets through.
//
// A scorer only reads: one serves every thread of a pass, each offering to
// collectors of its own. The caller holds mirror_lock and vector_store_lock
// shared while it lives, and the queries outlive it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "collection/mirror_scan.h"
#include "collection/mirror_top_k.h"
#include "collection/record_mirror.h"
#include "search/distance.h"
#include "storage/metric.h"
#include "storage/vectors.h"

namespace tessello {

class MirrorScorer {
public:
    // Slots whose checks run before any of them is scored: the block's
    // vectors then stay in cache while every query scores them. Runs of
    // slots are best cut at whole blocks.
    static constexpr std::size_t kBlockSlots = 64;

    // queries: at least one; `now` is the Unix second expiry is tested at.
    MirrorScorer(const RecordMirror& mirror, const VectorStore& store, Metric metric, std::uint64_t now,
                 std::span<MirrorQuery* const> queries);

    // Slots [from, to) in slot order, for every query j into best[j].
    // from < to <= the slot count of both the mirror and the vector file.
    void score_slots(std::uint64_t from, std::uint64_t to, std::span<MirrorTopK> best) const;
    // The overflow, for query j.
    void score_overflow(std::size_t j, MirrorTopK& best) const;

private:
    struct Block;
    class Prefetch;

    void gather_live(std::uint64_t begin, std::uint64_t end, Block& block) const;
    void score_grid(const Block& block, Prefetch& prefetch, float* scores) const;
    void drop_deleted(Block& block, float* scores) const;
    void score_separate(std::size_t j, const Block& block, float* scores, MirrorTopK& best) const;

    const RecordMirror& mirror_;
    const VectorStore& store_;
    const DistanceKernels kernels_;
    const std::uint64_t now_;
    const std::span<MirrorQuery* const> queries_;
    // Each query cut to the stored length.
    std::vector<std::span<const float>> query_prefixes_;
    // The queries without a filter, scored together over grid_length_
    // values; the others (and, should one come, a query of another length).
    std::vector<std::size_t> grid_queries_;
    std::vector<const float*> grid_rows_;
    std::size_t grid_length_ = 0;
    std::vector<std::size_t> separate_queries_;
};

}  // namespace tessello
