#pragma once
// compact_collection: removes every stored record that has expired or is a
// Tombstone, marks the slots of removed records deleted and frees them. The
// records go a chunk of the walk's list per write transaction, in key order,
// each commit storing the free list with the chunk's slots in it: a failure
// or a crash leaves the chunks before it removed and the rest as they were,
// and the error is returned. The write-behind buffer, the vector file's
// length and the graph index are left alone.
// Compactions may run at once: each record removed counts in the statistics
// of the one that removed it.
//
// A slot is freed only when nothing else may hold it: a Tombstone's slot
// was freed when it became one (another record may hold it by now), a
// slot beyond the file is never listed, and a slot freed here is handed out
// only once the transaction that removes its record has committed.
#include <cstdint>

#include "collection/collection.h"

namespace tessello {

struct CompactStats {
    std::uint64_t expired_removed = 0;
    std::uint64_t tombstones_removed = 0;
    std::uint64_t bytes_freed = 0;
    std::uint64_t duration_ms = 0;
};

Result<CompactStats> compact_collection(Collection& core);

}  // namespace tessello
