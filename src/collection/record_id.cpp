/*
 * Checks a record identifier's length before a write, and forms a random version-4 UUID from 16
 * bytes that fill_random supplies.
 */
#include "collection/record_id.h"

#include <cstdint>

#include "base/random_bytes.h"
#include "collection/uuid_batch.h"

namespace tessello {

Status validate_record_id(std::string_view id) {
    if (id.empty()) return fail(StoreError::InvalidInput, "Record identifier must not be empty");
    // A 512-byte identifier fails here; one of 511 bytes passes.
    if (id.size() > kMaxRecordIdBytes)
        return fail(StoreError::InvalidInput, "Record identifier is " + std::to_string(id.size()) +
                                                  " bytes long; at most 511 bytes are allowed");
    return {};
}

Result<std::string> new_uuid_v4() {
    std::uint8_t b[16];
    // When random bytes cannot be had, that error is returned and no identifier is formed.
    if (auto st = fill_random(b, sizeof b); !st) return fail(st.error());
    return format_uuid_v4(b);
}

}  // namespace tessello
