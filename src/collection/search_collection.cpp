/*
 * Answers a nearest-neighbour query. It refuses a query of the wrong length or with non-finite
 * values, brings the index up to date and normalises the query once under the metric. It then
 * scores stored records by walking the graph index when the core holds one, else by the exact pass
 * over the mirror. In both cases with_buffered scores the buffer's entries of the same commit and
 * merges them into one ranking cut to k.
 */
#include "collection/search_collection.h"

#include <algorithm>
#include <limits>

#include "collection/finite_vector.h"
#include "collection/graph_hits.h"
#include "collection/index_maintenance.h"
#include "collection/mirror_search.h"
#include "search/distance.h"
#include "search/exact.h"
#include "storage/records_table.h"

namespace tessello {

namespace {

// The stored hits and the buffered ones of the same commit, ranked together.
std::vector<SearchHit> with_buffered(std::vector<SearchHit> hits, const WriteBehind& buffer, std::span<const float> q,
                                     Metric metric, std::uint64_t k, const std::vector<FilterCondition>* filter) {
    // Nothing buffered: the stored hits are returned in their own order, neither sorted nor cut
    // here.
    if (buffer.size() == 0) return hits;
    if (k > 0) {
        std::vector<BufferedCandidate> entries;
        entries.reserve(buffer.size());
        // The candidates point into the buffer's entries, so the buffer must outlive
        // search_pending.
        buffer.for_each([&](const PendingWrite& w) { entries.push_back(BufferedCandidate{&w.record, w.vector}); });
        auto buffered = search_pending(entries, q, metric, filter, k);
        hits.insert(hits.end(), std::make_move_iterator(buffered.begin()), std::make_move_iterator(buffered.end()));
    }
    const bool higher = higher_is_better(metric);
    // The sort is stable and buffered hits were appended after stored ones, so among equal scores
    // stored hits stay first: a stored 0.9 keeps its place ahead of a buffered 0.9.
    std::stable_sort(hits.begin(), hits.end(), [higher](const SearchHit& a, const SearchHit& b) {
        return score_ranks_before(a.score, b.score, higher);
    });
    // The merged list may hold more than k hits; only the best k are kept, and k == 0 empties it.
    if (hits.size() > k) hits.resize(k);
    return hits;
}

// The graph path, for a core that holds an index (its lock held shared):
// a read transaction and the buffer as of one commit.
Result<std::vector<SearchHit>> graph_search(Collection& core, HnswIndex& index, std::span<const float> q,
                                            std::uint64_t k, const std::vector<FilterCondition>* filter) {
    auto view = core.view();
    if (!view) return fail(view.error());
    // The vector store's shared lock lives only inside this lambda, so it is released before the
    // buffered entries are scored.
    Result<std::vector<SearchHit>> hits = [&] {
        auto vectors = core.vector_store_.shared();
        return graph_path_hits(index, q, k, filter, *vectors, view->txn);
    }();
    if (!hits) return fail(hits.error());
    return with_buffered(std::move(*hits), view->buffer, q, core.config.metric, k, filter);
}

}  // namespace

Result<std::vector<SearchHit>> search_collection(Collection& core, std::span<const float> query, std::uint64_t k,
                                                 const std::vector<FilterCondition>* filter) {
    if (query.size() != core.config.dimensions)
        return fail(StoreError::dimension_mismatch(core.config.dimensions, query.size()));
    if (auto st = validate_finite_vector(query); !st) return fail(st.error());
    if (auto st = ensure_index(core); !st) return fail(st.error());
    const std::vector<float> q = normalize(core.config.metric, query);

    auto index = core.index_.shared();
    if (*index) return graph_search(core, **index, q, k, filter);
    // Every hit would be cut: nothing is read.
    if (k == 0) return std::vector<SearchHit>{};
    auto found = mirrored_search(core, q, k, filter);
    if (!found) return fail(found.error());
    return with_buffered(std::move(found->stored), *found->buffer, q, core.config.metric, k, filter);
}

}  // namespace tessello
