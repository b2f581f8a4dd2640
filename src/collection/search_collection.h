#pragma once
// search_collection: the k records nearest to a query, best first, under the
// collection's metric, optionally restricted by a filter (absent: no where_;
// present and empty: every record passes but metadata is still parsed).
//
// Stored and buffered records are those of one commit: for the exact path
// the record mirror and the buffer as that commit left them
// (collection/mirror_search.h), for the graph path a read transaction and a
// copy of the buffer (Collection::view), so a record a flush is writing is
// seen once. Active, unexpired records that pass the filter are scored; the
// result is what a walk of the table at that commit in key order gives,
// merged with the buffered hits. Among equal scores, stored hits come before
// buffered ones, stored hits in identifier byte order, buffered hits in
// queue order. Changes nothing, and waits for no write to reach the disk.
// A query of another length or not finite (collection/finite_vector.h) is
// refused.
#include <cstdint>
#include <span>
#include <vector>

#include "collection/collection.h"
#include "search/filter/filter_condition.h"
#include "search/search_hit.h"

namespace tessello {

Result<std::vector<SearchHit>> search_collection(Collection& core, std::span<const float> query, std::uint64_t k,
                                                 const std::vector<FilterCondition>* filter);

}  // namespace tessello
