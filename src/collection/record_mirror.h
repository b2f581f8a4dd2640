#pragma once
// RecordMirror: a collection core's in-memory copy of table "records", so that
// an exact search scores the stored vectors without decoding every record.
//
// It reflects one committed state of the table, named by its snapshot id (the
// id a read transaction of that state reports). It is built by one walk of a
// read transaction; the commit step of the core hands it what each commit
// wrote (note), tagged with the commit's id, and a commit it cannot follow (a
// gap in the ids, an identifier it does not hold where the writer says it
// was) leaves it untrusted until the next walk. It also keeps the id of the
// last commit it was told of, followed or not, which the core compares with
// the store's own to find a commit nobody reported: that one, too, costs a
// walk, never a wrong result. A walk that meets a value that does not decode
// keeps that error, and every search it serves fails with it until a later
// walk no longer meets it.
//
// Records are kept by slot: position s of the slot array holds the record
// whose vector is slot s (the position is occupied), so a scan in slot order
// streams the vector file. A record whose position is occupied already (or
// lies far beyond the file) is kept in the overflow, a short list beside the
// array. Per record the fixed part is 24 bytes (32 in the overflow): where its
// identifier and metadata text lie in one arena of texts, their lengths, its
// expiry and its state. The parsed metadata (JSON values, for filters) is
// made once, when a filtered search first asks for it, and kept up to date
// from then on.
//
// Not thread-safe on its own: the core keeps it under mirror_lock
// (collection/core_lock.h); searches read it shared, the commit step and
// walks change it exclusively.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/store_error.h"
#include "json/json_value.h"
#include "storage/kv_store.h"
#include "storage/record.h"

namespace tessello {

class Collection;

// One record as a commit left it: `before` is the slot of the record stored
// under `id` before the commit (none when there was none), `after` the record
// stored now (null when it was removed).
struct MirrorChange {
    std::string_view id;
    std::optional<std::uint64_t> before;
    const Record* after = nullptr;
};

// What the mirror of a core holds, for the benchmark's account of memory.
struct MirrorFootprint {
    std::uint64_t records, slots, fixed_bytes, text_bytes, parsed_metadata_bytes;
};
MirrorFootprint mirror_footprint(Collection& core);

class RecordMirror {
public:
    // A record as the mirror keeps it. A position of the slot array that
    // holds no record has an entry that is not occupied.
    struct Entry {
        std::uint64_t text = 0;  // arena offset of the identifier, the metadata right behind it
        std::uint64_t expires_at = 0;
        std::uint32_t meta_len = 0;
        std::uint16_t id_len = 0;  // keys of the table are at most 511 bytes
        RecordState state = RecordState::Active;
        std::uint8_t flags = 0;  // kOccupied | kExpires

        static constexpr std::uint8_t kOccupied = 1;
        static constexpr std::uint8_t kExpires = 2;
        bool occupied() const { return flags & kOccupied; }
        std::optional<std::uint64_t> expiry() const {
            return flags & kExpires ? std::optional<std::uint64_t>(expires_at) : std::nullopt;
        }
        // Occupied, and live as is_record_live decides it, at the Unix second now.
        bool live_at(std::uint64_t now) const {
            return occupied() && state == RecordState::Active && !is_expired_at(expiry(), now);
        }
    };
    // A record kept in the overflow, with the slot it names.
    struct OverflowEntry {
        std::uint64_t slot;
        Entry entry;
    };

    // Whether it reflects the state of the last commit it was told of.
    bool trusted() const { return trusted_; }
    // Whether it reflects the state that transactions of `snapshot` see.
    bool serves(std::uint64_t snapshot) const { return trusted_ && snapshot_ == snapshot; }
    // The id of the last commit it was told of (by note, rebuild or
    // start_at), whether or not it could follow it.
    std::uint64_t last_commit() const { return last_commit_; }
    // The store was found at commit `snapshot` with no note on the way (it
    // was opened, or written behind the mirror's back): untrusted until the
    // next walk.
    void start_at(std::uint64_t snapshot) {
        trusted_ = false;
        last_commit_ = snapshot;
    }
    bool has_parsed_metadata() const { return keeps_parsed_metadata_; }
    const std::optional<StoreError>& error() const { return error_; }

    // Replaces the content by one walk of the table as txn sees it.
    // slot_hint: the vector file's slot count, the slot array's first size.
    // A storage error of the walk leaves the mirror untrusted and is returned.
    Status rebuild(const ReadTxn& txn, std::uint64_t slot_hint);
    // Parses every record's metadata once; kept up to date from then on.
    void parse_metadata();
    // What the commit of id `commit` wrote to the table. A commit the mirror
    // already reflects changes nothing; one that does not follow its state
    // directly, or that it cannot apply, leaves it untrusted.
    void note(std::uint64_t commit, std::span<const MirrorChange> changes);
    void distrust() { trusted_ = false; }

    // Read access for the scan.
    const std::vector<Entry>& slots() const { return slots_; }
    const std::vector<OverflowEntry>& overflow() const { return overflow_; }
    // The parsed metadata of position i of the slot array, or of entry i of
    // the overflow.
    const JsonValue& parsed_slot_metadata(std::size_t i) const { return parsed_slot_metadata_[i]; }
    const JsonValue& parsed_overflow_metadata(std::size_t i) const { return parsed_overflow_metadata_[i]; }
    std::string_view id_of(const Entry& e) const { return {arena_.data() + e.text, e.id_len}; }
    std::string_view metadata_of(const Entry& e) const { return {arena_.data() + e.text + e.id_len, e.meta_len}; }

    // The Active records unexpired at `now`, as count_live_records counts them.
    std::uint64_t live_count(std::uint64_t now) const;

    MirrorFootprint footprint() const;

private:
    void clear();
    // Adds a record; false when it cannot be kept (a text too long).
    bool add(std::uint64_t slot, std::string_view id, std::string_view metadata,
             std::optional<std::uint64_t> expires_at, RecordState state);
    // Removes the record of `id` kept at `slot`; false when it holds none.
    bool remove(std::uint64_t slot, std::string_view id);
    // Writes the arena again without the texts of removed records.
    void pack_arena();

    bool trusted_ = false;
    std::uint64_t snapshot_ = 0;
    std::uint64_t last_commit_ = 0;
    std::optional<StoreError> error_;
    std::vector<Entry> slots_;
    std::vector<OverflowEntry> overflow_;
    std::string arena_;
    std::uint64_t dead_text_ = 0;  // arena bytes of removed records
    std::uint64_t records_ = 0;
    bool keeps_parsed_metadata_ = false;
    std::vector<JsonValue> parsed_slot_metadata_;      // by slot, while keeps_parsed_metadata_
    std::vector<JsonValue> parsed_overflow_metadata_;  // beside overflow_, while keeps_parsed_metadata_
};

}  // namespace tessello
