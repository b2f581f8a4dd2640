#include "collection/slot_release.h"

#include "collection/index_maintenance.h"

namespace tessello {

namespace {

// Marks each slot of `slots` that is in the file and not marked yet by
// mark(store, slot); how many those were. A mark that fails (the room of a
// file an old version left sparse could not be reserved) is left: no stored
// record names the slot any more.
template <class Store, class Mark>
std::uint64_t mark_unmarked(Store& store, std::span<const std::uint64_t> slots, Mark mark) {
    std::uint64_t unmarked = 0;
    for (std::uint64_t slot : slots) {
        if (slot >= store.slot_count() || store.deleted_mark_at(slot)) continue;
        (void)mark(store, slot);
        ++unmarked;
    }
    return unmarked;
}

// How many of the slots in the file do not carry the mark.
std::uint64_t count_unmarked(const VectorStore& store, std::span<const std::uint64_t> slots) {
    return mark_unmarked(store, slots, [](const VectorStore&, std::uint64_t) { return Status{}; });
}

// The marks, then the releases: from here on adds may take the slots.
std::uint64_t mark_and_hand_out(Collection& core, std::span<const std::uint64_t> slots) {
    const std::uint64_t marked = core.write_unread_slots(
        [&](const VectorStore& store) {
            return mark_unmarked(store, slots, [](const VectorStore& s, std::uint64_t slot) {
                return s.mark_reserved_deleted(slot);
            });
        },
        [&](VectorStore& store) {
            return mark_unmarked(store, slots, [](VectorStore& s, std::uint64_t slot) { return s.mark_deleted(slot); });
        });
    auto list = core.free_list_.exclusive();
    for (std::uint64_t slot : slots) list->release(slot);
    return marked;
}

}  // namespace

std::uint64_t release_slots(Collection& core, std::span<const std::uint64_t> slots) {
    if (slots.empty()) return 0;
    // Hidden from the graph first: index_lock comes before release_lock.
    if (core.config.hnsw)
        for (std::uint64_t slot : slots) mask_deleted_slot(core, slot);
    {
        // A reader that begins after this look begins its transaction after
        // the commit that freed the slots, so its records do not name them;
        // those begun before may.
        auto readers = core.release_.exclusive();
        if (!readers->reading.empty()) {
            for (std::uint64_t slot : slots) readers->waiting.push_back({slot, readers->begun});
            // Nobody writes a held-back slot, so its mark is what it will be.
            return count_unmarked(*core.vector_store_.shared(), slots);
        }
    }
    return mark_and_hand_out(core, slots);
}

SnapshotRead::SnapshotRead(Collection& core) : core_(core) {
    auto readers = core_.release_.exclusive();
    number_ = ++readers->begun;
    readers->reading.insert(number_);
}

SnapshotRead::~SnapshotRead() {
    // The slots whose readers have all ended: a prefix of those waiting, as
    // they wait in the order freed.
    std::vector<std::uint64_t> ready;
    {
        auto readers = core_.release_.exclusive();
        readers->reading.erase(number_);
        while (!readers->waiting.empty() && !readers->read_up_to(readers->waiting.front().readers_before)) {
            ready.push_back(readers->waiting.front().slot);
            readers->waiting.pop_front();
        }
    }
    core_.snapshots_ended_.notify_all();
    if (!ready.empty()) (void)mark_and_hand_out(core_, ready);
}

}  // namespace tessello
