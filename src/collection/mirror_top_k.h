#pragma once
// The best k hits of an exact pass over a record mirror
// (collection/record_mirror.h), kept as (score, code) pairs
// (base/scored_index.h) whose code names a record of the mirror: a slot of
// its slot array, or a position in its overflow.
//
// The order is that of a walk of table "records" in key order: the better
// score first, a NaN after every number (score_ranks_before), and among equal
// scores the smaller identifier in byte order, which the walk meets first.
// It is a total order over the records of one mirror, so the best k of the
// pairs several collectors kept do not depend on which collector was offered
// which record: the pieces of a pass may be scored on any threads.
//
// Not thread-safe: each thread of a pass offers to collectors of its own.
// Ranking and collectors read the mirror; the caller holds it (mirror_lock
// shared) while they live.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/scored_index.h"
#include "collection/record_mirror.h"

namespace tessello {

// A slot s is code s; entry i of the overflow is kOverflowCode | i.
inline constexpr std::uint64_t kOverflowCode = std::uint64_t{1} << 63;

// The order of the hits, as a "ranks before" comparison of pairs.
class MirrorRanking {
public:
    MirrorRanking(const RecordMirror& mirror, bool higher_is_better) : mirror_(mirror), higher_(higher_is_better) {}

    const RecordMirror::Entry& entry(std::uint64_t code) const {
        return code & kOverflowCode ? mirror_.overflow()[code & ~kOverflowCode].entry : mirror_.slots()[code];
    }
    bool higher_is_better() const { return higher_; }
    bool operator()(const ScoredIndex& a, const ScoredIndex& b) const;

private:
    const RecordMirror& mirror_;
    bool higher_;
};

// The best k pairs offered, as a heap whose front is the worst kept. Once
// full, a score that ranks below the worst kept is turned away on the score
// alone, before any identifier is read.
class MirrorTopK {
public:
    MirrorTopK(const MirrorRanking& rank, std::uint64_t k) : rank_(&rank), k_(k) {}

    void offer(float score, std::uint64_t code);
    // Offers n scores with their codes, in order: the same as n offers, and
    // a run none of which can enter costs one loop without branches.
    void offer_run(const float* scores, const std::uint64_t* codes, std::size_t n);
    // The pairs kept, in no useful order.
    const std::vector<ScoredIndex>& pairs() const { return pairs_; }
    std::vector<ScoredIndex> take_pairs() && { return std::move(pairs_); }

private:
    const MirrorRanking* rank_;
    std::uint64_t k_;
    std::vector<ScoredIndex> pairs_;
    bool full_ = false;
    float worst_ = 0;
};

// Sorts pairs (the union of collectors' pairs) best first and keeps the
// first k.
void keep_best(std::vector<ScoredIndex>& pairs, const MirrorRanking& rank, std::uint64_t k);

}  // namespace tessello
