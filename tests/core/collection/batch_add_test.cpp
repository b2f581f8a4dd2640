/*
 * Tests of add_batch_records on collections opened through CollectionFixture, with each input
 * built by the batch helper. The tests check the ids returned, the stored records and their
 * expiry, and how slots are taken and freed. They cover the order in which input checks fail,
 * identifiers that repeat or are already stored, generated identifiers and empty batches. Under
 * TESSELLO_FAULT_INJECTION, a batch that fails after its checks must leave stored records
 * unchanged and return every slot it took.
 */
#include "collection/batch_add.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "collection/sync.h"
#include "support/collection_fixture.h"
#include "base/fault_injection.h"

namespace tessello {
namespace {

using testing::CollectionFixture;

class BatchAddTest : public CollectionFixture {
protected:
    // Faults are disarmed after every test, so a fault still armed by a test that stopped early
    // cannot fail the next one.
    void TearDown() override {
#ifdef TESSELLO_FAULT_INJECTION
        disarm_faults();
#endif
    }
    // Row i is dims copies of i + 1 and its metadata is {"i":i}, so batch(2) gives rows {1,1},
    // {2,2} and metadata {"i":0}, {"i":1}; ids and ttls stay unset.
    static BatchInput batch(std::size_t n, std::size_t dims = 2) {
        BatchInput b;
        for (std::size_t i = 0; i < n; ++i) {
            b.rows.push_back(std::vector<float>(dims, float(i + 1)));
            b.metadata.push_back(json("{\"i\":" + std::to_string(i) + "}"));
        }
        return b;
    }
};

TEST_F(BatchAddTest, StoresEveryRecordActiveWithItsExpiry) {
    auto core = open();
    auto b = batch(3);
    b.ids = std::vector<std::string>{"a", "b", "c"};
    // A ttl of 3600 gives expires_at = created_at + 3600, nullopt gives no expiry, and 0 makes "c"
    // expire at its own creation time.
    b.ttls = std::vector<std::optional<std::uint64_t>>{3600, std::nullopt, 0};
    auto ids = add_batch_records(*core, std::move(b));
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "c"}));
    auto a = *stored(*core, "a");
    EXPECT_EQ(a.state, RecordState::Active);
    EXPECT_EQ(a.metadata, R"({"i":0})");
    EXPECT_EQ(*a.expires_at, a.created_at + 3600);
    EXPECT_FALSE(stored(*core, "b")->expires_at);
    EXPECT_EQ(*stored(*core, "c")->expires_at, stored(*core, "c")->created_at);
    EXPECT_EQ(*collection_len(*core), 2u);  // c is expired from the start
    // Record "a" came from row 0, so its slot holds the value 1.0 that batch() wrote.
    EXPECT_EQ((*Access::read_slot(*core, a.slot))[0], 1.0f);
    // Nothing is buffered: the batch stores its records itself rather than leaving them to a later
    // sync.
    EXPECT_EQ(buffered(*core), 0u);
}

TEST_F(BatchAddTest, ChecksRunInOrderBeforeAnythingChanges) {
    auto core = open(2);
    auto mismatched_meta = batch(3);
    mismatched_meta.metadata.pop_back();
    auto short_ids = batch(3);
    short_ids.ids = std::vector<std::string>{"x", "y"};
    auto long_ttls = batch(3);
    long_ttls.ids = std::vector<std::string>{"x", "y", "z"};
    long_ttls.ttls = std::vector<std::optional<std::uint64_t>>(4);
    auto bad_row = batch(3);
    // open(2) fixes the dimension at 2, and the error names the first bad row (5 values) rather
    // than the later 7.
    bad_row.rows = {std::vector<float>(2, 1.0f), {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 7}};
    auto empty_id = batch(2);
    empty_id.ids = std::vector<std::string>{"ok", ""};
    auto long_id = batch(1);
    long_id.ids = std::vector<std::string>{std::string(512, 'x')};
    struct Case {
        BatchInput input;
        const char* message;
    } cases[] = {
        {std::move(mismatched_meta), "Invalid input: vectors and metadatas must have same length"},
        {std::move(short_ids), "Invalid input: ids must have same length as vectors"},
        {std::move(long_ttls), "Invalid input: ttls must have same length as vectors"},
        {std::move(bad_row), "Dimension mismatch: expected 2, got 5"},
        {std::move(empty_id), "Invalid input: Record identifier must not be empty"},
        {std::move(long_id), ""},
    };
    for (auto& c : cases) {
        auto r = add_batch_records(*core, std::move(c.input));
        ASSERT_FALSE(r);
        // The 512-character id has no exact message to compare, so only its error kind is checked.
        if (*c.message)
            EXPECT_EQ(r.error().message(), c.message);
        else
            EXPECT_EQ(r.error().kind(), StoreError::InvalidInput);
    }
    // Six rejected batches took no slot and stored nothing, so every check runs before any
    // allocation.
    EXPECT_EQ(Access::slot_count(*core), 0u);
    EXPECT_EQ(stored_count(*core), 0u);
}

TEST_F(BatchAddTest, RepeatedAndAlreadyStoredIdentifiers) {
    auto core = open();
    add(*core, {9, 9}, "old");
    ASSERT_TRUE(sync_collection(*core));
    auto b = batch(3);
    b.ids = std::vector<std::string>{"twice", "old", "twice"};
    auto ids = add_batch_records(*core, std::move(b));
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"twice", "old", "twice"}));
    EXPECT_EQ(stored(*core, "twice")->metadata, R"({"i":2})");
    EXPECT_EQ(stored(*core, "old")->metadata, R"({"i":1})");
    EXPECT_EQ(stored_count(*core), 2u);
    // "old" holds slot 0, and the three rows take slots 1, 2 and 3, so there are 4 slots; the last
    // "twice" row ({"i":2}) wins over the first.
    EXPECT_EQ(Access::slot_count(*core), 4u);
    // The replaced records' slots (the stored "old" one, then the earlier
    // "twice" row's) are free again, in the order they were replaced.
    EXPECT_EQ(Access::free_slots(*core), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(marked_deleted(*core, 0));
    EXPECT_TRUE(marked_deleted(*core, 1));
}

TEST_F(BatchAddTest, GeneratedIdentifiersAreDistinctAndAnEmptyBatchSucceeds) {
    auto core = open();
    auto ids = add_batch_records(*core, batch(50));
    ASSERT_TRUE(ids);
    std::set<std::string> distinct(ids->begin(), ids->end());
    EXPECT_EQ(distinct.size(), 50u);
    // Each generated identifier is 36 characters long.
    for (const auto& id : *ids) EXPECT_EQ(id.size(), 36u);
    // An empty BatchInput succeeds and returns an empty id list.
    auto none = add_batch_records(*core, BatchInput{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

#ifdef TESSELLO_FAULT_INJECTION
// With a Commit fault, slots 0 to 2 are already taken when the batch fails, so they must return to
// the free list for the next batch to reuse, keeping slot_count at 3.
TEST_F(BatchAddTest, FailedFirstTransactionGivesTheSlotsBack) {
    auto core = open();
    arm_fault(FaultPoint::Commit);
    ASSERT_FALSE(add_batch_records(*core, batch(3)));
    EXPECT_EQ(stored_count(*core), 0u);
    auto free = Access::free_slots(*core);
    // Only which slots are free is checked, not their order, so the list is sorted first.
    std::sort(free.begin(), free.end());
    EXPECT_EQ(free, (std::vector<std::uint64_t>{0, 1, 2}));
    ASSERT_TRUE(add_batch_records(*core, batch(3)));
    EXPECT_EQ(Access::slot_count(*core), 3u);
}

// A batch that fails at any step after its checks (the vector write, the
// sync, the commit) leaves every stored record as it was, the one it would
// have replaced included, and gives all its slots back: a small batch, and one
// large enough to write and sync its vectors beside its transaction.
TEST_F(BatchAddTest, AFailedBatchLeavesTheStoredRecordsAsTheyWere) {
    // 3000 rows is the size that, per the comment above, writes and syncs its vectors beside the
    // transaction; each run gets its own directory, named after the fault point and the row count.
    for (const std::size_t rows : {2, 3000})
        for (const FaultPoint point : {FaultPoint::Write, FaultPoint::Fsync, FaultPoint::Commit}) {
            const std::string name = std::string(fault_point_name(point)) + std::to_string(rows);
            SCOPED_TRACE(name);
            auto core = *open_collection(dir / name, CollectionConfig{name, 2, Metric::L2, 0, std::nullopt});
            auto first = batch(1);
            first.ids = std::vector<std::string>{"p0"};
            ASSERT_TRUE(add_batch_records(*core, std::move(first)));
            const Record before = *stored(*core, "p0");

            auto b = batch(rows);
            // The ids run from p0 to p(rows-1), so the batch would replace the stored p0.
            b.ids.emplace();
            for (std::size_t i = 0; i < rows; ++i) b.ids->push_back("p" + std::to_string(i));
            arm_fault(point);
            ASSERT_FALSE(add_batch_records(*core, std::move(b)));
            disarm_faults();
            EXPECT_EQ(stored(*core, "p0"), before);
            EXPECT_EQ(stored_count(*core), 1u);
            EXPECT_EQ(*collection_len(*core), 1u);
            auto free = Access::free_slots(*core);
            std::sort(free.begin(), free.end());
            std::vector<std::uint64_t> expected(rows);
            // p0 keeps slot 0 and the failed batch took slots 1 to rows, so for rows = 2 the free
            // list must be {1, 2}.
            std::iota(expected.begin(), expected.end(), std::uint64_t{1});
            EXPECT_EQ(free, expected);
        }
}
#endif

// The transaction of a batch larger than the key-value map must make the map
// grow rather than fail.
TEST_F(BatchAddTest, ABatchLargerThanTheMapStillActivatesEveryRecord) {
    // The map is 8 << 20 bytes (8 MiB), while 6000 records carrying about 2000 bytes of padding
    // each need roughly 12 MB.
    constexpr std::size_t kSmallMap = 8 << 20;
    auto core = *open_collection(dir / "small", CollectionConfig{"small", 2, Metric::L2, 0, std::nullopt}, kSmallMap);
    BatchInput b = batch(6000);
    const std::string padding(2000, 'p');
    for (std::size_t i = 0; i < b.metadata.size(); ++i) {
        JsonValue m = json("{\"i\":" + std::to_string(i) + "}");
        m.as_object().insert_or_assign("pad", JsonValue::string(padding));
        b.metadata[i] = m;
    }
    auto ids = add_batch_records(*core, std::move(b));
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*collection_len(*core), 6000u);
    // The map had to grow past its starting size for the commit to succeed.
    EXPECT_GT(Access::meta_db(*core).map_size(), kSmallMap);
}

TEST_F(BatchAddTest, HnswConfigurationMarksTheIndexDirtyEvenForAnEmptyBatch) {
    auto core = *open_collection(dir / "h", CollectionConfig{"h", 2, Metric::L2, 0, HnswConfig{16, 32, 16, 100, 50, 0.5, 0}});
    // The flag is cleared first, so only the empty batch can set it again.
    Access::index_dirty(*core).store(false);
    ASSERT_TRUE(add_batch_records(*core, BatchInput{}));
    EXPECT_TRUE(Access::index_dirty(*core).load());
}

}  // namespace
}  // namespace tessello
