#include "collection/slot_release.h"

#include "collection/index_maintenance.h"

namespace tessello {

std::uint64_t release_slots(Collection& core, std::span<const std::uint64_t> slots) {
    if (slots.empty()) return 0;
    std::uint64_t marked = 0;
    {
        auto vectors = core.vector_store_.exclusive();
        for (std::uint64_t slot : slots) {
            if (slot < vectors->slot_count() && !is_deleted_mark(vectors->slot_view(slot))) {
                (void)vectors->mark_deleted(slot);
                ++marked;
            }
        }
    }
    if (core.config.hnsw)
        for (std::uint64_t slot : slots) mask_deleted_slot(core, slot);
    {
        auto list = core.free_list_.exclusive();
        for (std::uint64_t slot : slots) list->release(slot);
    }
    return marked;
}

}  // namespace tessello
