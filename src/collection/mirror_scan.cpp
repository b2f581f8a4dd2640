#include "collection/mirror_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include <tbb/task_group.h>

#include "base/worker_pool.h"
#include "collection/mirror_scoring.h"
#include "collection/mirror_top_k.h"

namespace tessello {

namespace {

// A pass of several queries runs on one thread below this many floats of
// scoring (8 MiB of vectors for one query): handing chunks to the pool
// costs more than it saves.
constexpr std::uint64_t kPoolMinFloats = std::uint64_t{1} << 21;
// Floats of scoring in one chunk of such a pass (4 MiB of vectors for one
// query, 512 KiB for eight): large enough that taking the next chunk costs
// nothing beside scoring it.
constexpr std::uint64_t kChunkFloats = std::uint64_t{1} << 20;
// A lone query, whose caller has nothing else to do while it waits, takes a
// thread for each 1 MiB of vectors (within the pool's share): a thread's
// share of the pass should take longer than waking it costs, and a search of
// a few thousand vectors gains nothing from more. Its threads take about
// twelve chunks each (of a block at least) rather than one, so that a thread
// that starts late or loses its core for a while holds the pass up by a
// twelfth of its share at most, not by all of it.
constexpr std::uint64_t kLoneThreadFloats = std::uint64_t{1} << 18;
constexpr std::uint64_t kLoneChunksPerThread = 12;
constexpr std::uint64_t kBlock = MirrorScorer::kBlockSlots;
// The pass of a lone search that began within kBackToBack of the last
// pass's end (a client searching again and again) keeps the pool's threads
// awake for kKeepWarm after it, so that the client's next pass finds them at
// work rather than asleep: waking them takes longer than such a gap. A
// search now and then leaves them to sleep, and so does a pass of several
// searches: the callers that came meanwhile start the next one at once, and
// spinning threads would only take cores from the clients.
constexpr std::chrono::milliseconds kBackToBack{1};
constexpr std::chrono::microseconds kKeepWarm{200};

// Passes scanning a mirror right now, in this process: the pool is shared,
// so each takes its share of the pool's threads.
std::atomic<std::uint64_t> passes_running{0};

struct PassRunning {
    std::uint64_t others = passes_running.fetch_add(1);
    ~PassRunning() { passes_running.fetch_sub(1); }
};

// When the last pass in the process ended, in steady_clock ticks.
std::atomic<std::chrono::steady_clock::rep> last_pass_end{0};

bool follows_last_pass() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ended = std::chrono::steady_clock::duration(last_pass_end.load(std::memory_order_relaxed));
    return now - ended < kBackToBack;
}

void note_pass_end(bool keep_warm) {
    if (keep_warm) WorkerPool::global().keep_warm(kKeepWarm);
    last_pass_end.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// How a pass over `slots` slots is cut: slots per chunk, and the threads
// that take chunks, the calling thread among them.
struct PassPlan {
    std::uint64_t chunk;
    std::uint64_t threads;
};

PassPlan plan_pass(std::uint64_t slots, std::size_t dims, std::size_t queries, std::uint64_t share) {
    const std::uint64_t floats = slots * dims;
    if (queries == 1) {
        const std::uint64_t threads = std::clamp<std::uint64_t>(floats / kLoneThreadFloats, 1, share);
        if (threads == 1) return {slots, 1};
        const std::uint64_t chunk = slots / (threads * kLoneChunksPerThread) / kBlock * kBlock;
        return {std::max(kBlock, chunk), threads};
    }
    if (floats * queries < kPoolMinFloats) return {slots, 1};
    const std::uint64_t per_slot = std::max<std::uint64_t>(1, dims * queries);
    const std::uint64_t chunk = std::max(kBlock, kChunkFloats / per_slot / kBlock * kBlock);
    return {chunk, std::clamp<std::uint64_t>((slots + chunk - 1) / chunk, 1, share)};
}

// Scores slots [0, n) on the calling thread and plan.threads - 1 threads of
// the pool, and returns once all of them are done. The threads take chunks
// in turn until none is left, so one that starts late (a pool thread still
// waking, or waiting for a core on a busy machine) takes fewer rather than
// holding the rest up. Each keeps collectors of its own: parts[t * queries
// + j] for query j.
std::vector<MirrorTopK> score_chunks(const MirrorScorer& scorer, const MirrorRanking& rank,
                                     std::span<MirrorQuery* const> queries, std::uint64_t n, PassPlan plan) {
    std::vector<MirrorTopK> parts;
    parts.reserve(plan.threads * queries.size());
    for (std::uint64_t t = 0; t < plan.threads; ++t)
        for (const MirrorQuery* q : queries) parts.emplace_back(rank, q->k);
    std::atomic<std::uint64_t> next_chunk{0};
    std::atomic<std::uint64_t> joined{0};
    auto take_chunks = [&] {
        const std::uint64_t me = joined.fetch_add(1);
        const std::span<MirrorTopK> best = std::span<MirrorTopK>(parts).subspan(me * queries.size(), queries.size());
        for (;;) {
            const std::uint64_t from = next_chunk.fetch_add(1) * plan.chunk;
            if (from >= n) return;
            scorer.score_slots(from, std::min(n, from + plan.chunk), best);
        }
    };
    if (plan.threads == 1) {
        take_chunks();
        return parts;
    }
    WorkerPool& pool = WorkerPool::global();
    tbb::task_group group;
    for (std::uint64_t t = 1; t < plan.threads; ++t) pool.enqueue(group, take_chunks);
    take_chunks();
    pool.wait(group);
    return parts;
}

std::vector<SearchHit> hits_of(const std::vector<ScoredIndex>& best, const MirrorRanking& rank,
                               const RecordMirror& mirror) {
    std::vector<SearchHit> hits;
    hits.reserve(best.size());
    for (const ScoredIndex& x : best) {
        const RecordMirror::Entry& e = rank.entry(x.index);
        hits.push_back(SearchHit{std::string(mirror.id_of(e)), metadata_value(mirror.metadata_of(e)), x.score});
    }
    return hits;
}

}  // namespace

void scan_mirror(const RecordMirror& mirror, Metric metric, const VectorStore& store, std::uint64_t now,
                 std::span<MirrorQuery* const> queries) {
    if (queries.empty()) return;
    const PassRunning running;
    const bool back_to_back = follows_last_pass();
    const std::uint64_t share = std::max<std::uint64_t>(1, WorkerPool::global().threads() / (running.others + 1));
    const std::uint64_t n = std::min<std::uint64_t>(mirror.slots().size(), store.slot_count());
    const PassPlan plan = plan_pass(n, queries[0]->query.size(), queries.size(), share);
    const MirrorScorer scorer(mirror, store, metric, now, queries);
    const MirrorRanking rank(mirror, higher_is_better(metric));
    // Whichever thread scored a slot, the merge ends with the same hits: the
    // ranking is a total order.
    std::vector<MirrorTopK> parts = score_chunks(scorer, rank, queries, n, plan);
    note_pass_end(back_to_back && queries.size() == 1 && plan.threads > 1);
    for (std::size_t j = 0; j < queries.size(); ++j) {
        scorer.score_overflow(j, parts[j]);
        std::vector<ScoredIndex> best = std::move(parts[j]).take_pairs();
        for (std::size_t at = j + queries.size(); at < parts.size(); at += queries.size())
            best.insert(best.end(), parts[at].pairs().begin(), parts[at].pairs().end());
        keep_best(best, rank, queries[j]->k);
        queries[j]->outcome = Result<std::vector<SearchHit>>(hits_of(best, rank, mirror));
    }
}

}  // namespace tessello
