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
        // the commit that freed the slots, so its records do not name them.
        auto readers = core.release_.exclusive();
        if (readers->count > 0) {
            readers->waiting.insert(readers->waiting.end(), slots.begin(), slots.end());
            // Nobody writes a held slot, so its mark is what it will be.
            auto store = core.vector_store_.shared();
            return mark_unmarked(*store, slots, [](const VectorStore&, std::uint64_t) { return Status{}; });
        }
    }
    return mark_and_hand_out(core, slots);
}

SnapshotRead::SnapshotRead(Collection& core) : core_(core) { ++core_.release_.exclusive()->count; }

SnapshotRead::~SnapshotRead() {
    std::vector<std::uint64_t> waited;
    {
        auto readers = core_.release_.exclusive();
        if (--readers->count > 0) return;
        waited.swap(readers->waiting);
    }
    core_.snapshots_ended_.notify_all();
    if (!waited.empty()) (void)mark_and_hand_out(core_, waited);
}

}  // namespace tessello
