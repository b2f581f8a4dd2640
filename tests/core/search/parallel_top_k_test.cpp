/*
 * Checks that `parallel_top_k` over a worker pool returns exactly what a single `TopK` collector
 * gives when every scored item is pushed in index order. Scores mix skipped items, NaN and heavy
 * ties, both ranking directions are tried with k of 0, 1, 10 and 333, and one- and eight-thread
 * pools must agree index by index.
 */
#include "search/parallel_top_k.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tessello {
namespace {

// The reference: every pair pushed in item order into one collector.
std::vector<ScoredIndex> sequential(const std::vector<std::optional<float>>& scores, std::uint64_t k, bool higher) {
    TopK top(k, higher, scores.size() + 1);
    // Items with no score are skipped, so they never reach the collector.
    for (std::uint64_t i = 0; i < scores.size(); ++i)
        if (scores[i]) topk_push(top, i, *scores[i]);
    return std::move(top).take_entries();
}

TEST(ParallelTopKTest, EqualsThePushOfEveryPairInOrder) {
    std::mt19937 rng(11);
    WorkerPool one(1), eight(8);
    for (int round = 0; round < 40; ++round) {
        // The item count ranges from 500 to 20499.
        const std::size_t n = 500 + rng() % 20000;
        std::vector<std::optional<float>> scores(n);
        for (auto& s : scores) {
            const unsigned r = rng() % 100;
            if (r < 5)
                s = std::nullopt;  // a skipped item
            else if (r < 7)
                s = NAN;
            else
                s = float(rng() % 17);  // many ties
        }
        const auto per_item = [&](std::uint64_t i) { return scores[i]; };
        for (bool higher : {true, false}) {
            for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{333}}) {
                const auto expected = sequential(scores, k, higher);
                for (WorkerPool* pool : {&one, &eight}) {
                    const auto got = parallel_top_k(*pool, n, per_item, k, higher);
                    ASSERT_EQ(got.size(), expected.size());
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        ASSERT_EQ(got[i].index, expected[i].index) << "round " << round << " k " << k;
                        // NaN never equals itself, so two NaN scores count as a match through
                        // `isnan`.
                        ASSERT_TRUE(got[i].score == expected[i].score ||
                                    (std::isnan(got[i].score) && std::isnan(expected[i].score)));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace tessello
