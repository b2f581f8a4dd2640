#pragma once
// Adding one record through the write-behind buffer.
//
// insert_record takes the record's slot at once (the last freed first, else a
// new one appended to "vectors.bin") and queues the record with its prepared
// vector; the vector is not written into the slot yet, so until the flush the
// slot in the file holds what it held before, and readers of the buffered
// record read the buffer's copy. Then it flushes the buffer when a flush is
// due (collection/flush.h), reporting that flush's failure when its own
// record is the one the failure removes. A vector of another length or not
// finite (collection/finite_vector.h), and an identifier the records table
// cannot hold, are refused before anything is taken.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "collection/collection.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace tessello {

// created_at + ttl, saturating at the largest u64 rather than wrapping.
std::uint64_t expiry_time(std::uint64_t created_at, std::uint64_t ttl_secs);

// A free slot (last freed first), or a new one appended to the vector file.
// Takes the free-list lock, then the vector-store lock, never both.
Result<std::uint64_t> allocate_slot(Collection& core);

// The identifier of the added record.
Result<std::string> insert_record(Collection& core, std::span<const float> vector, JsonText metadata,
                                  std::optional<std::string> id, std::optional<std::uint64_t> ttl_secs);

}  // namespace tessello
