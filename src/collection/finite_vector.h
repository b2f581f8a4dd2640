#pragma once
// The check every vector a caller gives passes before anything is queued,
// stored or searched: each component must be a finite float32. A NaN or an
// infinity (a float64 beyond float32's range becomes one in the conversion)
// would not survive being stored: a NaN first component is the deleted mark
// of a slot, cosine normalisation turns an infinity into NaNs, and the
// export writes either as null. Pure functions of their arguments.
#include <cstddef>
#include <optional>
#include <span>

#include "base/row_block.h"
#include "base/store_error.h"

namespace tessello {

// The position of the first component that is a NaN or an infinity.
std::optional<std::size_t> first_non_finite(std::span<const float> vector);

// StoreError::InvalidInput naming the first such component, counted from 0.
Status validate_finite_vector(std::span<const float> vector);
// The same for the rows of a batch, naming the first such row as well.
Status validate_finite_rows(const RowBlock& rows);

}  // namespace tessello
