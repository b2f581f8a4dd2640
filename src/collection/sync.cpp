#include "collection/sync.h"

#include "collection/flush.h"
#include "collection/index_maintenance.h"
#include "base/clock.h"
#include "storage/records_table.h"

namespace tessello {

Status sync_collection(Collection& core) {
    if (auto st = flush_pending(core); !st) return st;
    if (auto st = core.sync_vector_file(); !st) return st;
    // A configuration with HNSW parameters brings its graph up to date and
    // saves it; collections without them are done.
    if (!core.config.hnsw) return {};
    if (auto st = ensure_index(core); !st) return st;
    return save_index_of(core);
}

Result<std::uint64_t> collection_len(Collection& core) {
    // The mirror and the buffer as one commit left them, so a record a flush
    // is writing counts once: buffered before its commit, stored after it.
    {
        auto mirror = core.mirror_.shared();
        if (core.mirror_follows_store(*mirror)) {
            if (mirror->error()) return fail(*mirror->error());
            return mirror->live_count(now_unix_secs()) + core.pending_.exclusive()->size();
        }
    }
    auto view = core.view();
    if (!view) return fail(view.error());
    auto live = count_live_records(view->txn);
    if (!live) return fail(live.error());
    return *live + view->buffer.size();
}

}  // namespace tessello
