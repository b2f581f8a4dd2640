#pragma once
// Replacing and removing records by identifier.
//
// Both look at the write-behind buffer first: the oldest buffered entry of
// the identifier leaves the buffer and its slot is freed. When that entry is
// one a flush is writing, they wait for the flush to end and look again: by
// then it is stored, or queued again if the flush failed.
// A stored record is removed in two write transactions: the first frees its
// slot and rewrites the record as a Tombstone, the second removes the
// Tombstone; the slot is marked deleted once the first has committed. One
// removal at a time (delete_lock): from the look at the stored record through
// the second transaction, no other delete, upsert or compaction step can find
// that Tombstone, and the second transaction removes only it, never a record
// stored under the identifier in between.
//
// A slot is never handed to two records: the record is read again inside
// the transaction that turns it into a Tombstone, the free list never holds
// a slot twice, a freed slot is handed out only after that commit, and a
// record that is already a Tombstone freed its slot before, so its slot,
// which may belong to a new record by now, is left alone.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collection/collection.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace tessello {

// Replaces whatever the collection holds under id by a new buffered record.
// A vector insert_record would refuse, or an identifier the records table
// cannot hold, is refused before anything is removed.
Status upsert_record(Collection& core, std::string_view id, std::span<const float> vector, JsonText metadata,
                     std::optional<std::uint64_t> ttl_secs);

// Whether a buffered entry or a stored record of id was removed.
Result<bool> delete_record(Collection& core, std::string_view id);

}  // namespace tessello
