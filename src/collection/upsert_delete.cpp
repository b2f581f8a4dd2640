#include "collection/upsert_delete.h"

#include "collection/insert.h"
#include "collection/record_id.h"
#include "storage/records_table.h"

namespace tessello {

struct Collection::UpsertSteps {
    enum class Buffered { Removed, InFlight, Absent };

    // Takes the oldest buffered entry of id out of the buffer and frees its
    // slot (left unmarked: nothing stored points at it). An entry that a
    // flush is writing is left alone.
    static Buffered try_remove_buffered(Collection& core, std::string_view id) {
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
    static bool remove_buffered(Collection& core, std::string_view id) {
        Buffered found = try_remove_buffered(core, id);
        if (found == Buffered::InFlight) {
            auto no_flush = core.flush_.exclusive();
            found = try_remove_buffered(core, id);
        }
        return found == Buffered::Removed;
    }

    static Result<std::optional<Record>> stored_record(Collection& core, std::string_view id) {
        auto txn = core.read_txn();
        if (!txn) return fail(txn.error());
        return get_record(*txn, id);
    }

    // Whether a record was stored under id, which is then removed. Under
    // delete_lock from the look through the removal: a Tombstone that another
    // delete left between its two transactions is never found here, so two
    // deletes of one record do not both report it removed.
    static Result<bool> remove_stored(Collection& core, std::string_view id) {
        auto one_removal = core.delete_.exclusive();
        auto stored = stored_record(core, id);
        if (!stored) return fail(stored.error());
        if (!*stored) return false;
        return remove_stored_record(core, id);
    }
};

Result<bool> remove_stored_record(Collection& core, std::string_view id) {
    using CommitEffects = Collection::CommitEffects;
    // Commit 1. The record is read again under the writer lock: a flush or a
    // batch add may have replaced it since the caller looked, and only the
    // record stored now may free its slot.
    bool found = false;
    Record record;
    auto first = core.commit([&](WriteTxn& txn, CommitEffects& effects) -> Status {
        found = false;
        auto current = get_record(txn, id);
        if (!current) return fail(current.error());
        if (!*current) return {};
        found = true;
        record = std::move(**current);
        if (record.slot >= core.vector_store_.shared()->slot_count())
            return fail(StoreError::RecordNotFound, "Slot " + std::to_string(record.slot) + " not allocated");
        // A Tombstone freed its slot when it became one; the slot may
        // hold another record's vector by now.
        if (record.state != RecordState::Tombstone)
            effects.freed.push_back(record.slot);
        else
            effects.graph_stale = true;
        record.state = RecordState::Tombstone;
        if (auto st = put_record(txn, record); !st) return st;
        effects.records.push_back(MirrorChange{record.id, record.slot, &record});
        return {};
    });
    if (!first) return fail(first.error());
    if (!found) return false;

    // Commit 2, which also stores the list with the slot now in it. It
    // removes the Tombstone of commit 1 only: a record that a flush or a
    // batch add stored under the identifier in between stays (its add
    // returned, and the delete came before it).
    auto second = core.commit([&](WriteTxn& txn, CommitEffects& effects) -> Status {
        auto current = get_record(txn, id);
        if (!current) return fail(current.error());
        if (*current && (*current)->state == RecordState::Tombstone && (*current)->slot == record.slot) {
            auto gone = remove_record(txn, id);
            if (!gone) return fail(gone.error());
            if (*gone) effects.records.push_back(MirrorChange{record.id, record.slot, nullptr});
        }
        return {};
    });
    if (!second) return fail(second.error());
    return true;
}

Result<bool> delete_record(Collection& core, std::string_view id) {
    if (Collection::UpsertSteps::remove_buffered(core, id)) return true;
    return Collection::UpsertSteps::remove_stored(core, id);
}

Status upsert_record(Collection& core, std::string_view id, std::span<const float> vector, JsonText metadata,
                     std::optional<std::uint64_t> ttl_secs) {
    if (vector.size() != core.config.dimensions)
        return fail(StoreError::dimension_mismatch(core.config.dimensions, vector.size()));
    // Refused before anything is removed, so a failing upsert loses nothing.
    if (auto st = validate_record_id(id); !st) return st;
    Collection::UpsertSteps::remove_buffered(core, id);
    if (auto removed = Collection::UpsertSteps::remove_stored(core, id); !removed) return fail(removed.error());
    auto added = insert_record(core, vector, std::move(metadata), std::string(id), ttl_secs);
    if (!added) return fail(added.error());
    return {};
}

}  // namespace tessello
