#include "collection/fetch_record.h"

#include "storage/records_table.h"

namespace tessello {

namespace {

struct BufferedMatch {
    std::string id;
    std::string metadata;
};

}  // namespace

Result<std::optional<SearchHit>> fetch_record(Collection& core, std::string_view id) {
    // The buffer first, then the table: a flush takes its entries out of the
    // buffer only once its commit is in, so an entry gone from the buffer is
    // in the table that a transaction begun afterwards sees.
    std::optional<BufferedMatch> match;
    {
        auto pending = core.pending_.exclusive();
        pending->for_each([&](const PendingWrite& entry) {
            const Record& r = entry.record;
            if (match || r.id != id || !is_record_live(r, now_unix_secs())) return;
            match = BufferedMatch{r.id, r.metadata};
        });
    }
    if (match) return std::optional<SearchHit>(SearchHit{std::move(match->id), metadata_value(match->metadata), 0.0f});
    auto txn = core.read_txn();
    if (!txn) return fail(txn.error());
    auto found = get_record(*txn, id);
    if (!found) return fail(found.error());
    if (!*found) return std::optional<SearchHit>{};
    const Record& r = **found;
    if (!is_record_live(r, now_unix_secs())) return std::optional<SearchHit>{};

    auto vectors = core.vector_store_.shared();
    if (auto slot = vectors->read_slot(r.slot); !slot) return fail(slot.error());
    // A delete that committed since the transaction began may be marking
    // the slot right now.
    if (vectors->deleted_mark_at(r.slot)) return std::optional<SearchHit>{};
    return std::optional<SearchHit>(SearchHit{r.id, metadata_value(r.metadata), 0.0f});
}

}  // namespace tessello
