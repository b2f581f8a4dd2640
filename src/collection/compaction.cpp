#include "collection/compaction.h"

#include "base/clock.h"
#include "storage/records_table.h"

namespace tessello {

namespace {

struct Removal {
    std::string id;
    std::uint64_t slot;
    bool expired;  // counted as expired, else as a tombstone
};

Result<std::vector<Removal>> find_removals(Collection& core, CompactStats& stats) {
    std::vector<Removal> work;
    auto txn = core.read_txn();
    if (!txn) return fail(txn.error());
    auto st = for_each_record(*txn, [&](const RecordView& r) -> Status {
        const bool expired = is_expired_at(r.expires_at, now_unix_secs());
        if (expired)
            ++stats.expired_removed;
        else if (r.state == RecordState::Tombstone)
            ++stats.tombstones_removed;
        else
            return {};
        work.push_back(Removal{std::string(r.id), r.slot, expired});
        return {};
    });
    if (!st) return fail(st.error());
    return work;
}

// Removes one record in a transaction of its own. Returns whether it freed
// the record's slot. The record is read again under the writer lock: one that was
// replaced or changed since the walk (an upsert of the same identifier, say)
// is not removed. Under delete_lock: the Tombstone of a delete between its
// two transactions is that delete's to remove, and counts for no
// compaction; once the delete is done, the record is gone.
Result<bool> remove_one(Collection& core, const Removal& item, CompactStats& stats) {
    auto one_removal = core.delete_.exclusive();
    bool removed = false;
    bool frees = false;
    auto marked = core.commit([&](WriteTxn& txn, Collection::CommitEffects& effects) -> Status {
        removed = false;
        frees = false;
        auto current = get_record(txn, item.id);
        if (!current) return fail(current.error());
        const std::optional<Record>& r = *current;
        if (!r || r->slot != item.slot ||
            !(is_expired_at(r->expires_at, now_unix_secs()) || r->state == RecordState::Tombstone))
            return {};
        // A Tombstone freed its slot when it became one, and a slot
        // beyond the file is nobody's to hand out.
        frees = r->state != RecordState::Tombstone;
        if (frees) frees = item.slot < core.vector_store_.shared()->slot_count();
        if (frees) effects.freed.push_back(item.slot);
        if (auto gone = remove_record(txn, item.id); !gone) return fail(gone.error());
        removed = true;
        effects.records.push_back(MirrorChange{item.id, item.slot, nullptr});
        return {};
    });
    if (!marked) return fail(marked.error());
    if (!removed) {
        --(item.expired ? stats.expired_removed : stats.tombstones_removed);
        return false;
    }
    stats.bytes_freed += *marked * core.config.dimensions * 4;
    return frees;
}

}  // namespace

Result<CompactStats> compact_collection(Collection& core) {
    const std::uint64_t start = monotonic_ms();
    CompactStats stats;
    auto work = find_removals(core, stats);
    if (!work) return fail(work.error());
    bool freed_any = false;
    for (const Removal& item : *work) {
        auto freed = remove_one(core, item, stats);
        if (!freed) return fail(freed.error());
        freed_any |= *freed;
    }
    // The last slot freed reached the in-memory list after its commit.
    if (freed_any) {
        auto st = core.commit([](WriteTxn&, Collection::CommitEffects&) -> Status { return {}; });
        if (!st) return fail(st.error());
    }
    stats.duration_ms = elapsed_ms(start);
    return stats;
}

}  // namespace tessello
