/*
 * Tests first_non_finite, which returns the index of the first NaN or infinity in a vector, or
 * none. It also tests the two validators that turn such a component into an InvalidInput error
 * naming its index, its row and its value. Both sets of cases are table-driven or direct checks of
 * the error text.
 */
#include "collection/finite_vector.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tessello {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

// Builds n components of 0.25 and overwrites the listed positions, so a long vector can hold a bad
// value anywhere. A later pair at the same index replaces an earlier one.
std::vector<float> with(std::size_t n, std::vector<std::pair<std::size_t, float>> set) {
    std::vector<float> v(n, 0.25f);
    for (auto [i, x] : set) v[i] = x;
    return v;
}

// The largest finite floats and the bit patterns just beside the exponent of
// NaN and infinity are finite; every NaN (either sign, quiet or signalling,
// any payload) and both infinities are not, wherever they stand, across the
// blocks the check works in.
TEST(FiniteVectorTest, FirstNonFinite) {
    const float signalling = std::bit_cast<float>(std::uint32_t{0x7F800001});
    const float negative_nan = std::bit_cast<float>(std::uint32_t{0xFFC00000});
    const float largest_payload = std::bit_cast<float>(std::uint32_t{0x7FFFFFFF});
    struct Case {
        const char* name;
        std::vector<float> v;
        std::optional<std::size_t> first;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"finite extremes", {kMax, -kMax, kTiny, -kTiny, 0.0f, -0.0f, std::bit_cast<float>(0x7F7FFFFFu)}, std::nullopt},
        {"long finite", with(1000, {{999, -kMax}}), std::nullopt},
        {"nan first", {kNaN, 1}, 0},
        {"inf later", {1, 2, kInf}, 2},
        {"-inf", {1, -kInf}, 1},
        {"signalling nan", {1, signalling}, 1},
        {"negative nan", {negative_nan}, 0},
        {"largest payload", {0, largest_payload}, 1},
        {"end of a block", with(600, {{255, kInf}}), 255},
        {"start of a block", with(600, {{256, kNaN}}), 256},
        {"last of a short tail", with(600, {{599, -kInf}}), 599},
        {"first of several", with(600, {{300, kNaN}, {257, kInf}, {5, -kInf}}), 5},
        {"first in a later block", with(600, {{511, kNaN}, {300, kInf}}), 300},
    };
    // The lowest index wins whatever order the bad values were set in, as the case that sets 300,
    // 257 and 5 expects 5. The name is streamed so a failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(first_non_finite(c.v), c.first) << c.name;
}

TEST(FiniteVectorTest, RefusalNamesTheComponentAndTheRow) {
    // The largest finite float at the last position passes, so the check does not treat extremes
    // as non-finite.
    EXPECT_TRUE(validate_finite_vector(with(8, {{7, kMax}})));
    // NaN sits at 3 and infinity at 6; the error names 3, the first one, and prints the value as
    // NaN.
    auto nan = validate_finite_vector(with(8, {{3, kNaN}, {6, kInf}}));
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().kind(), StoreError::InvalidInput);
    EXPECT_EQ(nan.error().message(), "Invalid input: Vector component 3 is not a finite 32-bit float (NaN)");
    EXPECT_EQ(validate_finite_vector(std::vector<float>{-kInf}).error().message(),
              "Invalid input: Vector component 0 is not a finite 32-bit float (-inf)");

    EXPECT_TRUE(validate_finite_rows(RowBlock{}));
    // An empty row between finite rows passes, so rows are not required to share a length here.
    EXPECT_TRUE(validate_finite_rows(RowBlock{{1, 2}, {}, {kMax, 0}}));
    // Row 2 holds inf at component 1 and row 3 holds a NaN at 0. The earlier row is reported, with
    // its component index counted inside that row.
    auto rows = validate_finite_rows(RowBlock{{1, 2}, {3, 4}, {5, kInf}, {kNaN, 0}});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), "Invalid input: Vector component 1 of row 2 is not a finite 32-bit float (inf)");
}

}  // namespace
}  // namespace tessello
