#include "collection/mirror_search.h"

#include "base/clock.h"
#include "collection/mirror_scan.h"
#include "collection/record_mirror.h"

namespace tessello {

namespace {

// One pass for the searches of batch: the mirror serves each, with the
// parsed metadata when it filters, unless it must be walked again first.
void run_pass(Collection& core, std::span<MirrorQuery* const> batch) {
    auto mirror = core.mirror_.shared();
    if (!core.mirror_follows_store(*mirror)) return;
    auto buffer = std::make_shared<const WriteBehind>(*core.pending_.exclusive());
    std::vector<MirrorQuery*> served;
    for (MirrorQuery* q : batch) {
        if (q->filter && !mirror->has_parsed_metadata() && !mirror->error()) continue;
        q->buffer = buffer;
        q->commit = mirror->last_commit();
        if (mirror->error())
            q->outcome = Result<std::vector<SearchHit>>(fail(*mirror->error()));
        else
            served.push_back(q);
    }
    if (served.empty()) return;
    auto vectors = core.vector_store_.shared();
    scan_mirror(*mirror, core.config.metric, *vectors, now_unix_secs(), served);
}

// Walks the table into the mirror when it must be, and parses the
// metadata when a filter needs it.
Status make_ready(Collection& core, bool needs_parsed_metadata) {
    if (!core.mirror_follows_store(*core.mirror_.shared())) {
        auto one_commit = core.commit_.exclusive();
        auto txn = core.read_txn();
        if (!txn) return fail(txn.error());
        const std::uint64_t slots = core.vector_store_.shared()->slot_count();
        auto mirror = core.mirror_.exclusive();
        if (txn->snapshot_id() != mirror->last_commit()) mirror->start_at(txn->snapshot_id());
        if (!mirror->trusted())
            if (auto st = mirror->rebuild(*txn, slots); !st) return st;
    }
    if (needs_parsed_metadata) {
        auto mirror = core.mirror_.exclusive();
        if (!mirror->has_parsed_metadata() && !mirror->error()) mirror->parse_metadata();
    }
    return {};
}
}  // namespace

Result<MirroredHits> mirrored_search(Collection& core, std::span<const float> query, std::uint64_t k,
                                     const std::vector<FilterCondition>* filter) {
    // An empty filter lets every record pass: its metadata need not be read.
    const std::vector<FilterCondition>* conditions = filter && !filter->empty() ? filter : nullptr;
    for (;;) {
        MirrorQuery mine{query, k, conditions, std::nullopt, nullptr, 0};
        core.mirror_passes_.serve(mine, [&core](std::span<MirrorQuery* const> batch) {
            run_pass(core, batch);
        });
        if (mine.outcome) {
            if (!*mine.outcome) return fail(mine.outcome->error());
            return MirroredHits{std::move(**mine.outcome), std::move(mine.buffer), mine.commit};
        }
        if (auto st = make_ready(core, conditions != nullptr); !st)
            return fail(st.error());
    }
}

MirrorFootprint mirror_footprint(Collection& core) { return core.mirror_.shared()->footprint(); }

}  // namespace tessello
