/*
 * Tests delete_record and upsert_record against entries still in the write buffer, against records
 * already stored by sync_collection, and against the free list of slots that deletes fill. Each
 * test builds state with add and sync_collection, often holding the buffer with hold_buffer so
 * that adds stay pending, then checks the buffer, the stored record, the slot's contents and
 * Access::free_slots. Tests under TESSELLO_FAULT_INJECTION arm a commit fault to fail a chosen
 * transaction, and TearDown disarms faults after every test so an unused fault cannot reach the
 * next one.
 */
#include "collection/upsert_delete.h"

#include <gtest/gtest.h>

#include <cmath>

#include "collection/fetch_record.h"
#include "collection/sync.h"
#include "support/collection_fixture.h"
#include "base/fault_injection.h"

namespace tessello {
namespace {

using testing::CollectionFixture;

class UpsertDeleteTest : public CollectionFixture {
protected:
    // Runs after every test so that a fault armed but never taken does not carry into later tests;
    // it does nothing when fault injection is compiled out.
    void TearDown() override {
#ifdef TESSELLO_FAULT_INJECTION
        disarm_faults();
#endif
    }
    // Turns a failed call into a test failure with its message, and returns true only when the
    // call succeeded and reported that it removed something, so an absent identifier gives false.
    static bool del(Collection& c, std::string_view id) {
        auto r = delete_record(c, id);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r && *r;
    }
    // Upserts with no expiry; on failure the ASSERT_TRUE ends only this helper, not the calling
    // test.
    static void upsert(Collection& c, std::string_view id, std::vector<float> v, std::string_view meta = "{}") {
        auto st = upsert_record(c, id, v, json(meta), std::nullopt);
        ASSERT_TRUE(st) << st.error().message();
    }
    // Gives each buffered entry as id:metadata in buffer order, so tests can tell duplicates of
    // one identifier apart by their metadata.
    static std::vector<std::string> buffered_ids(Collection& c) {
        std::vector<std::string> out;
        for (const auto& e : Access::pending(c)) out.push_back(e.record.id + ":" + e.record.metadata);
        return out;
    }
};

// With the buffer held, "a" never reaches the store. Deleting it only drops the buffer entry and
// returns slot 0 to the free list without writing the deleted mark, and the next add reuses slot
// 0.
TEST_F(UpsertDeleteTest, DeletingABufferedEntryFreesItsSlotUnmarked) {
    auto core = open();
    hold_buffer(*core);
    add(*core, {5, 6}, "a");
    EXPECT_TRUE(del(*core, "a"));
    EXPECT_EQ(buffered(*core), 0u);
    EXPECT_EQ(Access::free_slots(*core), std::vector<std::uint64_t>{0});
    EXPECT_FALSE(is_deleted_mark(*Access::read_slot(*core, 0)));
    add(*core, {7, 8}, "b");
    ASSERT_TRUE(sync_collection(*core));
    EXPECT_EQ(stored(*core, "b")->slot, 0u);
}

// Three entries share "d": one stored and two buffered. Each delete removes one of them: first the
// older buffered entry (leaving {"v":2}), then the other buffered one. Only the third delete
// reaches the stored record, and a fourth finds nothing and returns false.
TEST_F(UpsertDeleteTest, BufferedDuplicatesGoOneAtATimeThenTheStoredRecord) {
    auto core = open();
    add(*core, {1, 1}, "d", R"({"v":"stored"})");
    ASSERT_TRUE(sync_collection(*core));
    hold_buffer(*core);
    add(*core, {1, 1}, "d", R"({"v":1})");
    add(*core, {1, 1}, "d", R"({"v":2})");
    EXPECT_TRUE(del(*core, "d"));
    EXPECT_EQ(buffered_ids(*core), std::vector<std::string>{R"(d:{"v":2})"});
    EXPECT_TRUE(del(*core, "d"));
    EXPECT_TRUE(stored(*core, "d"));  // untouched while buffered entries existed
    EXPECT_TRUE(del(*core, "d"));
    EXPECT_FALSE(stored(*core, "d"));
    EXPECT_FALSE(del(*core, "d"));
}

// Deleting a stored record writes the deleted mark into its slot and lists the slot as free, both
// in memory and in the stored free list, and the length then counts only "keep". The expiry of 0
// shows that an expired record is still found and deleted.
TEST_F(UpsertDeleteTest, DeletingAStoredRecordMarksAndFreesItsSlot) {
    auto core = open();
    add(*core, {1, 2}, "keep");
    add(*core, {3, 4}, "gone", "{}", 0);  // expired records are deleted too
    ASSERT_TRUE(sync_collection(*core));
    const auto slot = stored(*core, "gone")->slot;
    EXPECT_TRUE(del(*core, "gone"));
    EXPECT_FALSE(stored(*core, "gone"));
    EXPECT_TRUE(is_deleted_mark(*Access::read_slot(*core, slot)));
    EXPECT_EQ(Access::free_slots(*core), std::vector<std::uint64_t>{slot});
    // The free list reached the store with the first transaction.
    auto txn = begin_read_txn(Access::meta_db(*core));
    EXPECT_EQ(load_freelist(*txn)->entries(), std::vector<std::uint64_t>{slot});
    EXPECT_EQ(*collection_len(*core), 1u);
}

// Forces the stored record into the Pending state through put_raw, to show that delete does not
// skip records in that state.
TEST_F(UpsertDeleteTest, PendingRecordsAreDeletedLikeOthers) {
    auto core = open();
    add(*core, {1, 2}, "p");
    ASSERT_TRUE(sync_collection(*core));
    auto r = *stored(*core, "p");
    r.state = RecordState::Pending;
    put_raw(*core, r);
    EXPECT_TRUE(del(*core, "p"));
    EXPECT_FALSE(stored(*core, "p"));
}

#ifdef TESSELLO_FAULT_INJECTION
// The armed commit fault can still be taken afterwards, which shows that deleting an unknown
// identifier never reached a commit.
TEST_F(UpsertDeleteTest, AbsentIdentifierStartsNoWriteTransaction) {
    auto core = open();
    arm_fault(FaultPoint::Commit);
    EXPECT_FALSE(del(*core, "nothing"));
    EXPECT_TRUE(take_fault(FaultPoint::Commit));  // still armed: nothing committed
}

// The first commit fails, so delete reports a Transaction error. The record stays Active, and its
// slot stays unmarked and off the free list, so a later add is given a different slot.
TEST_F(UpsertDeleteTest, FailedTombstoneTakesTheMarkBackAndKeepsTheSlot) {
    auto core = open();
    add(*core, {1, 2}, "a");
    ASSERT_TRUE(sync_collection(*core));
    const auto slot = stored(*core, "a")->slot;
    arm_fault(FaultPoint::Commit);
    auto r = delete_record(*core, "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Transaction);
    EXPECT_EQ(stored(*core, "a")->state, RecordState::Active);
    EXPECT_FALSE(is_deleted_mark(*Access::read_slot(*core, slot)));
    EXPECT_TRUE(Access::free_slots(*core).empty());
    ASSERT_TRUE(fetch_record(*core, "a").value());
    // A new record gets a slot of its own.
    add(*core, {5, 5}, "b");
    ASSERT_TRUE(sync_collection(*core));
    EXPECT_NE(stored(*core, "b")->slot, slot);
}

// With the fault set on the second commit, the first transaction lands (the record becomes a
// Tombstone and its slot is freed) and only the removal fails. Deleting the tombstone later must
// not free the slot a second time, because "new" now holds it; the slot keeps 9.0 and the free
// list stays empty.
TEST_F(UpsertDeleteTest, TombstoneLeftBehindGivesItsSlotBackOnlyOnce) {
    auto core = open();
    add(*core, {1, 2}, "t");
    ASSERT_TRUE(sync_collection(*core));
    const auto slot = stored(*core, "t")->slot;
    arm_fault(FaultPoint::Commit, 1);  // the second transaction fails
    ASSERT_FALSE(delete_record(*core, "t"));
    EXPECT_EQ(stored(*core, "t")->state, RecordState::Tombstone);
    EXPECT_EQ(Access::free_slots(*core), std::vector<std::uint64_t>{slot});
    EXPECT_FALSE(fetch_record(*core, "t").value());

    // The slot goes to a new record; removing the tombstone must not touch it.
    add(*core, {9, 9}, "new");
    ASSERT_TRUE(sync_collection(*core));
    ASSERT_EQ(stored(*core, "new")->slot, slot);
    EXPECT_TRUE(del(*core, "t"));
    EXPECT_FALSE(stored(*core, "t"));
    EXPECT_TRUE(Access::free_slots(*core).empty());
    EXPECT_EQ((*Access::read_slot(*core, slot))[0], 9.0f);
    ASSERT_TRUE(fetch_record(*core, "new").value());
}
#endif

// An upsert of a stored record made while the buffer is held removes the stored record at once,
// while the length stays 1; after sync the new version takes the freed slot. For buffered
// duplicates, the upsert drops the oldest entry ({"n":1}) and appends its own, leaving {"n":2}
// then {"n":3}, and the stored result is the last one.
TEST_F(UpsertDeleteTest, UpsertReplacesStoredAndBufferedRecords) {
    auto core = open();
    add(*core, {1, 1}, "s", R"({"v":"old"})");
    ASSERT_TRUE(sync_collection(*core));
    const auto old_slot = stored(*core, "s")->slot;
    hold_buffer(*core);
    upsert(*core, "s", {2, 2}, R"({"v":"new"})");
    EXPECT_FALSE(stored(*core, "s"));
    EXPECT_EQ(*collection_len(*core), 1u);
    ASSERT_TRUE(sync_collection(*core));
    EXPECT_EQ(stored(*core, "s")->metadata, R"({"v":"new"})");
    EXPECT_EQ(stored(*core, "s")->slot, old_slot);  // the freed slot is the next one handed out

    hold_buffer(*core);
    add(*core, {1, 1}, "b", R"({"n":1})");
    add(*core, {1, 1}, "b", R"({"n":2})");
    upsert(*core, "b", {3, 3}, R"({"n":3})");
    EXPECT_EQ(buffered_ids(*core), (std::vector<std::string>{R"(b:{"n":2})", R"(b:{"n":3})"}));
    ASSERT_TRUE(sync_collection(*core));
    EXPECT_EQ(stored(*core, "b")->metadata, R"({"n":3})");
}

// A dimension mismatch (3 expected, 2 given) and an empty identifier are both refused before
// anything is removed, so the buffered "x" stays.
TEST_F(UpsertDeleteTest, RefusedUpsertRemovesNothing) {
    auto core = open(3);
    hold_buffer(*core);
    add(*core, {1, 1, 1}, "x");
    auto st = upsert_record(*core, "x", std::vector<float>{1, 2}, JsonValue::object({}), std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Dimension mismatch: expected 3, got 2");
    auto bad_id = upsert_record(*core, "", std::vector<float>{1, 2, 3}, JsonValue::object({}), std::nullopt);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().kind(), StoreError::InvalidInput);
    EXPECT_EQ(buffered(*core), 1u);
}

// A record naming slot 40 in a fresh collection points past the vector file. Delete fails with a
// not-found error and leaves both the record and the free list as they were.
TEST_F(UpsertDeleteTest, StoredSlotBeyondTheFileIsReportedAndNothingChanges) {
    auto core = open();
    put_raw(*core, Record{"far", 40, "{}", 0, std::nullopt, RecordState::Active});
    auto r = delete_record(*core, "far");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Record not found: Slot 40 not allocated");
    EXPECT_TRUE(stored(*core, "far"));
    EXPECT_TRUE(Access::free_slots(*core).empty());
}

// The flag is cleared by hand after sync, so only the delete can have set it again.
TEST_F(UpsertDeleteTest, HnswConfigurationMarksTheIndexDirty) {
    auto core = *open_collection(dir / "h", CollectionConfig{"h", 2, Metric::L2, 0, HnswConfig{16, 32, 16, 100, 50, 0.5, 0}});
    add(*core, {1, 1}, "a");
    ASSERT_TRUE(sync_collection(*core));
    Access::index_dirty(*core).store(false);
    EXPECT_TRUE(del(*core, "a"));
    EXPECT_TRUE(Access::index_dirty(*core).load());
}

}  // namespace
}  // namespace tessello
