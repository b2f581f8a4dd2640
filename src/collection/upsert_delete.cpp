#include "collection/upsert_delete.h"

#include "collection/finite_vector.h"
#include "collection/insert.h"
#include "collection/record_id.h"
#include "storage/records_table.h"

namespace tessello {

namespace {

enum class Buffered { Removed, InFlight, Absent };

// Takes the oldest buffered entry of id out of the buffer and frees its
// slot (left unmarked: nothing stored points at it). An entry that a
// flush is writing is left alone.
Buffered try_remove_buffered(Collection& core, std::string_view id) {
    auto pending = core.pending_.exclusive();
    // Entries being written are the oldest: the oldest of id is one of them.
    if (pending->in_flight(id)) return Buffered::InFlight;
    auto slot = pending->take_queued(id);
    if (!slot) return Buffered::Absent;
    core.free_slot(*slot);
    return Buffered::Removed;
}

// Whether a buffered entry of id was removed. When the oldest is being
// written, waits for that flush to end first: once it has committed, the
// record is stored and the buffer's next entry of id, if any, is the
// oldest; once it has failed, the entry is queued again. Removing it
// while it is written would let the flush store it again, and passing it
// over would find it in neither place.
bool remove_buffered(Collection& core, std::string_view id) {
    Buffered found = try_remove_buffered(core, id);
    if (found == Buffered::InFlight) {
        auto no_flush = core.flush_.exclusive();
        found = try_remove_buffered(core, id);
    }
    return found == Buffered::Removed;
}

Result<std::optional<Record>> stored_record(Collection& core, std::string_view id) {
    auto txn = core.read_txn();
    if (!txn) return fail(txn.error());
    return get_record(*txn, id);
}

using CommitEffects = Collection::CommitEffects;

// The first commit of a removal: the record stored under id becomes a
// Tombstone and its slot is freed. It is read again under the writer lock: a
// flush or a batch add may have replaced it since the caller looked, and only
// the record stored now may free its slot. The Tombstone as committed;
// nothing when no record is stored by then.
Result<std::optional<Record>> tombstone_stored(Collection& core, std::string_view id) {
    std::optional<Record> record;
    auto committed = core.commit([&](WriteTxn& txn, CommitEffects& effects) -> Status {
        record.reset();
        auto current = get_record(txn, id);
        if (!current) return fail(current.error());
        if (!*current) return {};
        record = std::move(**current);
        if (record->slot >= core.vector_store_.shared()->slot_count())
            return fail(StoreError::RecordNotFound, "Slot " + std::to_string(record->slot) + " not allocated");
        // A Tombstone freed its slot when it became one; the slot may
        // hold another record's vector by now.
        if (record->state != RecordState::Tombstone)
            effects.freed.push_back(record->slot);
        else
            effects.graph_stale = true;
        record->state = RecordState::Tombstone;
        if (auto st = put_record(txn, *record); !st) return st;
        effects.records.push_back(MirrorChange{record->id, record->slot, &*record});
        return {};
    });
    if (!committed) return fail(committed.error());
    return record;
}

// The second commit of a removal, which also stores the free list with the
// slot now in it. It removes the Tombstone of the first only: a record that a
// flush or a batch add stored under the identifier in between stays (its add
// returned, and the delete came before it).
Status remove_tombstone(Collection& core, const Record& tombstone) {
    auto committed = core.commit([&](WriteTxn& txn, CommitEffects& effects) -> Status {
        auto current = get_record(txn, tombstone.id);
        if (!current) return fail(current.error());
        if (*current && (*current)->state == RecordState::Tombstone && (*current)->slot == tombstone.slot) {
            auto gone = remove_record(txn, tombstone.id);
            if (!gone) return fail(gone.error());
            if (*gone) effects.records.push_back(MirrorChange{tombstone.id, tombstone.slot, nullptr});
        }
        return {};
    });
    if (!committed) return fail(committed.error());
    return {};
}

// Whether a record was stored under id, which is then removed in two
// commits. Under delete_lock from the look through the second commit: a
// Tombstone that another delete left between its two commits is never found
// here, so two deletes of one record do not both report it removed.
Result<bool> remove_stored_record(Collection& core, std::string_view id) {
    auto one_removal = core.delete_.exclusive();
    auto stored = stored_record(core, id);
    if (!stored) return fail(stored.error());
    if (!*stored) return false;
    auto tombstone = tombstone_stored(core, id);
    if (!tombstone) return fail(tombstone.error());
    if (!*tombstone) return false;
    if (auto st = remove_tombstone(core, **tombstone); !st) return fail(st.error());
    return true;
}

}  // namespace

Result<bool> delete_record(Collection& core, std::string_view id) {
    if (remove_buffered(core, id)) return true;
    return remove_stored_record(core, id);
}

Status upsert_record(Collection& core, std::string_view id, std::span<const float> vector, JsonText metadata,
                     std::optional<std::uint64_t> ttl_secs) {
    if (vector.size() != core.config.dimensions)
        return fail(StoreError::dimension_mismatch(core.config.dimensions, vector.size()));
    // Refused before anything is removed, so a failing upsert loses nothing.
    if (auto st = validate_finite_vector(vector); !st) return st;
    if (auto st = validate_record_id(id); !st) return st;
    remove_buffered(core, id);
    if (auto removed = remove_stored_record(core, id); !removed) return fail(removed.error());
    auto added = insert_record(core, vector, std::move(metadata), std::string(id), ttl_secs);
    if (!added) return fail(added.error());
    return {};
}

}  // namespace tessello
