#pragma once
// search_stored: the exact search over a collection's stored records by a
// walk of table "records", the reference the record mirror's scan is held
// to (its tests compare the two) and nothing else: searches are served from
// the mirror.
//
// Walks the table in key order on the calling thread. Every record is
// decoded; Active, unexpired records that pass the filter (when one is given;
// their metadata is parsed only then) are the candidates, scored in place in
// the vector store. The result is exactly search_candidates over the
// candidates in key order; the first value in key order that does not decode
// fails the search with its error.
//
// The caller holds the vector store's lock (shared) and the read transaction
// `txn` for the whole call.
#include <cstdint>
#include <span>
#include <vector>

#include "search/filter/filter_condition.h"
#include "search/search_hit.h"
#include "storage/kv_store.h"
#include "storage/metric.h"
#include "storage/vectors.h"

namespace tessello {

Result<std::vector<SearchHit>> search_stored(const ReadTxn& txn, std::span<const float> query, Metric metric,
                                             const VectorStore& store, const std::vector<FilterCondition>* filter,
                                             std::uint64_t k, std::uint64_t cap);

}  // namespace tessello
