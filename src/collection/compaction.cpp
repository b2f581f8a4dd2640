#include "collection/compaction.h"

#include <algorithm>
#include <span>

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

// The least length of a chunk (only the last may be shorter): at least this
// many records share each commit's sync.
constexpr std::size_t kMinChunk = 1024;

// How many records of the work list the next transaction removes. Every
// commit stores the whole free list, and each removal may lengthen it by a
// slot: a chunk at least as long as the list is when it begins keeps what
// the commits write of the list below 16 bytes per record of the chunk (8
// for the entries listed before, 8 for those the chunk adds), so a
// compaction costs time in proportion to its records, however many expired
// together. A chunk per record would store the list once per record, its
// cost growing with the square of their number. The price: a delete, an
// upsert or a flush that comes meanwhile waits for a whole chunk.
std::size_t chunk_length(Collection& core) {
    return std::max(kMinChunk, core.free_list_.shared()->size());
}

// Removes the records of `chunk` in one transaction and frees their slots.
// Each record is read again under the writer lock: one that was replaced or
// changed since the walk (an upsert of the same identifier, say) is not
// removed and is taken out of the counts. Under delete_lock: the Tombstone
// of a delete between its two transactions is that delete's to remove, and
// counts for no compaction; once the delete is done, the record is gone.
// A failure leaves the whole chunk as it was.
Status remove_chunk(Collection& core, std::span<const Removal> chunk, CompactStats& stats) {
    auto no_other_removal = core.delete_.exclusive();
    std::uint64_t changed_expired = 0;
    std::uint64_t changed_tombstones = 0;
    auto marked = core.commit([&](WriteTxn& txn, Collection::CommitEffects& effects) -> Status {
        changed_expired = 0;
        changed_tombstones = 0;
        const std::uint64_t file_slots = core.vector_store_.shared()->slot_count();
        effects.records.reserve(chunk.size());
        for (const Removal& item : chunk) {
            auto current = get_record(txn, item.id);
            if (!current) return fail(current.error());
            const std::optional<Record>& r = *current;
            if (!r || r->slot != item.slot ||
                !(is_expired_at(r->expires_at, now_unix_secs()) || r->state == RecordState::Tombstone)) {
                ++(item.expired ? changed_expired : changed_tombstones);
                continue;
            }
            // A Tombstone freed its slot when it became one, and a slot
            // beyond the file is nobody's to hand out.
            if (r->state != RecordState::Tombstone && item.slot < file_slots) effects.freed.push_back(item.slot);
            if (auto gone = remove_record(txn, item.id); !gone) return fail(gone.error());
            effects.records.push_back(MirrorChange{item.id, item.slot, nullptr});
        }
        return {};
    });
    if (!marked) return fail(marked.error());
    stats.expired_removed -= changed_expired;
    stats.tombstones_removed -= changed_tombstones;
    stats.bytes_freed += *marked * core.config.dimensions * 4;
    return {};
}

}  // namespace

Result<CompactStats> compact_collection(Collection& core) {
    const std::uint64_t start = monotonic_ms();
    CompactStats stats;
    auto work = find_removals(core, stats);
    if (!work) return fail(work.error());
    // Each chunk's commit stores the free list with the slots it freed.
    for (std::span<const Removal> rest(*work); !rest.empty();) {
        const std::size_t n = std::min(rest.size(), chunk_length(core));
        if (auto st = remove_chunk(core, rest.first(n), stats); !st) return fail(st.error());
        rest = rest.subspan(n);
    }
    stats.duration_ms = elapsed_ms(start);
    return stats;
}

}  // namespace tessello
