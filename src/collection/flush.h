#pragma once
// Flushing the write-behind buffer: its entries written to the vector file
// and their records stored in table "records".
//
// The buffer is due to be written when it holds batch_size entries waiting to
// be taken, or when flush_interval_ms have passed on the wall clock since an
// entry was queued into the empty buffer. Only adds look at the rule (right
// after queuing): nothing flushes between calls.
//
// flush_pending writes every buffered entry that no flush has taken yet, one
// flush at a time (a flush waits for the one in progress). Its entries stay in
// the buffer, readable by get, search, len and delete, until its commit has
// made them visible in the table; no reader ever finds one in both places or
// in neither. It writes the entries' vectors into their slots and makes the
// vector file durable (one fsync) before the transaction that stores the
// records commits. A record stored under an identifier that already names a
// record replaces it, and the replaced record's slot is freed as a delete
// frees it. When a flush fails, the records it took go back to the front of
// the queue in their order, except the one whose add set the flush off
// (`trigger`, its entry's ticket): that add reports the error, its record is
// removed from the buffer and its slot freed. When that record was not among
// the taken ones (another flush stored it), the add's record is safe and the
// failure is not the add's to report.
#include <cstdint>
#include <optional>

#include "collection/collection.h"

namespace tessello {

Status flush_pending(Collection& core, std::optional<std::uint64_t> trigger = std::nullopt);

// Flushes when the buffer is due (see above); `trigger` is the ticket of the
// entry the calling add has just queued.
Status flush_if_due(Collection& core, std::uint64_t trigger);

}  // namespace tessello
