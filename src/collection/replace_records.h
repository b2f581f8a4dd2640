#pragma once
// RecordReplacer: stores records in place of whatever a collection holds
// under their identifiers, a batch at a time, and ends where upserts of the
// same records one after another would end (every record, every slot, the
// free list in its order, the vector file's slot count), while a crash at any
// moment leaves each record in its old or its new version.
//
// An upsert of a stored identifier frees the stored record's slot and takes
// it straight back: the new version lives where the old one did. Its vector
// cannot be written there while the old version is the durable one, so such
// a record is committed twice. First its new version goes to a borrowed slot
// (the free list's last, else one appended to the vector file) and is
// committed there, the old slot listed free but held back; then the vector is
// written into the old slot, the record committed back to it, and the
// borrowed slot is freed again, back where it came from on the free list. A record whose
// identifier is not stored (or only as a Tombstone) takes its slot as an add
// would and is committed once. Before each record is planned, the buffered
// entries of its identifier leave the buffer and their slots are freed: an
// upsert takes out the oldest, and its record replaces any later one when the
// buffer is written (in that rare case the free list may take the later
// slots back in another order than the upserts would).
//
// Entries of other identifiers that were buffered before are written where
// the upserts would have written them with their own entries: a batch ends
// where the buffer, holding one more entry for each record of the batch that
// does not take a buffered entry's place, would fill, or where the first
// waiting has waited the buffer's interval, and the buffer is written right
// after the batch. So a slot that such an entry frees as it is written (an
// add of a stored identifier) is freed between the same records as the
// upserts would free it, unless the clock moved the upserts' writes.
//
// Slots appended only to be borrowed stay on the free list between batches,
// where records that need a new slot find them in the order appending would
// have given; finish() trims from the vector file those that nobody took.
//
// (Borrowed and held back are states of a slot: collection/collection.h.)
// One thread uses a replacer; it holds no lock between calls. Other threads
// may write the collection meanwhile: every commit reads the records it
// replaces again, so a concurrent write can change which slot a record ends
// in, never give one slot to two records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "collection/collection.h"
#include "json/json_writer.h"

namespace tessello {

class SlotLease;

struct Replacement {
    std::string id;  // a valid record identifier (validate_record_id)
    std::vector<float> vector;  // the collection's dimensions, as given (not normalised)
    JsonText metadata;
    std::optional<std::uint64_t> ttl_secs;
};

class RecordReplacer {
public:
    explicit RecordReplacer(Collection& core) : core_(core) {}
    RecordReplacer(const RecordReplacer&) = delete;
    RecordReplacer& operator=(const RecordReplacer&) = delete;

    // Queues one record. The queued records are stored together where
    // upserts of them would write the write-behind buffer: when the buffer
    // and the queued records would fill it, or when the first of them has
    // waited the buffer's interval (checked here); the entries buffered
    // before are then written too.
    void add(Replacement record);
    // Stores what is queued, then trims the borrowed room nobody took.
    void finish();

    // Records stored so far, and records refused: an upsert would refuse
    // them (a vector of another length or not finite, an identifier the
    // table cannot hold), a stored record of the identifier names a slot
    // beyond the vector file (it stays), or a step of
    // their batch failed (none of that batch is stored; the old versions stay).
    std::uint64_t stored() const { return stored_; }
    std::uint64_t failed() const { return failed_; }

private:
    struct Planned;
    // Stores the queued records in one batch.
    void store_queued();
    Status plan(std::vector<Planned>& batch);
    Status place(Planned& p, std::string_view id, const ReadTxn* stored_in, std::uint64_t file_slots,
                 SlotLease& lease);
    void make_record(Planned& p, const Replacement& given) const;
    Status borrow_slots_for_homes(std::vector<Planned>& batch, SlotLease& lease);
    Status commit_first(std::vector<Planned>& batch);
    void move_home(std::vector<Planned>& batch);
    bool is_ours(const Record& current, const Planned& p);
    void trim_borrowed_end();

    Collection& core_;
    std::vector<Replacement> queued_;
    std::uint64_t first_queued_ms_ = 0;
    // The identifiers queued, and how many of the queued records would each
    // add an entry to the write-behind buffer, were they upserted.
    std::unordered_set<std::string> queued_ids_;
    std::size_t counted_ = 0;
    // Slots appended to the vector file only to be borrowed.
    std::vector<std::uint64_t> borrowed_end_;
    std::uint64_t stored_ = 0;
    std::uint64_t failed_ = 0;
};

}  // namespace tessello
