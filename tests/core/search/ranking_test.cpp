#include "search/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/scored_index.h"

namespace tessello {
namespace {

TEST(ScoreOrderTest, NanRanksAfterEveryNumber) {
    EXPECT_TRUE(score_ranks_before(-INFINITY, NAN, true));
    EXPECT_TRUE(score_ranks_before(INFINITY, NAN, false));
    EXPECT_FALSE(score_ranks_before(NAN, NAN, true));
    EXPECT_FALSE(score_ranks_before(NAN, 1.0f, false));
    EXPECT_TRUE(score_ranks_before(2.0f, 1.0f, true));
    EXPECT_TRUE(score_ranks_before(1.0f, 2.0f, false));
}

// Both ways of sorting (insertion up to the limit, the library's stable sort
// beyond it) give the stable best-first order: ties and NaNs keep their
// given order, NaNs last.
TEST(ScoreOrderTest, SortBestFirstIsStableOnEitherSideOfTheInsertionLimit) {
    constexpr std::size_t kLimit = 16;
    std::mt19937 rng(5);
    for (const std::size_t n : {0, 1, 2, 15, 16, 17, 40}) {
        for (const bool higher : {true, false}) {
            std::vector<ScoredIndex> items;
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint32_t r = rng() % 6;  // few values: many ties
                items.push_back({r == 5 ? NAN : r == 4 ? -0.0f : static_cast<float>(r), i});
            }
            std::vector<ScoredIndex> expected = items;
            std::stable_sort(expected.begin(), expected.end(), [higher](const ScoredIndex& a, const ScoredIndex& b) {
                if (std::isnan(a.score)) return false;
                if (std::isnan(b.score)) return true;
                return higher ? a.score > b.score : a.score < b.score;
            });
            sort_best_first(items, higher, kLimit);
            ASSERT_EQ(items.size(), expected.size());
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_EQ(items[i].index, expected[i].index) << "n " << n << " higher " << higher << " at " << i;
        }
    }
}

}  // namespace
}  // namespace tessello
