/*
 * Exact search by a linear cursor walk over the records table. Each value is decoded, and live
 * records that match the filter become candidates carrying their slot and decoded view. The whole
 * candidate set is then handed to search_candidates once the walk ends.
 */
#include "search/stored_scan.h"

#include "search/exact.h"
#include "search/filter/matches_filter.h"
#include "storage/records_table.h"

namespace tessello {

Result<std::vector<SearchHit>> search_stored(const ReadTxn& txn, std::span<const float> query, Metric metric,
                                             const VectorStore& store, const std::vector<FilterCondition>* filter,
                                             std::uint64_t k, std::uint64_t cap) {
    auto cursor = txn.scan(kRecordsTable);
    if (!cursor) return fail(cursor.error());
    // One timestamp serves the whole walk, so every record's expiry is judged against the same
    // instant.
    const std::uint64_t now = now_unix_secs();
    std::vector<ScanCandidate> candidates;
    for (;;) {
        auto entry = cursor->next();
        if (!entry) return fail(entry.error());
        // An empty entry marks the end of the table.
        if (!*entry) break;
        auto record = decode_record_view((*entry)->value);
        if (!record) return fail(record.error());
        if (!is_record_live(*record, now)) continue;
        if (filter && !matches_filter(*filter, metadata_value(record->metadata))) continue;
        candidates.push_back(ScanCandidate{record->slot, *record});
    }
    return search_candidates(candidates, query, metric, store, k, cap);
}

}  // namespace tessello
