#pragma once
// Random bytes from the operating system's source (getrandom), for values
// nobody may guess: record identifiers, names of temporary files. Thread-safe.
#include <cstddef>
#include <cstdint>

#include "base/store_error.h"

namespace tessello {

// Fills the buffer; a failure of the source is an Io error.
Status fill_random(std::uint8_t* out, std::size_t size);

}  // namespace tessello
