#pragma once
// Record identifiers: the check every write path makes before it changes
// anything, and the random identifier of a record added without one.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/store_error.h"

namespace tessello {

// The longest identifier the key-value store can hold as a key.
inline constexpr std::size_t kMaxRecordIdBytes = 511;

// Refuses identifiers the records table cannot hold (empty, or over 511 bytes).
Status validate_record_id(std::string_view id);

// A random version-4 UUID, 36 lowercase characters in groups 8-4-4-4-12.
Result<std::string> new_uuid_v4();

}  // namespace tessello
