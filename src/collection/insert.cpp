#include "collection/insert.h"

#include <limits>

#include "base/clock.h"
#include "collection/finite_vector.h"
#include "collection/flush.h"
#include "collection/record_id.h"
#include "collection/slot_lease.h"
#include "search/distance.h"

namespace tessello {

std::uint64_t expiry_time(std::uint64_t created_at, std::uint64_t ttl_secs) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return ttl_secs > max - created_at ? max : created_at + ttl_secs;
}

Result<std::uint64_t> allocate_slot(Collection& core) {
    if (auto slot = core.free_list_.exclusive()->take_last()) return *slot;
    return core.vector_store_.exclusive()->append_slot();
}

Result<std::string> insert_record(Collection& core, std::span<const float> vector, JsonText metadata,
                                  std::optional<std::string> id, std::optional<std::uint64_t> ttl_secs) {
    if (vector.size() != core.config.dimensions)
        return fail(StoreError::dimension_mismatch(core.config.dimensions, vector.size()));
    if (auto st = validate_finite_vector(vector); !st) return fail(st.error());
    if (id) {
        if (auto st = validate_record_id(*id); !st) return fail(st.error());
    } else {
        auto made = new_uuid_v4();
        if (!made) return fail(made.error());
        id = std::move(*made);
    }
    std::vector<float> prepared = normalize(core.config.metric, vector);

    SlotLease lease(core);
    auto slot = lease.take();
    if (!slot) return fail(slot.error());
    // The vector waits in the buffer with its record and goes into the slot
    // with the flush that stores them: one write for the whole flush, not
    // one per add. Readers of a buffered record read the buffer's copy.
    if (auto st = core.vector_store_.shared()->read_slot(*slot); !st) {
        // Listed free beyond the vector file: a slot nobody can use, so it
        // is not freed.
        lease.forget_last();
        return fail(st.error());
    }

    Record record;
    record.id = *id;
    record.slot = *slot;
    record.created_at = now_unix_secs();
    record.metadata = std::move(metadata.text);
    if (ttl_secs) record.expires_at = expiry_time(record.created_at, *ttl_secs);
    record.state = RecordState::Active;
    const std::uint64_t ticket = core.next_ticket_.fetch_add(1);
    {
        auto pending = core.pending_.exclusive();
        if (pending->queued.empty()) core.first_pending_ms_.exchange(wall_clock_ms());
        pending->queued.push_back(PendingWrite{std::move(record), std::move(prepared), ticket});
    }
    // The buffered record names the slot now; a failed flush decides its fate.
    lease.hand_over();

    if (auto st = flush_if_due(core, ticket); !st) return fail(st.error());
    return std::move(*id);
}

}  // namespace tessello
