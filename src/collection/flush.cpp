#include "collection/flush.h"

#include "base/clock.h"
#include "storage/records_table.h"

namespace tessello {

namespace {

using CommitEffects = Collection::CommitEffects;

// Whether the buffer is due to be written (collection/flush.h).
bool is_due(Collection& core) {
    auto pending = core.pending_.exclusive();
    // Entries a flush is writing already do not count: the rule looks at
    // what waits to be taken.
    const std::size_t n = pending->queued.size();
    if (n == 0) return false;
    if (n >= core.batch_size_) return true;
    const std::uint64_t now = wall_clock_ms();
    const std::uint64_t first = core.first_pending_ms_.load();
    const std::uint64_t age = now > first ? now - first : 0;
    return age >= core.flush_interval_ms_;
}

// Marks every queued entry as being written by this flush; they stay in
// the buffer. Nothing when none waits.
std::shared_ptr<const std::vector<PendingWrite>> take_all_queued(Collection& core) {
    auto pending = core.pending_.exclusive();
    if (pending->queued.empty()) return nullptr;
    auto taken = std::make_shared<const std::vector<PendingWrite>>(std::move(pending->queued));
    pending->queued.clear();
    pending->writing = taken;
    return taken;
}

// Puts the records of a failed flush back into the queue, at its front and
// in their order, so that no add that already returned loses its record.
// The record of the add that set the flush off is removed instead and its
// slot freed. Returns whether that record was among the taken ones.
bool restore_after_failed_flush(Collection& core, std::optional<std::uint64_t> trigger) {
    auto pending = core.pending_.exclusive();
    std::vector<PendingWrite> taken(pending->writing->begin(), pending->writing->end());
    pending->writing.reset();
    bool removed = false;
    if (trigger) {
        for (auto it = taken.begin(); it != taken.end(); ++it) {
            if (it->ticket != *trigger) continue;
            const std::uint64_t slot = it->record.slot;
            taken.erase(it);
            core.free_slot(slot);
            removed = true;
            break;
        }
    }
    if (taken.empty()) return removed;
    if (pending->queued.empty() && core.first_pending_ms_.load() == 0)
        core.first_pending_ms_.exchange(wall_clock_ms());
    taken.insert(taken.end(), std::make_move_iterator(pending->queued.begin()),
                 std::make_move_iterator(pending->queued.end()));
    pending->queued = std::move(taken);
    return removed;
}

// Each taken entry's slot is its own while it is buffered: a delete that
// takes an entry out of the queue frees its slot, but never one a flush has
// taken.
Status write_vectors(Collection& core, const std::vector<PendingWrite>& taken) {
    std::vector<std::uint64_t> slots;
    std::vector<std::span<const float>> vectors;
    slots.reserve(taken.size());
    vectors.reserve(taken.size());
    for (const PendingWrite& entry : taken) {
        slots.push_back(entry.record.slot);
        vectors.push_back(entry.vector);
    }
    return core.write_vectors(slots, vectors);
}

// Writes the taken entries: first their vectors go into their slots, in
// one positional write per run of consecutive slots, and the vector file
// is synced with everything written before them; then the records are
// stored in one commit, which also takes the entries out of the buffer.
// A record stored under an identifier that already names a record
// (stored before, or earlier in this flush) replaces it, and the
// replaced record's slot is freed as a delete frees it. A Tombstone's
// slot was freed when it became one, and a slot beyond the vector file
// is nobody's: neither is freed again.
Status write_taken(Collection& core, const std::vector<PendingWrite>& taken) {
    if (auto st = write_vectors(core, taken); !st) return st;
    if (auto st = core.sync_vector_file(); !st) return st;
    auto stored = core.commit([&](WriteTxn& txn, CommitEffects& effects) -> Status {
        // Read once the transaction runs, so that a record committed by a
        // batch while this flush waited names a slot below the count.
        const std::uint64_t slots = core.vector_store_.shared()->slot_count();
        for (const PendingWrite& entry : taken) {
            auto current = get_record(txn, entry.record.id);
            if (!current) return fail(current.error());
            effects.records.push_back(MirrorChange{
                entry.record.id, *current ? std::optional((*current)->slot) : std::nullopt, &entry.record});
            if (*current && (*current)->state != RecordState::Tombstone && (*current)->slot < slots &&
                (*current)->slot != entry.record.slot)
                effects.freed.push_back((*current)->slot);
            if (auto st = put_record(txn, entry.record); !st) return st;
        }
        effects.stores_flush = true;
        effects.graph_stale = true;
        return {};
    });
    if (!stored) return fail(stored.error());
    return {};
}

}  // namespace

Status flush_pending(Collection& core, std::optional<std::uint64_t> trigger) {
    auto one_flush = core.flush_.exclusive();
    auto taken = take_all_queued(core);
    if (!taken) return {};
    auto status = write_taken(core, *taken);
    if (!status) {
        const bool removed = restore_after_failed_flush(core, trigger);
        // An add whose own record was not in this flush (another flush already
        // stored it, or a delete removed it) loses nothing by the failure.
        if (trigger && !removed) return {};
        return status;
    }
    core.first_pending_ms_.exchange(0);
    return {};
}

Status flush_if_due(Collection& core, std::uint64_t trigger) {
    if (!is_due(core)) return {};
    return flush_pending(core, trigger);
}

}  // namespace tessello
