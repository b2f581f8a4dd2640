#pragma once
// FreeList: slot numbers freed for reuse, taken last in, first out. Stored in
// a collection's key-value file under table "freelist", key "slots", as a u64
// count followed by the entries in list order (the next one taken is last).
//
// A slot is listed at most once: push_if_absent and hold are the only ways
// one goes back, and their membership test is a hash lookup. A stored list
// that names a slot more than once (another writer of the file may push
// without a test) keeps only its last copy when loaded, the one that would
// be taken first: handed out twice, one slot would hold the vectors of two
// records, and the first record's would be overwritten.
//
// A slot can be listed but held back: stored as free by a commit, not yet
// handed out (it has yet to be marked deleted, or waits for a reader of an
// older snapshot to end, or for the record that goes back to it). Every list
// a transaction stores includes the held-back slots, so one writer's commit
// never drops the slot another writer listed; take_last passes them over
// until release(). A take, a push and a release walk none of them, however
// many are held back (beside a long export, many may be).
//
// The collection core keeps the list inside its reader-writer lock; the list's
// own mutex is held only for the few steps of a take, push or read, and never
// while the key-value store is called.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "storage/kv_store.h"

namespace tessello {

inline constexpr std::string_view kFreelistTable = "freelist";
inline constexpr std::string_view kFreelistKey = "slots";

class FreeList {
public:
    FreeList() = default;
    // The slots in list order, each repeat dropped but its last copy.
    explicit FreeList(std::vector<std::uint64_t> slots);
    // Only for a list nobody else uses yet (a freshly loaded one).
    FreeList(FreeList&& other) noexcept
        : slots_(std::move(other.slots_)),
          listed_(std::move(other.listed_)),
          takeable_(std::move(other.takeable_)),
          gaps_(other.gaps_) {}

    // Removes and returns the most recently pushed slot that is not held back.
    std::optional<std::uint64_t> take_last();
    // Appends slot (the next one taken) unless it is listed already; whether
    // it was appended.
    bool push_if_absent(std::uint64_t slot);
    // Appends slot held back unless it is listed already; whether it was.
    bool hold(std::uint64_t slot);
    // A held-back slot may be taken from here on; a slot not listed is appended.
    // Whether it became one that can be taken.
    bool release(std::uint64_t slot);
    // Takes the slots off the list, held back or not, in one pass over it; how
    // many were listed.
    std::size_t remove(std::span<const std::uint64_t> slots);
    bool contains(std::uint64_t slot) const;
    // Whether slot is listed and may be taken (not held back).
    bool takeable(std::uint64_t slot) const;
    // Every listed slot, held-back ones included, in list order.
    std::vector<std::uint64_t> entries() const;
    std::size_t size() const;

private:
    struct Listing {
        std::size_t at;  // its position in slots_
        bool held = false;
    };
    friend Status persist_freelist(const FreeList&, WriteTxn&, std::span<const std::uint64_t>,
                                   std::vector<std::uint64_t>*, std::span<const std::uint64_t>);
    // Appends slot, listed as given; its position.
    std::size_t append(std::uint64_t slot, bool held);
    // Whether position i of slots_ holds a listed slot, not a gap.
    bool listed_at(std::size_t i) const;
    // Calls visit(slot) for the listed slots in list order.
    template <class Visit>
    void for_each_listed(Visit&& visit) const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (listed_at(i)) visit(slots_[i]);
    }
    // Drops the gaps at the end, and all of them once they outnumber the
    // listed slots (positions change then).
    void shrink();

    mutable std::mutex mu_;
    // The slots in list order. A slot taken or removed leaves a gap where it
    // stood (its position no longer listed), closed by shrink: taking the
    // last one shifts no held-back slot behind it.
    std::vector<std::uint64_t> slots_;
    std::unordered_map<std::uint64_t, Listing> listed_;
    // The positions of the slots that may be taken, ascending: the last is
    // the next one taken.
    std::vector<std::size_t> takeable_;
    std::size_t gaps_ = 0;
};

// A missing table, a missing key or an empty value give an empty list; bytes
// after the last entry are ignored; a value cut short is StoreError::Serialization.
Result<FreeList> load_freelist(const ReadTxn& txn);
// The one writer of the stored list: the whole list (held-back slots included)
// under "slots" in the caller's transaction, followed by each slot of `also`
// in order that is neither listed nor given before it (the list as
// push_if_absent of each would leave it; the list itself is not changed, so a
// transaction that fails leaves nothing to undo). Those slots of `also` go to
// `appended` when given. The slots of `without` are left out of what is
// stored, wherever they stand.
Status persist_freelist(const FreeList& list, WriteTxn& txn, std::span<const std::uint64_t> also = {},
                        std::vector<std::uint64_t>* appended = nullptr, std::span<const std::uint64_t> without = {});

// The stored form, exposed for the decoder tests.
std::vector<std::uint8_t> encode_freelist(const std::vector<std::uint64_t>& slots);
Result<std::vector<std::uint64_t>> decode_freelist(Bytes bytes);

}  // namespace tessello
