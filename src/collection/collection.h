#pragma once
// Collection: the core of one open collection, shared through one
// reference-counted handle by the database's cache and every Python
// Collection object. The core owns its state (the key-value store, the vector
// file, the free list, the write-behind buffer, the graph index): nothing
// outside src/collection/ reaches it except through the operations declared
// in src/collection/ and the first public members below (the working parts
// that follow them are the operations' own). Releasing the last handle
// flushes the write-behind buffer (best effort: a failure then has no caller
// to report to), then closes the vector file and the key-value store.
//
// The core's locks, what each guards and the one order they are taken in
// are the table of collection/core_lock.h, which checks them as they run.
// The database object's locks come before all of them (database/database.h);
// nothing in the core takes those.
//
// How a reader sees each commit whole. Every write of meta_db goes through
// one commit step (commit below), in two steps under commit_lock: the store
// commits the write transaction, then the landing applies what it changed to
// the record mirror and the write-behind buffer (a flush's stored entries
// leave it) under one exclusive hold of mirror_lock. The rules:
// - The landing runs between two passes over the mirror (SharedPass::
//   run_between): while a pass runs, its runner applies it as the pass ends.
//   A reader that holds mirror_lock shared (a pass, len) keeps it from
//   running, so the mirror and the buffer it reads are both as one commit
//   left them: the one the mirror names as its last.
// - A writer's call returns only after its commit has landed, so a reader
//   that begins after a write returned sees it.
// - Between the store's commit and the landing, the commit is in flight:
//   in_flight_commit_ names it (and in_flight_stores_flush_ whether its
//   landing empties the flush's entries from the buffer). mirror_follows_store
//   counts the mirror current then, as no caller has seen that commit yet.
// - A reader of a transaction (view) takes mirror_lock shared after its
//   transaction has begun and copies the buffer under it. A transaction at
//   the mirror's last commit goes with the buffer as it is; one a commit
//   ahead, when that commit is in flight, with the buffer as the landing will
//   leave it; an older one is begun again (a few times, then under
//   commit_lock, where no commit lands).
// - A mirror that does not follow the store (its first search, a commit
//   made around the commit step) is walked again under commit_lock before a
//   pass serves from it (make_ready in mirror_search.cpp).
//
// A slot's life. Each slot of the vector file is in one of these states:
// - free: on the free list, handed to the next add (the last freed first).
//   Nothing stored names it, and what it holds is nobody's: the deleted
//   mark (released after its record), or whatever was written there last
//   (freed from the buffer, or by an operation that failed).
// - leased: taken by an operation (collection/slot_lease.h: off the free
//   list, else appended to the file) for records it has yet to store or
//   buffer; free again when the operation fails.
// - buffered: named by an entry of the write-behind buffer, whose vector
//   waits in the buffer and reaches the slot with the flush that stores the
//   record; free again when a delete or upsert takes the entry out, or a
//   failed flush drops it (collection/flush.h).
// - stored: named by a record of table "records", its vector in the slot
//   (written and synced before the commit that stores the record). A
//   Tombstone's slot is not: it was held back when the record became one.
// - held back: listed free by the commit that removed or replaced its
//   record (so the stored list has it, and every later commit stores it
//   too), but not handed out. It is released (marked, then free) after that
//   commit, once every reader of an older snapshot (read_stored: an export)
//   has ended; a slot kept back for a record of a later commit (an import's
//   record going home) is stored again instead (collection/slot_release.h).
// - borrowed: leased by an import to store a record's new version at, while
//   its old version's slot is held back; the import's second commit moves
//   the record home to that slot, and the borrowed one is held back and
//   released onto the free list again (collection/replace_records.h).
// "Held" means held back and nothing else: a slot is named by a record or an
// entry, taken by a lease, held back on the free list.
// The rules that keep a slot to one record at a time:
// - a slot is on the free list only while nothing stored names it (the
//   commit that removes a record lists its slot), and an add takes only a
//   free one;
// - a vector is written into a slot only while it is leased or buffered, or,
//   for a record going home, with no snapshot read (write_named_slots): no
//   search and no snapshot reader sees a slot of its records change;
// - the deleted mark is written only when a slot is released;
// - no commit lists free a slot beyond the vector file (should a damaged
//   store's list name one, the add that takes it refuses it).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fair_shared_mutex.h"
#include "base/shared_pass.h"
#include "base/unique_fd.h"
#include "collection/core_lock.h"
#include "collection/core_txn.h"
#include "collection/mirror_scan.h"
#include "collection/record_mirror.h"
#include "collection/write_behind.h"
#include "search/filter/filter_condition.h"
#include "search/hnsw/hnsw_graph.h"
#include "search/search_hit.h"
#include "storage/freelist.h"
#include "storage/kv_store.h"
#include "storage/registry.h"
#include "storage/vectors.h"

namespace tessello {

class Collection;
using CollectionHandle = std::shared_ptr<Collection>;

class Collection {
public:
    // opened_at: the snapshot id of the state meta_db was opened in.
    Collection(CollectionConfig config, std::filesystem::path dir, std::unique_ptr<KvStore> meta_db,
               VectorStore vector_store, UniqueFd vector_file, FreeList free_list, std::uint64_t opened_at);
    ~Collection();
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    const CollectionConfig config;
    const std::filesystem::path dir;

    // Asks the system to read the whole vector file into memory ahead of use.
    void preload_vectors() const;
    // The length of the vector file's mapping in bytes.
    std::uint64_t vectors_size_bytes() const;
    // One consistent snapshot of the stored records, lent to read_stored's
    // body: a read transaction of meta_db, and the vector file, whose slots
    // that the snapshot's records name keep those records' vectors until the
    // body returns, whether the transaction is still open or not.
    class StoredSnapshot {
    public:
        // The transaction, until end_transaction.
        const ReadTxn& txn() const { return *txn_; }
        // The vector file's slots when the transaction began: a record of
        // the snapshot that names one beyond them names no vector of its own
        // (the file may have grown into it since).
        std::uint64_t slot_count() const { return slot_count_; }
        // Ends the transaction: what was read through it is void from here
        // on. A reader that reads for long copies the records out and ends
        // it early, as a transaction keeps every page the writes meanwhile
        // let go of from being reused (the store's file grows by all they
        // write) and a growth of the store's map waiting.
        void end_transaction() { txn_.reset(); }
        // Runs body over the vector file, held shared for body's length: a
        // write that needs the file to itself (one that takes a new slot at
        // its end) waits for it, and the searches behind that write with it,
        // so a body reads a bounded number of slots. Returns what body does.
        Status read(const std::function<Status(const VectorStore&)>& body) const;

    private:
        friend class Collection;
        StoredSnapshot(const Collection& core, CoreReadTxn txn, std::uint64_t slot_count)
            : core_(core), txn_(std::move(txn)), slot_count_(slot_count) {}
        const Collection& core_;
        std::optional<CoreReadTxn> txn_;
        std::uint64_t slot_count_;
    };
    // Runs body over one consistent snapshot of the stored records. No lock
    // is held meanwhile but for each read of the vector file: a slot that a
    // commit frees while body runs is marked deleted and handed to adds only
    // once body (and every other reader of a snapshot) has returned, and a
    // stored record's slot is written again only when no snapshot is read
    // (collection/slot_release.h). A transaction that cannot begin is
    // StoreError::Transaction; otherwise whatever body returns.
    Status read_stored(const std::function<Status(StoredSnapshot&)>& body);

    // ---- The working parts of the core ----
    // What follows is for the operations of src/collection/ (each in the file
    // of its name) and for tests, nothing else: the rest of the system reaches
    // a core through those operations and the members above, and
    // .ci/check-layers refuses a file of database/, export/, python/ or bench/
    // that names any of it. It is public so that an operation, a new write
    // path included, needs no declaration here: it writes through commit,
    // reads through view or read_txn (or the mirror), and takes the guarded
    // state below in the order of collection/core_lock.h.

    // Whether the mirror (under mirror_lock) reflects the table as it is:
    // it has landed every commit but the one in flight (see "How a reader
    // sees each commit whole" above). A commit made around the step (none in
    // the core; a test's raw write) costs a walk, never a wrong result.
    bool mirror_follows_store(const RecordMirror& mirror) const;

    // A read transaction of meta_db, begun where the lock order allows.
    Result<CoreReadTxn> read_txn(std::source_location where = std::source_location::current());

    // What the stored records were at one commit, for a reader that reads
    // them through a transaction: the transaction, and the buffer as it was
    // when that commit was the last (so a record a flush writes is in
    // exactly one of them; how, above). The caller holds no lock of rank 2 or more
    // (collection/core_lock.h). A view costs a transaction and a copy of the
    // buffer and waits for no commit, unless the store was written around
    // the commit step (a test's raw write) or commits come so fast that it
    // keeps missing them: then it takes its turn with them.
    struct View {
        CoreReadTxn txn;
        WriteBehind buffer;
    };
    Result<View> view();

    // The commit step, the one way meta_db is written. Under commit_lock it
    // runs body in a write transaction (again, from the start, should the
    // store's map have to grow), stores the free list with what body listed
    // in `effects`, commits, and lands the effects (above: how a reader sees
    // each commit whole): the mirror notes the records and, when the flush in
    // progress was stored, its entries leave the buffer; the free list in
    // memory holds back the freed and kept-back slots and forgets the
    // retaken ones. Then, with commit_lock let go, the freed slots are
    // released (collection/slot_release.h) and the graph marked stale when
    // the effects say so. Returns how many freed
    // slots were not marked deleted yet. The caller holds no lock of rank 2
    // or more and no transaction. Nothing is applied when body or the
    // commit fails.
    struct CommitEffects {
        // What table "records" holds now under each identifier written.
        std::vector<MirrorChange> records;
        // Slots the commit lists free, released once it is in.
        std::vector<std::uint64_t> freed;
        // Slots the commit lists free without releasing them: a record of a
        // later commit goes back to each.
        std::vector<std::uint64_t> kept_back;
        // Slots on the free list that records of this commit take back.
        std::vector<std::uint64_t> retaken;
        // The flush in progress is stored: its entries leave the buffer.
        bool stores_flush = false;
        // The graph index no longer matches the records.
        bool graph_stale = false;
    };
    Result<std::uint64_t> commit(const std::function<Status(WriteTxn&, CommitEffects&)>& body,
                                 std::source_location where = std::source_location::current());

    // How a slot that no stored record named is freed: appended to the free
    // list unless listed already. Takes free_list_lock (pending_lock may be
    // held). A stored record's slot is freed through a commit's `freed`.
    void free_slot(std::uint64_t slot, std::source_location where = std::source_location::current());

    // Makes what was written to the vector file durable: one fsync, through a
    // descriptor of the core's own, so no lock is held while it waits.
    Status sync_vector_file() const;

    // Writes vectors[i] into slots[i] (VectorStore::write_slots), slots that
    // the caller has leased and no stored record names: no snapshot a reader
    // may still hold names them, as a freed slot is handed out only once
    // every reader of an older snapshot has ended. Through
    // write_unread_slots. A slot that a snapshot may still name goes through
    // write_named_slots instead.
    Status write_vectors(std::span<const std::uint64_t> slots, const RowBlock& vectors);
    Status write_vectors(std::span<const std::uint64_t> slots, std::span<const std::span<const float>> vectors);
    // Writes vectors[i] into slots[i], slots that a landed commit took from
    // their records (held back for a record going back to its own slot), so
    // that only a snapshot begun before may name them: with vector_store_lock
    // held exclusive, so no search reads them half written, once every reader
    // of a snapshot (read_stored) begun before the call has ended, as its
    // records must keep their vectors. Takes release_lock, then
    // vector_store_lock.
    Status write_named_slots(std::span<const std::uint64_t> slots,
                             std::span<const std::span<const float>> vectors);

    // Writes slots that no search reads (leased ones, freed ones): with
    // vector_store_lock held shared, by shared_write(const VectorStore&),
    // where searches may go on beside it: the exact pass reads the slots of
    // live records alone, and a file with its room reserved takes positional
    // writes without changing the store itself. Else (a graph search walks
    // through deleted nodes, whose slots are marked and filled again, or the
    // file has yet to reserve its room) held exclusive, by
    // exclusive_write(VectorStore&).
    template <class SharedWrite, class ExclusiveWrite>
    auto write_unread_slots(SharedWrite&& shared_write, ExclusiveWrite&& exclusive_write) {
        if (!config.hnsw) {
            auto store = vector_store_.shared();
            if (store->reserved()) return shared_write(*store);
        }
        return exclusive_write(*vector_store_.exclusive());
    }

    std::unique_ptr<KvStore> meta_db_;
    const std::uint64_t batch_size_ = 100;
    const std::uint64_t flush_interval_ms_ = 100;

    Guarded<VectorStore, FairSharedMutex, CoreLock::VectorStore> vector_store_;
    Guarded<FreeList, FairSharedMutex, CoreLock::FreeList> free_list_;
    // A second descriptor of "vectors.bin", for sync_vector_file.
    const UniqueFd vector_file_;

    // One flush at a time, so flushes commit in the order their entries were
    // queued, and a sync returns only once what was buffered before it is
    // stored.
    Guarded<std::monostate, std::mutex, CoreLock::Flush> flush_;
    // One removal of a stored record at a time (delete, the removal inside an
    // upsert, a compaction step), so that the Tombstone a delete commits
    // between its two commits is never taken by another removal.
    Guarded<std::monostate, std::mutex, CoreLock::Delete> delete_;
    // One commit step at a time (see commit above).
    Guarded<std::monostate, std::mutex, CoreLock::Commit> commit_;
    // The readers of a snapshot (read_stored), each by the number it began
    // under, and the slots freed while any reads, in the order freed, each
    // with the number of the last reader begun before it was freed: such a
    // slot is marked deleted and handed out once every reader up to that
    // number has ended (collection/slot_release.h). Told whenever a reader
    // ends.
    struct SnapshotReaders {
        struct Waiting {
            std::uint64_t slot;
            std::uint64_t readers_before;
        };
        std::uint64_t begun = 0;
        std::set<std::uint64_t> reading;
        std::deque<Waiting> waiting;
        // Whether a reader begun under `number` or before it still reads.
        bool read_up_to(std::uint64_t number) const { return !reading.empty() && *reading.begin() <= number; }
    };
    Guarded<SnapshotReaders, std::mutex, CoreLock::Release> release_;
    std::condition_variable_any snapshots_ended_;
    // The commit in flight: its id from just before the store commits it
    // until it has landed (0 when none is), and whether it stores the flush
    // in progress. A reader that meets it in the store before it lands reads
    // it through these instead of waiting (above).
    std::atomic<std::uint64_t> in_flight_commit_{0};
    std::atomic<bool> in_flight_stores_flush_{false};

    // The write-behind buffer, in queue order, with the entries of the flush
    // in progress at its front. Each entry names its slot and carries its
    // vector, which is in the slot only once that flush has written it.
    Guarded<WriteBehind, std::mutex, CoreLock::Pending> pending_;
    // Wall-clock ms at which an entry was queued while no entry was waiting
    // for a flush to take it; 0 at open and after a successful flush.
    std::atomic<std::uint64_t> first_pending_ms_{0};
    std::atomic<std::uint64_t> next_ticket_{1};

    // Absent: every search is an exact scan. Only a configuration with HNSW
    // parameters ever holds a graph.
    Guarded<std::unique_ptr<HnswIndex>, FairSharedMutex, CoreLock::Index> index_;
    std::atomic<bool> index_dirty_{false};

    // The in-memory copy of table "records" that the exact search scans.
    Guarded<RecordMirror, FairSharedMutex, CoreLock::Mirror> mirror_;
    // Exact searches that wait to be scored in the next pass over the mirror,
    // and the commit step's changes to the mirror, run between two passes
    // (SharedPass::run_between). Its mutex is held only inside the queue,
    // never with another lock; a search waiting in it holds index_lock
    // shared, and the pass takes mirror_lock and then vector_store_lock as a
    // search does. A commit's change that a pass's runner runs takes
    // mirror_lock and pending_lock on that thread, which holds index_lock
    // shared alone then.
    SharedPass<MirrorQuery> mirror_passes_;

private:
    // The two halves of commit, under commit_lock: the write transaction,
    // which runs body and stores the free list and returns the commit's id,
    // and what the commit changed applied to the mirror, the buffer and the
    // free list in memory.
    Result<std::uint64_t> store_commit(const std::function<Status(WriteTxn&, CommitEffects&)>& body,
                                       CommitEffects& effects, std::vector<std::uint64_t>& newly_listed,
                                       std::source_location where);
    void apply_commit(std::uint64_t id, const CommitEffects& effects, const std::vector<std::uint64_t>& newly_listed,
                      std::source_location where);
};

// Opens or creates the collection directory dir with the given configuration:
// creates the directory, creates or checks "vectors.bin", opens "meta.redb"
// (exclusively) and loads the free list. Writes nothing to "meta.redb".
// map_size: the least map "meta.redb" opens with (tests make it small).
Result<CollectionHandle> open_collection(const std::filesystem::path& dir, CollectionConfig config,
                                         std::size_t map_size = KvStore::kInitialMapSize);

}  // namespace tessello
