#pragma once
// export_collection: writes a collection's live stored records (after a
// flush of the buffer) to a newline-delimited JSON file: a header line
// {"version":1,"collection","dimensions","metric","record_count","exported_at"}
// then one line per record {"id","vector","metadata","created_at"[,"ttl"]},
// in identifier order, each compact and ended by a line feed. Returns the
// number of record lines.
//
// The records are those of one snapshot, each with the vector it had then,
// whatever is written meanwhile: the export copies them (not their vectors)
// out of one read transaction, ends it, and then reads their vectors a chunk
// at a time (Collection::read_stored), so searches and writes go on beside
// it. While it writes, it holds that copy: about as much memory as the
// identifiers and metadata of the live records take. The file is durable when it returns: written
// beside an earlier file at the path and renamed over it, or in place where
// the path is no plain file of this user (base/file_replacement.h), so a
// failed or interrupted export never damages an earlier regular file.
#include <cstdint>
#include <string_view>

#include "collection/collection.h"

namespace tessello {

Result<std::uint64_t> export_collection(Collection& core, std::string_view path);

}  // namespace tessello
