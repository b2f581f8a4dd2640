#include "collection/mirror_scoring.h"

#include <algorithm>

#include "search/filter/matches_filter.h"

namespace tessello {

namespace {

// Candidates scored by one call of the grid kernel, and how many slots ahead
// of them their vectors are asked for.
constexpr std::size_t kGroupSlots = 8;
constexpr std::uint64_t kPrefetchSlots = 16;
constexpr std::uint64_t kCacheLine = 64;

}  // namespace

// The candidates of one block of slots as far as every query shares them
// (occupied, Active, unexpired; then not deleted), and their vectors.
struct MirrorScorer::Block {
    std::uint64_t codes[kBlockSlots];
    const float* vectors[kBlockSlots];
    std::size_t size = 0;
};

// The vectors of a run of slots lie one after the other in the file. They
// are asked for a little ahead of their scoring, so that scoring (several
// queries at once, which would outpace the processor's own guesses) finds
// them in cache rather than waiting on memory.
class MirrorScorer::Prefetch {
public:
    Prefetch(const VectorStore& store, std::uint64_t from, std::uint64_t to)
        : fetched_(bytes(store.slot_view(from).data())),
          last_(bytes(store.slot_view(to - 1).data() + store.dimensions())),
          ahead_(kPrefetchSlots * store.dimensions() * sizeof(float)) {}

    // Asks for everything up to a little beyond `end`, the end of a vector.
    void through(const float* end) {
        const char* const want = std::min(last_, bytes(end) + ahead_);
        for (; fetched_ < want; fetched_ += kCacheLine) __builtin_prefetch(fetched_);
    }

private:
    static const char* bytes(const float* p) { return reinterpret_cast<const char*>(p); }

    const char* fetched_;
    const char* const last_;
    const std::uint64_t ahead_;
};

MirrorScorer::MirrorScorer(const RecordMirror& mirror, const VectorStore& store, Metric metric, std::uint64_t now,
                           std::span<MirrorQuery* const> queries)
    : mirror_(mirror), store_(store), kernels_(distance_kernels(metric)), now_(now), queries_(queries) {
    // A kernel runs over the shorter of its two vectors; cutting each query
    // to the stored length lets the grid kernel, which reads the query's
    // length of each vector, give the same scores.
    grid_length_ = std::min<std::size_t>(queries[0]->query.size(), store.dimensions());
    for (std::size_t j = 0; j < queries.size(); ++j) {
        const std::span<const float> q = queries[j]->query;
        query_prefixes_.push_back(q.first(std::min<std::size_t>(q.size(), store.dimensions())));
        if (queries[j]->filter || query_prefixes_.back().size() != grid_length_) {
            separate_queries_.push_back(j);
        } else {
            grid_queries_.push_back(j);
            grid_rows_.push_back(query_prefixes_.back().data());
        }
    }
}

void MirrorScorer::score_slots(std::uint64_t from, std::uint64_t to, std::span<MirrorTopK> best) const {
    Block block;
    // scores[p * kBlockSlots + i]: grid query p against candidate i.
    std::vector<float> scores(std::max<std::size_t>(1, grid_queries_.size()) * kBlockSlots);
    Prefetch prefetch(store_, from, to);
    for (std::uint64_t begin = from; begin < to; begin += kBlockSlots) {
        gather_live(begin, std::min<std::uint64_t>(to, begin + kBlockSlots), block);
        if (block.size == 0) continue;
        score_grid(block, prefetch, scores.data());
        drop_deleted(block, scores.data());
        for (std::size_t p = 0; p < grid_queries_.size(); ++p)
            best[grid_queries_[p]].offer_run(scores.data() + p * kBlockSlots, block.codes, block.size);
        for (const std::size_t j : separate_queries_) score_separate(j, block, scores.data(), best[j]);
    }
}

void MirrorScorer::gather_live(std::uint64_t begin, std::uint64_t end, Block& block) const {
    const auto& entries = mirror_.slots();
    block.size = 0;
    for (std::uint64_t s = begin; s < end; ++s) {
        if (!entries[s].live_at(now_)) continue;
        block.codes[block.size] = s;
        block.vectors[block.size++] = store_.slot_view(s).data();
    }
}

// Scores the block for the grid queries, a group of candidates at a time,
// asking ahead for the vectors of the groups that follow.
void MirrorScorer::score_grid(const Block& block, Prefetch& prefetch, float* scores) const {
    for (std::size_t g = 0; g < block.size; g += kGroupSlots) {
        const std::size_t count = std::min(kGroupSlots, block.size - g);
        prefetch.through(block.vectors[g + count - 1] + store_.dimensions());
        if (!grid_queries_.empty())
            kernels_.grid(grid_rows_.data(), grid_queries_.size(), grid_length_, block.vectors + g, count, scores + g,
                          kBlockSlots);
    }
}

// A deleted slot is scored along with the others (the kernels have no
// effects) and dropped here with its scores, where its vector is in cache.
void MirrorScorer::drop_deleted(Block& block, float* scores) const {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < block.size; ++i) {
        if (is_deleted_mark(std::span<const float>(block.vectors[i], 1))) continue;
        if (kept != i) {
            block.codes[kept] = block.codes[i];
            block.vectors[kept] = block.vectors[i];
            for (std::size_t p = 0; p < grid_queries_.size(); ++p)
                scores[p * kBlockSlots + kept] = scores[p * kBlockSlots + i];
        }
        ++kept;
    }
    block.size = kept;
}

// Query j scores the candidates of the block its filter lets through, into
// the first row of scores (the grid queries have offered theirs).
void MirrorScorer::score_separate(std::size_t j, const Block& block, float* scores, MirrorTopK& best) const {
    const std::vector<FilterCondition>* filter = queries_[j]->filter;
    std::uint64_t codes[kBlockSlots];
    const float* vectors[kBlockSlots];
    std::size_t n = 0;
    for (std::size_t i = 0; i < block.size; ++i)
        if (!filter || matches_filter(*filter, mirror_.parsed_slot_metadata(block.codes[i]))) {
            codes[n] = block.codes[i];
            vectors[n++] = block.vectors[i];
        }
    const float* q = query_prefixes_[j].data();
    kernels_.grid(&q, 1, query_prefixes_[j].size(), vectors, n, scores, kBlockSlots);
    best.offer_run(scores, codes, n);
}

void MirrorScorer::score_overflow(std::size_t j, MirrorTopK& best) const {
    const auto& overflow = mirror_.overflow();
    const std::vector<FilterCondition>* filter = queries_[j]->filter;
    const std::span<const float> q = query_prefixes_[j];
    for (std::size_t i = 0; i < overflow.size(); ++i) {
        const std::uint64_t slot = overflow[i].slot;
        if (!overflow[i].entry.live_at(now_) || slot >= store_.slot_count()) continue;
        if (filter && !matches_filter(*filter, mirror_.parsed_overflow_metadata(i))) continue;
        const std::span<const float> v = store_.slot_view(slot);
        if (!is_deleted_mark(v)) best.offer(kernels_.one(q, v.first(q.size())), kOverflowCode | i);
    }
}

}  // namespace tessello
