#include "collection/replace_records.h"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "collection/finite_vector.h"
#include "collection/flush.h"
#include "collection/index_maintenance.h"
#include "collection/insert.h"
#include "collection/record_id.h"
#include "collection/slot_lease.h"
#include "collection/slot_release.h"
#include "search/distance.h"
#include "storage/records_table.h"

namespace tessello {

// One record of a batch as planned.
struct RecordReplacer::Planned {
    // As the first commit stores it: at its own slot, or, when it replaces a
    // stored record in place, at the slot it borrows until the second.
    Record record;
    std::vector<float> vector;  // prepared for the metric
    // The stored record's slot, which this one takes over in the second commit.
    std::optional<std::uint64_t> home;
    // The slot of the record the first commit found and replaced.
    std::optional<std::uint64_t> displaced;
    // A later record of the batch with the same identifier took its place.
    bool superseded = false;
    // Its stored record names a slot beyond the vector file: not stored.
    bool refused = false;

    bool written() const { return !superseded && !refused; }
    // Whether the second commit moves it home.
    bool moves() const { return home && displaced == home; }
};

void RecordReplacer::add(Replacement record) {
    // Refused as upsert refuses them, before anything is touched.
    if (record.vector.size() != core_.config.dimensions || !validate_finite_vector(record.vector) ||
        !validate_record_id(record.id)) {
        ++failed_;
        return;
    }
    // The upserts' buffer holds what it held, plus one entry for each record
    // of a new identifier: a record whose identifier is buffered takes the
    // place of the oldest such entry.
    bool takes_a_place = false;
    std::size_t buffered = 0;
    std::uint64_t waiting_since = 0;
    {
        auto pending = core_.pending_.exclusive();
        buffered = pending->queued.size();
        if (buffered > 0) waiting_since = core_.first_pending_ms_.load();
        takes_a_place =
            std::ranges::any_of(pending->queued, [&](const PendingWrite& w) { return w.record.id == record.id; });
    }
    if (queued_.empty()) {
        first_queued_ms_ = wall_clock_ms();
        queued_ids_.clear();
        counted_ = 0;
    }
    if (!queued_ids_.insert(record.id).second) takes_a_place = true;
    if (!takes_a_place) ++counted_;
    queued_.push_back(std::move(record));
    const std::uint64_t now = wall_clock_ms();
    const std::uint64_t first = buffered > 0 && waiting_since < first_queued_ms_ ? waiting_since : first_queued_ms_;
    const std::uint64_t age = now > first ? now - first : 0;
    if (buffered + counted_ < core_.batch_size_ && age < core_.flush_interval_ms_) return;
    // Here the upserts would write the buffer, the entries it held before
    // the import with theirs.
    store_queued();
    if (buffered > 0) (void)flush_pending(core_);
}

void RecordReplacer::finish() {
    store_queued();
    trim_borrowed_end();
}

void RecordReplacer::store_queued() {
    if (queued_.empty()) return;
    std::vector<Planned> batch(queued_.size());
    Status status = plan(batch);
    if (status) status = commit_first(batch);
    std::uint64_t stored = 0, refused = 0;
    for (const Planned& p : batch) p.refused ? ++refused : ++stored;
    if (status) {
        stored_ += stored;
        failed_ += refused;
        move_home(batch);
    } else {
        failed_ += batch.size();
    }
    queued_.clear();
}

namespace {

// A slot of the lease for a record of the batch; nothing when the free list
// named one beyond the vector file (nobody can use it, and it is not freed).
Result<std::optional<std::uint64_t>> take_usable_slot(Collection& core, SlotLease& lease) {
    auto slot = lease.take();
    if (!slot) return fail(slot.error());
    if (*slot < core.vector_store_.shared()->slot_count()) return std::optional(*slot);
    lease.forget_last();
    return std::optional<std::uint64_t>{};
}

// Takes every queued entry of id out of the buffer, in queue order, and
// frees their slots; whether there was one.
bool unbuffer(Collection& core, std::string_view id) {
    bool found = false;
    auto pending = core.pending_.exclusive();
    while (auto slot = pending->take_queued(id)) {
        core.free_slot(*slot);
        found = true;
    }
    return found;
}

}  // namespace

// Walks the batch as upserts one after another would: the buffered entry
// leaves the buffer and its slot is freed, then the record takes the slot
// of its stored version, or of the earlier record of the batch it replaces,
// or a new one. Only then do the records that go home borrow their slots, so
// the borrowing leaves the order of the free list as the upserts leave it.
// No flush runs meanwhile, so no buffered entry is being written.
Status RecordReplacer::plan(std::vector<Planned>& batch) {
    auto no_flush = core_.flush_.exclusive();
    auto txn = core_.read_txn();
    if (!txn) return fail(txn.error());
    const std::uint64_t file_slots = core_.vector_store_.shared()->slot_count();
    SlotLease lease(core_);
    std::unordered_map<std::string_view, std::size_t> latest;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Replacement& given = queued_[i];
        Planned& p = batch[i];
        // Upsert takes the oldest buffered entry out; its record replaces any
        // later ones when the buffer is written. Those go now, in queue order.
        const bool unbuffered = unbuffer(core_, given.id);
        auto earlier = latest.find(given.id);
        if (earlier != latest.end() && !unbuffered) {
            // The upsert would find the earlier record buffered, free its slot
            // and take it again.
            Planned& replaced = batch[earlier->second];
            replaced.superseded = true;
            p.home = replaced.home;
            p.record.slot = replaced.record.slot;
        } else {
            // The stored version decides, unless an earlier record of the
            // batch already replaced it.
            const ReadTxn* stored_in = earlier == latest.end() ? &*txn : nullptr;
            if (auto st = place(p, given.id, stored_in, file_slots, lease); !st) return st;
        }
        if (p.refused) continue;
        latest.insert_or_assign(given.id, i);
        make_record(p, given);
    }
    if (auto st = borrow_slots_for_homes(batch, lease); !st) return st;
    lease.hand_over();
    return {};
}

// The record goes home to the slot of the version stored under id in
// `stored_in` (none looked at when null), refused when that slot lies beyond
// the vector file (`file_slots` when the plan began); with no stored version
// that is not a Tombstone, it takes a slot of its own.
Status RecordReplacer::place(Planned& p, std::string_view id, const ReadTxn* stored_in, std::uint64_t file_slots,
                             SlotLease& lease) {
    std::optional<Record> stored;
    if (stored_in) {
        auto found = get_record(*stored_in, id);
        if (!found) return fail(found.error());
        stored = std::move(*found);
    }
    if (stored && stored->state != RecordState::Tombstone) {
        if (stored->slot < file_slots)
            p.home = stored->slot;
        else
            p.refused = true;
        return {};
    }
    auto slot = take_usable_slot(core_, lease);
    if (!slot) return fail(slot.error());
    if (*slot)
        p.record.slot = **slot;
    else
        p.refused = true;
    return {};
}

// The record and its vector as an add makes them.
void RecordReplacer::make_record(Planned& p, const Replacement& given) const {
    p.record.id = given.id;
    p.record.created_at = now_unix_secs();
    p.record.metadata = given.metadata.text;
    if (given.ttl_secs) p.record.expires_at = expiry_time(p.record.created_at, *given.ttl_secs);
    p.record.state = RecordState::Active;
    p.vector = normalize(core_.config.metric, given.vector);
}

// Each record that goes home borrows a slot to be first stored at, in batch
// order; a borrowed slot appended to the vector file is noted for finish().
Status RecordReplacer::borrow_slots_for_homes(std::vector<Planned>& batch, SlotLease& lease) {
    const std::uint64_t room = core_.vector_store_.shared()->slot_count();
    for (Planned& p : batch) {
        if (!p.home || !p.written()) continue;
        std::optional<std::uint64_t> slot;
        while (!slot) {
            auto taken = take_usable_slot(core_, lease);
            if (!taken) return fail(taken.error());
            slot = *taken;
        }
        p.record.slot = *slot;
        if (*slot >= room) borrowed_end_.push_back(*slot);
    }
    return {};
}

// The vectors go to the slots the records are first stored at, and are
// synced before the commit that points the records at them. A record found
// under an identifier is replaced as a flush replaces it; its slot is listed
// free in the same commit, held back for a record that goes home in the
// second commit, given out again (marked deleted and hidden from the graph)
// otherwise.
Status RecordReplacer::commit_first(std::vector<Planned>& batch) {
    std::vector<std::uint64_t> slots;
    std::vector<std::span<const float>> vectors;
    for (const Planned& p : batch) {
        if (!p.written()) continue;
        slots.push_back(p.record.slot);
        vectors.push_back(p.vector);
    }
    if (auto st = core_.write_vectors(slots, vectors); !st) return st;
    if (auto st = core_.sync_vector_file(); !st) return st;
    auto stored = core_.commit([&](WriteTxn& txn, Collection::CommitEffects& effects) -> Status {
        const std::uint64_t file_slots = core_.vector_store_.shared()->slot_count();
        for (Planned& p : batch) {
            p.displaced.reset();
            if (!p.written()) continue;
            auto current = get_record(txn, p.record.id);
            if (!current) return fail(current.error());
            const std::optional<Record>& was = *current;
            effects.records.push_back(
                MirrorChange{p.record.id, was ? std::optional(was->slot) : std::nullopt, &p.record});
            if (was && was->state != RecordState::Tombstone && was->slot < file_slots && was->slot != p.record.slot) {
                p.displaced = was->slot;
                (p.moves() ? effects.kept_back : effects.freed).push_back(was->slot);
            }
            if (auto st = put_record(txn, p.record); !st) return st;
        }
        effects.graph_stale = true;
        return {};
    });
    if (!stored) {
        // Nothing is stored: the slots the batch took are freed, the borrowed
        // ones (taken last) first, so the free list regains its order.
        for (auto p = batch.rbegin(); p != batch.rend(); ++p)
            if (p->home && p->written()) core_.free_slot(p->record.slot);
        for (auto p = batch.rbegin(); p != batch.rend(); ++p)
            if (!p->home && p->written()) core_.free_slot(p->record.slot);
        return fail(stored.error());
    }
    // A home a record goes back to keeps no place in the graph meanwhile.
    if (core_.config.hnsw)
        for (const Planned& p : batch)
            if (p.displaced && p.moves()) mask_deleted_slot(core_, *p.home);
    return {};
}

// Whether `current` is the record the first commit stored for p, with its
// vector in its slot. Anything else (a Tombstone a delete wrote, a record an
// add put there after a delete freed the slot) belongs to another writer, who
// answers for the slot it names.
bool RecordReplacer::is_ours(const Record& current, const Planned& p) {
    if (current != p.record) return false;
    auto vectors = core_.vector_store_.shared();
    auto stored = vectors->read_slot(current.slot);
    return stored && std::ranges::equal(*stored, p.vector, [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    });
}

// The records that replaced a stored record in place go back to its slot:
// their vectors are written there and synced, then one commit points them at
// it (a record some other writer changed since the first commit stays as it
// is), takes those slots off the free list and lists the borrowed ones again,
// in the reverse of the order they were taken. A failure leaves the records
// where the first commit put them.
void RecordReplacer::move_home(std::vector<Planned>& batch) {
    std::vector<std::uint64_t> homes;
    std::vector<std::span<const float>> vectors;
    for (const Planned& p : batch) {
        if (!p.moves()) continue;
        homes.push_back(*p.home);
        vectors.push_back(p.vector);
    }
    if (homes.empty()) return;
    // Not Collection::write_vectors: a read transaction older than the first
    // commit may still name these slots, and its reader must not see them
    // change while it reads.
    Status written = core_.write_named_slots(homes, vectors);
    if (written) written = core_.sync_vector_file();
    std::vector<Record> moved;
    std::vector<std::uint64_t> returned;
    Status stored = written;
    if (written) {
        auto committed = core_.commit([&](WriteTxn& txn, Collection::CommitEffects& effects) -> Status {
            moved.clear();
            returned.clear();
            moved.reserve(homes.size());
            for (auto p = batch.rbegin(); p != batch.rend(); ++p) {
                if (!p->moves()) continue;
                auto current = get_record(txn, p->record.id);
                if (!current) return fail(current.error());
                if (!*current || !is_ours(**current, *p)) continue;
                Record& home = moved.emplace_back(p->record);
                home.slot = *p->home;
                effects.freed.push_back(p->record.slot);
                returned.push_back(home.slot);
                if (auto st = put_record(txn, home); !st) return st;
            }
            for (std::size_t i = 0; i < moved.size(); ++i)
                effects.records.push_back(MirrorChange{moved[i].id, effects.freed[i], &moved[i]});
            effects.retaken = returned;
            effects.graph_stale = true;
            return {};
        });
        if (!committed) stored = fail(committed.error());
    }
    if (!stored) returned.clear();
    // A home no record went back to is free from now on.
    std::vector<std::uint64_t> unreturned;
    for (std::uint64_t home : homes)
        if (std::ranges::find(returned, home) == returned.end()) unreturned.push_back(home);
    release_slots(core_, unreturned);
    if (core_.config.hnsw) core_.index_dirty_.exchange(true);
}

// The borrowed slots at the end of the vector file that are free again go
// back to the file: off the free list (a commit), then out of the slot
// count, unless something was appended behind them meanwhile (then they stay
// listed). Best effort: a failure leaves them listed, and a crash between
// the commit and the count leaves them unused at the end of the file.
void RecordReplacer::trim_borrowed_end() {
    if (borrowed_end_.empty()) return;
    std::ranges::sort(borrowed_end_);
    const std::uint64_t count = core_.vector_store_.shared()->slot_count();
    std::vector<std::uint64_t> tail;
    {
        auto list = core_.free_list_.exclusive();
        for (std::uint64_t s = count; s > 0 && std::ranges::binary_search(borrowed_end_, s - 1); --s) {
            if (!list->takeable(s - 1)) break;
            tail.push_back(s - 1);
        }
        list->remove(tail);
    }
    borrowed_end_.clear();
    if (tail.empty()) return;
    auto stored = core_.commit([](WriteTxn&, Collection::CommitEffects&) -> Status { return {}; });
    bool truncated = false;
    if (stored) {
        auto vectors = core_.vector_store_.exclusive();
        if (vectors->slot_count() == count) {
            vectors->truncate_slots(count - tail.size());
            truncated = true;
        }
    }
    if (!truncated)
        for (auto s = tail.rbegin(); s != tail.rend(); ++s) core_.free_slot(*s);
}

}  // namespace tessello
