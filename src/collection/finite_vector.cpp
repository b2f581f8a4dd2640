#include "collection/finite_vector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

namespace tessello {

namespace {

constexpr std::uint32_t kExponent = 0x7F800000;

// How a refused component reads in the message.
const char* describe(float x) {
    if (std::isnan(x)) return "NaN";
    return x > 0 ? "inf" : "-inf";
}

StoreError refusal(std::span<const float> vector, std::size_t component, std::optional<std::size_t> row) {
    std::string text = "Vector component " + std::to_string(component);
    if (row) text += " of row " + std::to_string(*row);
    text += " is not a finite 32-bit float (";
    text += describe(vector[component]);
    text += ')';
    return StoreError::text(StoreError::InvalidInput, std::move(text));
}

Status check(std::span<const float> vector, std::optional<std::size_t> row) {
    if (auto at = first_non_finite(vector)) return fail(refusal(vector, *at, row));
    return {};
}

}  // namespace

std::optional<std::size_t> first_non_finite(std::span<const float> vector) {
    // Blocks of a fixed length are read with integer operations and no
    // branch, which the compiler turns into wide instructions (a fixed count
    // is what it needs for that at -O2): a component whose exponent bits are
    // all set carries into the top bit. The first block that has one, or the
    // tail shorter than a block, is then looked at component by component.
    // A batch's rows are checked at about the speed of copying them.
    constexpr std::size_t kBlock = 32;
    const float* v = vector.data();
    std::size_t start = 0;
    for (; start + kBlock <= vector.size(); start += kBlock) {
        std::uint32_t carried = 0;
        for (std::size_t i = 0; i < kBlock; ++i)
            carried |= (std::bit_cast<std::uint32_t>(v[start + i]) & kExponent) + (1u << 23);
        if (carried & 0x80000000u) break;
    }
    for (std::size_t i = start; i < vector.size(); ++i)
        if (!std::isfinite(v[i])) return i;
    return std::nullopt;
}

Status validate_finite_vector(std::span<const float> vector) { return check(vector, std::nullopt); }

Status validate_finite_rows(const RowBlock& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (auto st = check(rows[i], i); !st) return st;
    return {};
}

}  // namespace tessello
