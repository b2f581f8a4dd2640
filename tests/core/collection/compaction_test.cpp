#include "collection/compaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "collection/batch_add.h"
#include "collection/search_collection.h"
#include "collection/sync.h"
#include "collection/upsert_delete.h"
#include "support/collection_fixture.h"
#include "support/consistency_check.h"
#include "base/fault_injection.h"

namespace tessello {
namespace {

using testing::CollectionFixture;

class CompactionTest : public CollectionFixture {
protected:
    void TearDown() override {
#ifdef TESSELLO_FAULT_INJECTION
        disarm_faults();
#endif
    }
    static CompactStats compact(Collection& c) {
        auto r = compact_collection(c);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : CompactStats{};
    }
    // A stored record written straight into the table.
    static void put(Collection& c, std::string id, std::uint64_t slot, RecordState state,
                    std::optional<std::uint64_t> expires = std::nullopt) {
        put_raw(c, Record{std::move(id), slot, "{}", 0, expires, state});
    }
};

TEST_F(CompactionTest, NothingStoredYet) {
    auto core = open();
    add(*core, {1, 1}, "buffered", "{}", 0);  // expired, but only buffered
    auto stats = compact(*core);
    EXPECT_EQ(stats.expired_removed + stats.tombstones_removed + stats.bytes_freed, 0u);
    EXPECT_EQ(buffered(*core), 1u);
}

TEST_F(CompactionTest, RemovesExpiredAndTombstonesAndCountsEachOnce) {
    auto core = open(4);
    hold_buffer(*core);
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) add(*core, {1, 1, 1, 1}, id);
    ASSERT_TRUE(sync_collection(*core));
    const std::uint64_t now = now_unix_secs();
    put(*core, "a", 0, RecordState::Active, now);          // expires this second
    put(*core, "b", 1, RecordState::Tombstone, now - 5);   // expired tombstone: counted as expired
    put(*core, "c", 2, RecordState::Pending, 1);           // expired pending
    put(*core, "d", 3, RecordState::Pending);              // stays
    put(*core, "e", 4, RecordState::Active, now + 100);    // stays
    auto stats = compact(*core);
    EXPECT_EQ(stats.expired_removed, 3u);
    EXPECT_EQ(stats.tombstones_removed, 0u);
    // The tombstone's slot was given back when it became one; only a and c free theirs.
    EXPECT_EQ(stats.bytes_freed, 2u * 16);
    EXPECT_EQ(stored_count(*core), 3u);  // d, e, f
    EXPECT_TRUE(is_deleted_mark(*Access::read_slot(*core, 0)));
    EXPECT_FALSE(is_deleted_mark(*Access::read_slot(*core, 1)));
    // Key order: the last removed (c) is the first reused.
    EXPECT_EQ(Access::free_slots(*core), (std::vector<std::uint64_t>{0, 2}));
    {
        auto txn = begin_read_txn(Access::meta_db(*core));
        EXPECT_EQ(load_freelist(*txn)->entries(), (std::vector<std::uint64_t>{0, 2}));  // as stored
    }
    auto again = compact(*core);
    EXPECT_EQ(again.expired_removed + again.tombstones_removed + again.bytes_freed, 0u);
}

TEST_F(CompactionTest, NanVectorsAndSlotsBeyondTheFile) {
    auto core = open();
    add(*core, {2, 1}, "nan", "{}", 0);
    ASSERT_TRUE(sync_collection(*core));
    write_raw_slot(*core, stored(*core, "nan")->slot, {NAN, 1});
    put(*core, "beyond", 77, RecordState::Active, 1);
    auto stats = compact(*core);
    EXPECT_EQ(stats.expired_removed, 2u);
    EXPECT_EQ(stats.bytes_freed, 0u);
    // A slot the file does not have is never handed out.
    EXPECT_EQ(Access::free_slots(*core), std::vector<std::uint64_t>{0});
    EXPECT_EQ(stored_count(*core), 0u);
}

// What one stored record is when compaction starts, and what compaction
// must do with it.
enum class Expiry { None, Past, ThisSecond, Future };
enum class SlotOf { Own, BeyondTheFile, LiveRecord };
enum class Fate { Stays, Expired, Tombstone };

struct RecordCase {
    const char* id;  // the table holds the rows in this (key) order
    RecordState state;
    Expiry expiry;
    SlotOf slot;
    bool nan_vector;         // its vector's first component is NaN
    bool free_and_marked;    // f+m: slot listed free and marked before (a failed delete's Tombstone)
    bool listed_free;        // slot listed free (unmarked) while the record names it
    bool replaced_meanwhile; // stored again, unexpired, between the walk and the removal
    Fate fate;
    bool marked;    // compaction marks its slot deleted (counts in bytes_freed)
    bool appended;  // compaction appends its slot to the free list
};

// Every kind of record a compaction meets, in one collection: what stays,
// what each removal counts as, which slots are marked and freed, and the
// free list's order (stored and in memory) afterwards.
TEST_F(CompactionTest, EndStateOfEveryKindOfRecord) {
    using S = RecordState;
    const RecordCase cases[] = {
        // id                   state         expiry               slot                  nan    f+m    listed replaced fate              marked appended
        {"a_expired",           S::Active,    Expiry::Past,        SlotOf::Own,          false, false, false, false,   Fate::Expired,    true,  true},
        {"b_expired_pending",   S::Pending,   Expiry::Past,        SlotOf::Own,          false, false, false, false,   Fate::Expired,    true,  true},
        // Its slot went back when it became one and holds h_live's vector now.
        {"c_tomb_reused",       S::Tombstone, Expiry::None,        SlotOf::LiveRecord,   false, false, false, false,   Fate::Tombstone,  false, false},
        {"d_tomb_free",         S::Tombstone, Expiry::None,        SlotOf::Own,          false, true,  false, false,   Fate::Tombstone,  false, false},
        {"e_beyond",            S::Active,    Expiry::Past,        SlotOf::BeyondTheFile, false, false, false, false,  Fate::Expired,    false, false},
        {"e_expired_tomb",      S::Tombstone, Expiry::Past,        SlotOf::Own,          false, false, false, false,   Fate::Expired,    false, false},
        {"f_nan",               S::Active,    Expiry::ThisSecond,  SlotOf::Own,          true,  false, false, false,   Fate::Expired,    false, true},
        {"g_already_free",      S::Active,    Expiry::Past,        SlotOf::Own,          false, false, true,  false,   Fate::Expired,    true,  false},
        {"h_live",              S::Active,    Expiry::Future,      SlotOf::Own,          false, false, false, false,   Fate::Stays,      false, false},
        {"h_live_pending",      S::Pending,   Expiry::None,        SlotOf::Own,          false, false, false, false,   Fate::Stays,      false, false},
        {"i_replaced",          S::Active,    Expiry::Past,        SlotOf::Own,          false, false, false, true,    Fate::Stays,      false, false},
        {"j_expired",           S::Active,    Expiry::Past,        SlotOf::Own,          false, false, false, false,   Fate::Expired,    true,  true},
    };
    auto core = open();
    hold_buffer(*core);  // the clock stands still: "this second" stays this second
    const std::uint64_t now = now_unix_secs();
    auto expires = [&](Expiry e) -> std::optional<std::uint64_t> {
        switch (e) {
            case Expiry::None: return std::nullopt;
            case Expiry::Past: return now - 10;
            case Expiry::ThisSecond: return now;
            case Expiry::Future: return now + 1000;
        }
        return std::nullopt;
    };
    // Records with a slot of their own are added in key order: slots 0, 1, ...
    std::map<std::string, std::uint64_t> slot_of;
    for (const auto& c : cases) {
        if (c.slot != SlotOf::Own) continue;
        const std::uint64_t next = slot_of.size();
        slot_of[c.id] = next;
        add(*core, {float(next + 1), 1}, c.id);
    }
    ASSERT_TRUE(sync_collection(*core));
    // As a file written before vectors holding a NaN were refused.
    for (const auto& c : cases)
        if (c.nan_vector) write_raw_slot(*core, slot_of.at(c.id), {NAN, 1});
    const std::uint64_t slot_count = Access::slot_count(*core);
    std::vector<std::uint64_t> free_before;
    for (const auto& c : cases) {
        if (c.slot == SlotOf::BeyondTheFile) slot_of[c.id] = slot_count + 1000;
        if (c.slot == SlotOf::LiveRecord) slot_of[c.id] = slot_of.at("h_live");
        put(*core, c.id, slot_of[c.id], c.state, expires(c.expiry));
        if (c.free_and_marked) {
            ASSERT_TRUE(Access::vectors_exclusive(*core)->mark_deleted(slot_of[c.id]));
        }
        if (c.free_and_marked || c.listed_free) {
            Access::free_slot(*core, slot_of[c.id]);
            free_before.push_back(slot_of[c.id]);
        }
    }
    ASSERT_TRUE(Access::store_free_list(*core, {}));

    // The replacement lands while the compaction waits for its first
    // removal (it has walked the table by then; should it not have, it
    // never sees the record expired, and the end is the same).
    const Record replaced{"i_replaced", slot_of.at("i_replaced"), R"({"again":1})", now, std::nullopt, S::Active};
    std::optional<Result<CompactStats>> result;
    std::thread compacting;
    {
        auto no_removal = Access::delete_exclusive(*core);
        compacting = std::thread([&] { result = compact_collection(*core); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& c : cases)
            if (c.replaced_meanwhile) put_raw(*core, replaced);
    }
    compacting.join();
    ASSERT_TRUE(result && *result) << (result && !*result ? (*result).error().message() : "no result");
    const CompactStats& stats = **result;

    CompactStats expected_stats;
    std::vector<std::uint64_t> expected_free = free_before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::uint64_t slot = slot_of.at(c.id);
        if (c.fate == Fate::Expired) ++expected_stats.expired_removed;
        if (c.fate == Fate::Tombstone) ++expected_stats.tombstones_removed;
        if (c.marked) expected_stats.bytes_freed += 2 * 4;
        if (c.appended) expected_free.push_back(slot);
        auto now_stored = stored(*core, c.id);
        if (c.fate != Fate::Stays) {
            EXPECT_FALSE(now_stored);
        } else if (!now_stored) {
            ADD_FAILURE() << "removed";
        } else {
            const Record as_put{c.id, slot, "{}", 0, expires(c.expiry), c.state};
            EXPECT_EQ(*now_stored, c.replaced_meanwhile ? replaced : as_put);
        }
        if (slot < slot_count) {
            EXPECT_EQ(marked_deleted(*core, slot), c.marked || c.nan_vector || c.free_and_marked);
        }
    }
    EXPECT_EQ(stats.expired_removed, expected_stats.expired_removed);
    EXPECT_EQ(stats.tombstones_removed, expected_stats.tombstones_removed);
    EXPECT_EQ(stats.bytes_freed, expected_stats.bytes_freed);
    EXPECT_EQ(Access::free_slots(*core), expected_free);
    {
        auto txn = begin_read_txn(Access::meta_db(*core));
        EXPECT_EQ(load_freelist(*txn)->entries(), expected_free);
    }
    EXPECT_EQ(Access::slot_count(*core), slot_count);
    EXPECT_EQ(*collection_len(*core), 2u);  // h_live, i_replaced (a Pending record is not live)
    // Nothing is left to remove.
    auto again = compact(*core);
    EXPECT_EQ(again.expired_removed + again.tombstones_removed + again.bytes_freed, 0u);
    EXPECT_EQ(Access::free_slots(*core), expected_free);
}

// A long work list ends where removing one record after another ends: the
// same counts, marks and free list, in key order across the whole list.
TEST_F(CompactionTest, ManyRecordsEndAsRemovedOneByOne) {
    constexpr std::uint64_t kCount = 9000;
    auto core = open();
    hold_buffer(*core);
    auto id_of = [](std::uint64_t i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "r%05llu", static_cast<unsigned long long>(i));
        return std::string(buf);
    };
    {
        BatchInput batch;
        batch.ids.emplace();
        for (std::uint64_t i = 0; i < kCount; ++i) {
            batch.rows.push_back({float(i + 1), 1});
            batch.metadata.push_back(json("{}"));
            batch.ids->push_back(id_of(i));
        }
        ASSERT_TRUE(add_batch_records(*core, std::move(batch)));
    }
    const std::uint64_t slot_count = Access::slot_count(*core);
    const std::uint64_t now = now_unix_secs();
    // By i % 6: expired, live, a failed delete's Tombstone (slot marked and
    // free), expired Pending, expired beyond the file, expired Tombstone.
    std::vector<std::uint64_t> expected_free;
    std::vector<std::uint64_t> freed_in_key_order;
    CompactStats expected;
    {
        auto w = begin_write_txn(Access::meta_db(*core));
        for (std::uint64_t i = 0; i < kCount; ++i) {
            Record r{id_of(i), i, "{}", 0, now - 1, RecordState::Active};
            switch (i % 6) {
                case 0: freed_in_key_order.push_back(i); ++expected.expired_removed; break;
                case 1: r.expires_at = std::nullopt; break;
                case 2:
                    r.expires_at = std::nullopt;
                    r.state = RecordState::Tombstone;
                    ASSERT_TRUE(Access::vectors_exclusive(*core)->mark_deleted(i));
                    Access::free_slot(*core, i);
                    expected_free.push_back(i);
                    ++expected.tombstones_removed;
                    break;
                case 3: r.state = RecordState::Pending; freed_in_key_order.push_back(i); ++expected.expired_removed; break;
                case 4: r.slot = slot_count + i; ++expected.expired_removed; break;
                case 5: r.state = RecordState::Tombstone; ++expected.expired_removed; break;
            }
            ASSERT_TRUE(put_record(*w, r));
        }
        ASSERT_TRUE(w->commit());
    }
    ASSERT_TRUE(Access::store_free_list(*core, {}));
    expected_free.insert(expected_free.end(), freed_in_key_order.begin(), freed_in_key_order.end());
    expected.bytes_freed = freed_in_key_order.size() * 2 * 4;

    auto stats = compact(*core);
    EXPECT_EQ(stats.expired_removed, expected.expired_removed);
    EXPECT_EQ(stats.tombstones_removed, expected.tombstones_removed);
    EXPECT_EQ(stats.bytes_freed, expected.bytes_freed);
    EXPECT_EQ(Access::free_slots(*core), expected_free);
    {
        auto txn = begin_read_txn(Access::meta_db(*core));
        EXPECT_EQ(load_freelist(*txn)->entries(), expected_free);
    }
    EXPECT_EQ(stored_count(*core), kCount / 6);
    EXPECT_EQ(*collection_len(*core), kCount / 6);
    std::uint64_t wrong_marks = 0;
    for (std::uint64_t i = 0; i < kCount; ++i) {
        const bool should = i % 6 == 0 || i % 6 == 2 || i % 6 == 3;
        wrong_marks += marked_deleted(*core, i) != should;
    }
    EXPECT_EQ(wrong_marks, 0u);
}

// A compaction of many chunks while other threads add (taking the slots
// each chunk frees), replace and delete records, some of those it is
// removing, and search: none fails, every acknowledged write stays, and no
// slot ends named by two records or named and free.
TEST_F(CompactionTest, ChunksBesideWritersAndSearches) {
    constexpr int kRecords = 12000;
    auto core = open(4);
    auto id_of = [](int i) { return "r" + std::to_string(100000 + i); };
    auto value_of = [](int i, int version) {
        return testing::RecordValue{{float(i), float(version), 1, 2}, "{\"v\":" + std::to_string(version) + "}"};
    };
    testing::ExpectedRecords expected;
    {
        BatchInput batch;
        batch.ids.emplace();
        batch.ttls.emplace();
        for (int i = 0; i < kRecords; ++i) {
            const auto v = value_of(i, 0);
            batch.rows.push_back(v.vector);
            batch.metadata.push_back(json(v.metadata));
            batch.ids->push_back(id_of(i));
            // Every other record has expired.
            batch.ttls->push_back(i % 2 ? std::nullopt : std::optional<std::uint64_t>(0));
            if (i % 2) expected.settle(id_of(i), v);
        }
        ASSERT_TRUE(add_batch_records(*core, std::move(batch)));
    }
    std::barrier start(5);
    std::atomic<bool> compacted{false};
    std::vector<std::thread> threads;
    std::vector<testing::ExpectedRecords> written(3);
    threads.emplace_back([&] {
        start.arrive_and_wait();
        auto stats = compact_collection(*core);
        EXPECT_TRUE(stats) << stats.error().message();
        compacted = true;
    });
    threads.emplace_back([&] {  // adds, flushed as the buffer fills
        start.arrive_and_wait();
        for (int i = 0; i < 600; ++i) {
            const auto v = value_of(kRecords + i, 1);
            add(*core, v.vector, "n" + std::to_string(i), v.metadata);
            written[0].settle("n" + std::to_string(i), v);
        }
    });
    threads.emplace_back([&] {  // upserts of expired records, the last removed first, and of live ones
        start.arrive_and_wait();
        for (int i = 0; i < 400; ++i) {
            const int k = i % 4 == 3 ? (i * 29) % kRecords : kRecords - 2 - 2 * i;
            const auto v = value_of(k, 2);
            auto st = upsert_record(*core, id_of(k), v.vector, json(v.metadata), std::nullopt);
            EXPECT_TRUE(st) << st.error().message();
            written[1].settle(id_of(k), v);
        }
    });
    threads.emplace_back([&] {  // deletes of live and of expired records
        start.arrive_and_wait();
        for (int i = 0; i < 400; ++i) {
            const int k = (i * 31 + 7) % kRecords;
            auto removed = delete_record(*core, id_of(k));
            EXPECT_TRUE(removed) << removed.error().message();
            written[2].settle(id_of(k), std::nullopt);
        }
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        while (!compacted) {
            auto hits = search_collection(*core, std::vector<float>{1, 1, 1, 2}, 10, nullptr);
            EXPECT_TRUE(hits) << hits.error().message();
        }
    });
    for (auto& t : threads) t.join();
    for (const auto& [id, outcomes] : written[0].ids()) expected.settle(id, outcomes.front());
    for (const auto& [id, outcomes] : written[1].ids()) expected.settle(id, outcomes.front());
    // A deleted record is gone, unless an upsert stored it again after the delete.
    for (const auto& [id, outcomes] : written[2].ids()) {
        expected.settle(id, std::nullopt);
        if (written[1].ids().contains(id)) expected.allow(id, written[1].ids().at(id).front());
    }
    ASSERT_TRUE(sync_collection(*core));
    auto report = testing::check_collection(*core, expected);
    for (const auto& v : report.violations) ADD_FAILURE() << v;
}

#ifdef TESSELLO_FAULT_INJECTION
TEST_F(CompactionTest, TombstoneOfAFailedDeleteLeavesTheReusedSlotAlone) {
    auto core = open();
    add(*core, {1, 1}, "t");
    ASSERT_TRUE(sync_collection(*core));
    arm_fault(FaultPoint::Commit, 1);
    ASSERT_FALSE(delete_record(*core, "t"));  // leaves a Tombstone, slot 0 free
    add(*core, {5, 5}, "new");                 // takes slot 0
    ASSERT_TRUE(sync_collection(*core));
    auto stats = compact(*core);
    EXPECT_EQ(stats.tombstones_removed, 1u);
    EXPECT_EQ(stats.bytes_freed, 0u);
    EXPECT_TRUE(Access::free_slots(*core).empty());
    EXPECT_EQ((*Access::read_slot(*core, 0))[0], 5.0f);
}

// A failed transaction of a long work list: the chunks before it removed,
// its records and the later ones stored as they were, their slots neither
// marked nor listed, and the error returned; the next compaction ends where
// an uninterrupted one would.
TEST_F(CompactionTest, FailedChunkLeavesItAndTheLaterOnesAsTheyWere) {
    auto core = open();
    hold_buffer(*core);
    BatchInput batch;
    batch.ids.emplace();
    batch.ttls.emplace();
    std::vector<testing::Removable> expired;
    for (std::uint64_t i = 0; i < 3000; ++i) {
        batch.rows.push_back({float(i + 1), 1});
        batch.metadata.push_back(json("{}"));
        batch.ids->push_back("e" + std::to_string(10000 + i));
        batch.ttls->push_back(0);
        expired.push_back({batch.ids->back(), i});
    }
    ASSERT_TRUE(add_batch_records(*core, std::move(batch)));
    arm_fault(FaultPoint::Commit, 1);  // the second transaction
    auto r = compact_collection(*core);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Transaction);
    auto left = testing::check_removed_prefix(*core, expired);
    EXPECT_TRUE(left.violations.empty()) << left.violations.front();
    EXPECT_GT(left.removed, 0u);
    EXPECT_LT(left.removed, expired.size());
    for (std::uint64_t i = 0; i < expired.size(); ++i)
        EXPECT_EQ(marked_deleted(*core, i), i < left.removed) << "slot " << i;
    {
        auto txn = begin_read_txn(Access::meta_db(*core));
        EXPECT_EQ(load_freelist(*txn)->entries(), Access::free_slots(*core));
    }
    auto rest = compact(*core);
    EXPECT_EQ(rest.expired_removed, expired.size() - left.removed);
    EXPECT_EQ(rest.bytes_freed, (expired.size() - left.removed) * 2 * 4);
    auto all = testing::check_removed_prefix(*core, expired);
    EXPECT_TRUE(all.violations.empty()) << all.violations.front();
    EXPECT_EQ(all.removed, expired.size());
}

TEST_F(CompactionTest, FailedRemovalTakesTheMarkBackAndKeepsTheSlot) {
    auto core = open();
    add(*core, {3, 3}, "x", "{}", 0);
    ASSERT_TRUE(sync_collection(*core));
    arm_fault(FaultPoint::Commit);
    auto r = compact_collection(*core);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Transaction);
    EXPECT_TRUE(stored(*core, "x"));
    EXPECT_FALSE(is_deleted_mark(*Access::read_slot(*core, 0)));
    EXPECT_TRUE(Access::free_slots(*core).empty());
    EXPECT_EQ(compact(*core).expired_removed, 1u);
}
#endif

}  // namespace
}  // namespace tessello
