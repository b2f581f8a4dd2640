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

}  // namespace

std::uint64_t release_slots(Collection& core, std::span<const std::uint64_t> slots) {
    if (slots.empty()) return 0;
    // Hidden from the graph first: index_lock comes before release_lock.
    if (core.config.hnsw)
        for (std::uint64_t slot : slots) mask_deleted_slot(core, slot);
    auto one_release = core.release_.exclusive();
    const std::uint64_t marked = core.write_unread_slots(
        [&](const VectorStore& store) {
            return mark_unmarked(store, slots, [](const VectorStore& s, std::uint64_t slot) {
                return s.mark_reserved_deleted(slot);
            });
        },
        [&](VectorStore& store) {
            return mark_unmarked(store, slots, [](VectorStore& s, std::uint64_t slot) { return s.mark_deleted(slot); });
        });
    {
        auto list = core.free_list_.exclusive();
        for (std::uint64_t slot : slots) list->release(slot);
    }
    return marked;
}

}  // namespace tessello
