#include "collection/mirror_top_k.h"

#include <algorithm>

#include "search/ranking.h"

namespace tessello {

bool MirrorRanking::operator()(const ScoredIndex& a, const ScoredIndex& b) const {
    if (score_ranks_before(a.score, b.score, higher_)) return true;
    if (score_ranks_before(b.score, a.score, higher_)) return false;
    return mirror_.id_of(entry(a.index)) < mirror_.id_of(entry(b.index));
}

void MirrorTopK::offer(float score, std::uint64_t code) {
    if (full_ && score_ranks_before(worst_, score, rank_->higher_is_better())) return;
    const ScoredIndex x{score, code};
    if (pairs_.size() < k_) {
        pairs_.push_back(x);
        std::push_heap(pairs_.begin(), pairs_.end(), *rank_);
        full_ = pairs_.size() == k_;
    } else if ((*rank_)(x, pairs_.front())) {
        std::pop_heap(pairs_.begin(), pairs_.end(), *rank_);
        pairs_.back() = x;
        std::push_heap(pairs_.begin(), pairs_.end(), *rank_);
    } else {
        return;
    }
    if (full_) worst_ = pairs_.front().score;
}

void MirrorTopK::offer_run(const float* scores, const std::uint64_t* codes, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && !full_; ++i) offer(scores[i], codes[i]);
    if (i == n || worst_ != worst_) {
        for (; i < n; ++i) offer(scores[i], codes[i]);
        return;
    }
    // Each score of the run that ranks below the worst kept now also ranks
    // below the worst kept later, which only gets better. Ordered
    // comparisons: a NaN score can never enter once full, as
    // score_ranks_before(worst_, NaN) holds for every number worst_.
    bool any = false;
    const float w = worst_;
    if (rank_->higher_is_better())
        for (std::size_t j = i; j < n; ++j) any |= scores[j] >= w;
    else
        for (std::size_t j = i; j < n; ++j) any |= scores[j] <= w;
    if (!any) return;
    for (; i < n; ++i) offer(scores[i], codes[i]);
}

void keep_best(std::vector<ScoredIndex>& pairs, const MirrorRanking& rank, std::uint64_t k) {
    std::sort(pairs.begin(), pairs.end(), rank);
    if (pairs.size() > k) pairs.resize(k);
}

}  // namespace tessello
