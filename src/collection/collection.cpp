#include "collection/collection.h"

#include <sys/stat.h>

#include "base/dirs.h"
#include "base/temp_file.h"
#include "collection/flush.h"
#include "collection/index_maintenance.h"
#include "collection/slot_release.h"
#include "base/sys_io.h"
#include "search/hnsw/persist.h"
#include "storage/records_table.h"

namespace tessello {

Collection::Collection(CollectionConfig config_in, std::filesystem::path dir_in, std::unique_ptr<KvStore> db,
                       VectorStore vectors, UniqueFd vector_file, FreeList free, std::uint64_t opened_at)
    : config(std::move(config_in)),
      dir(std::move(dir_in)),
      meta_db_(std::move(db)),
      vector_store_(std::move(vectors)),
      free_list_(std::move(free)),
      vector_file_(std::move(vector_file)) {
    mirror_.exclusive()->start_at(opened_at);
}

Collection::~Collection() {
    // A process that adds and then lets go of the collection keeps its records.
    // Best effort: a destructor has no caller to report to, and an exception
    // out of it (exhausted memory) would end the process.
    try {
        (void)flush_pending(*this);
    } catch (...) {
    }
}

void Collection::preload_vectors() const { vector_store_.shared()->preload(); }

std::uint64_t Collection::vectors_size_bytes() const { return vector_store_.shared()->vectors_size_bytes(); }

Status Collection::StoredSnapshot::read(const std::function<Status(const VectorStore&)>& body) const {
    return body(*core_.vector_store_.shared());
}

Status Collection::read_stored(const std::function<Status(StoredSnapshot&)>& body) {
    // Counted before the transaction begins: every slot it names keeps its
    // record's vector until the reading ends.
    SnapshotRead reading(*this);
    auto txn = read_txn();
    if (!txn) return fail(txn.error());
    const std::uint64_t slots = vector_store_.shared()->slot_count();
    StoredSnapshot snapshot(*this, std::move(*txn), slots);
    return body(snapshot);
}

Result<CoreReadTxn> Collection::read_txn(std::source_location where) {
    check_transaction_begin(where, TxnKind::Read);
    auto txn = begin_read_txn(*meta_db_);
    if (!txn) return fail(txn.error());
    return CoreReadTxn(std::move(*txn));
}

bool Collection::mirror_follows_store(const RecordMirror& mirror) const {
    if (!mirror.trusted()) return false;
    const std::uint64_t stored = meta_db_->last_commit();
    return stored == mirror.last_commit() || stored == in_flight_commit_.load();
}

Result<Collection::View> Collection::view() {
    // Most of the time the transaction sees the last commit the mirror was
    // told of, and the buffer, copied under the same hold, is as that commit
    // left it. A commit that the store shows and whose step waits for this
    // hold to apply it is read through what the step published: a stored
    // flush leaves the buffer here as it will there. A transaction older
    // than the mirror (a commit was applied in between) is begun again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto txn = read_txn();
        if (!txn) return fail(txn.error());
        auto mirror = mirror_.shared();
        const std::uint64_t seen = txn->snapshot_id();
        const std::uint64_t last = mirror->last_commit();
        if (seen == last) return View{std::move(*txn), *pending_.exclusive()};
        if (seen == last + 1 && in_flight_commit_.load() == seen) {
            View view{std::move(*txn), *pending_.exclusive()};
            if (in_flight_stores_flush_.load()) view.buffer.writing.reset();
            return view;
        }
    }
    // Under commit_lock no commit lands.
    auto one_commit = commit_.exclusive();
    auto txn = read_txn();
    if (!txn) return fail(txn.error());
    auto mirror = mirror_.exclusive();
    // Only a write that went around the commit step leaves the two apart
    // here: the mirror no longer knows the table.
    if (txn->snapshot_id() != mirror->last_commit()) mirror->start_at(txn->snapshot_id());
    return View{std::move(*txn), *pending_.exclusive()};
}

Result<std::uint64_t> Collection::commit(const std::function<Status(WriteTxn&, CommitEffects&)>& body,
                                         std::source_location where) {
    CommitEffects effects;
    {
        auto one_commit = commit_.exclusive(where);
        // Published just before the store commits (store_commit), withdrawn
        // once the commit is applied or has failed.
        struct Landed {
            std::atomic<std::uint64_t>& id;
            ~Landed() { id.store(0); }
        } landed{in_flight_commit_};
        std::vector<std::uint64_t> newly_listed;
        auto id = store_commit(body, effects, newly_listed, where);
        if (!id) return fail(id.error());
        apply_commit(*id, effects, newly_listed, where);
    }
    const std::uint64_t marked = release_slots(*this, effects.freed);
    if (effects.graph_stale && config.hnsw) index_dirty_.exchange(true);
    return marked;
}

Result<std::uint64_t> Collection::store_commit(const std::function<Status(WriteTxn&, CommitEffects&)>& body,
                                               CommitEffects& effects, std::vector<std::uint64_t>& newly_listed,
                                               std::source_location where) {
    std::uint64_t id = 0;
    check_transaction_begin(where, TxnKind::Write);
    note_transaction_begun(TxnKind::Write);
    Status stored = write_transaction(*meta_db_, [&](WriteTxn& txn) -> Status {
        effects = CommitEffects{};
        newly_listed.clear();
        if (auto st = body(txn, effects); !st) return st;
        std::vector<std::uint64_t> listed = effects.freed;
        listed.insert(listed.end(), effects.kept_back.begin(), effects.kept_back.end());
        id = txn.snapshot_id();
        if (auto st = persist_freelist(*free_list_.shared(where), txn, listed, &newly_listed, effects.retaken); !st)
            return st;
        in_flight_stores_flush_.store(effects.stores_flush);
        in_flight_commit_.store(id);
        return {};
    });
    note_transaction_ended(TxnKind::Write);
    if (!stored) return fail(stored.error());
    return id;
}

void Collection::apply_commit(std::uint64_t id, const CommitEffects& effects,
                              const std::vector<std::uint64_t>& newly_listed, std::source_location where) {
    // Between two passes over the mirror, so that it waits for no pass: a
    // pass in progress runs it as it ends.
    mirror_passes_.run_between([&] {
        auto mirror = mirror_.exclusive(where);
        mirror->note(id, effects.records);
        if (effects.stores_flush) pending_.exclusive(where)->writing.reset();
    });
    // Listed in memory too before the next commit stores the list, held back
    // until released: every later commit stores them as well.
    if (!newly_listed.empty() || !effects.retaken.empty()) {
        auto list = free_list_.exclusive(where);
        list->remove(effects.retaken);
        for (std::uint64_t slot : newly_listed) list->hold(slot);
    }
}

void Collection::free_slot(std::uint64_t slot, std::source_location where) {
    free_list_.exclusive(where)->push_if_absent(slot);
}

Status Collection::sync_vector_file() const { return sys_fsync(vector_file_.get()); }

namespace {

template <class Rows>
Status write_leased_slots(Collection& core, std::span<const std::uint64_t> slots, const Rows& vectors) {
    return core.write_unread_slots(
        [&](const VectorStore& store) { return store.write_reserved_slots(slots, vectors); },
        [&](VectorStore& store) { return store.write_slots(slots, vectors); });
}

}  // namespace

Status Collection::write_vectors(std::span<const std::uint64_t> slots, const RowBlock& vectors) {
    return write_leased_slots(*this, slots, vectors);
}

Status Collection::write_vectors(std::span<const std::uint64_t> slots,
                                 std::span<const std::span<const float>> vectors) {
    return write_leased_slots(*this, slots, vectors);
}

Status Collection::write_named_slots(std::span<const std::uint64_t> slots,
                                     std::span<const std::span<const float>> vectors) {
    {
        auto readers = release_.exclusive();
        const std::uint64_t before = readers->begun;
        readers.wait(snapshots_ended_, [&](const SnapshotReaders& r) { return !r.read_up_to(before); });
    }
    return vector_store_.exclusive()->write_slots(slots, vectors);
}

namespace {

// What an opening reads of "meta.redb" before the core exists, in one read
// transaction: the state's snapshot id, the free list, and whether table
// "records" holds a record (looked at only when `look_for_records`).
struct StoredStart {
    std::uint64_t opened_at;
    FreeList free_list;
    bool holds_records;
};

Result<StoredStart> read_stored_start(KvStore& db, bool look_for_records) {
    auto txn = begin_read_txn(db);
    if (!txn) return fail(txn.error());
    auto loaded = load_freelist(*txn);
    if (!loaded) return fail(loaded.error());
    StoredStart start{txn->snapshot_id(), std::move(*loaded), false};
    if (look_for_records) {
        auto cursor = txn->scan(kRecordsTable);
        if (!cursor) return fail(cursor.error());
        auto first = cursor->next();
        if (!first) return fail(first.error());
        start.holds_records = first->has_value();
    }
    return start;
}

}  // namespace

Result<CollectionHandle> open_collection(const std::filesystem::path& dir, CollectionConfig config,
                                         std::size_t map_size) {
    if (auto st = create_dir_all(dir.string()); !st) return fail(st.error());

    const std::filesystem::path vectors_path = dir / "vectors.bin";
    struct stat st;
    auto vectors = ::stat(vectors_path.c_str(), &st) != 0 ? create_vector_store(vectors_path, config.dimensions)
                                                          : open_vector_store(vectors_path, config.dimensions);
    // What an interrupted creation of an earlier version left is made anew
    // below, once the table shows that nothing points into it.
    const bool unfinished =
        !vectors && vectors.error().kind() == StoreError::Corruption && is_unfinished_vector_file(vectors_path);
    if (!vectors && !unfinished) return fail(vectors.error());

    auto db = KvStore::open(dir / "meta.redb", {kRecordsTable, kFreelistTable}, map_size);
    if (!db) return fail(db.error());
    // The store's lock is held: no other opening is creating files here.
    remove_temp_files(vectors_path.string());
    remove_temp_files((dir / kHnswIndexFile).string());

    auto start = read_stored_start(**db, unfinished);
    if (!start) return fail(start.error());
    if (unfinished) {
        if (start->holds_records || start->free_list.size() != 0) return fail(vectors.error());
        vectors = create_vector_store(vectors_path, config.dimensions);
        if (!vectors) return fail(vectors.error());
    }

    auto vector_file = vectors->second_descriptor();
    if (!vector_file) return fail(vector_file.error());
    auto core = std::make_shared<Collection>(std::move(config), dir, std::move(*db), std::move(*vectors),
                                             std::move(*vector_file), std::move(start->free_list), start->opened_at);
    if (auto st = open_index(*core); !st) return fail(st.error());
    return core;
}

}  // namespace tessello
