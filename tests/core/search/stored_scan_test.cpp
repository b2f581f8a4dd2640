/*
 * Checks search_stored against a reference that walks the records table itself, keeps each live
 * record whose metadata passes the filter, and ranks those candidates with search_candidates.
 * SetUp fills one KvStore table and one vector store with 9000 records whose vectors take few
 * values, so equal scores are common. The reference and scan_in pass identical query, metric,
 * store, k and last argument, so any difference in ids or exact scores comes from how
 * search_stored collects candidates. Further tests check that the scan reads the caller's snapshot
 * and reports the first undecodable value in key order.
 */
#include "search/stored_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "json/json_reader.h"
#include "search/exact.h"
#include "search/filter/matches_filter.h"
#include "search/filter/parse_where.h"
#include "storage/records_table.h"
#include "support/temp_dir.h"

namespace tessello {
namespace {

using testing::TempDir;

constexpr Metric kL2 = Metric::L2;

// Several batches' worth of stored records with many equal scores, some
// deleted slots, dead records and unparsable metadata.
class StoredScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::move(*KvStore::open(dir / "meta.redb", {kRecordsTable}));
        store.emplace(*create_vector_store(dir / "vectors.bin", 2));
        std::mt19937 rng(5);
        auto w = begin_write_txn(*db);
        for (int i = 0; i < kRecords; ++i) {
            const std::uint64_t slot = *store->append_slot();
            // Components are 0..8 and 0..2, so only 27 distinct points spread over 9000 records,
            // and each distance to the query repeats many times.
            const float v[2] = {float(rng() % 9), float(rng() % 3)};
            ASSERT_TRUE(store->write_slot(slot, v));
            // The record written for this slot stays Active, so the reference still lists it as a
            // candidate and both sides rely on search_candidates to handle the deleted slot the
            // same way.
            if (i % 97 == 0) {
                ASSERT_TRUE(store->mark_deleted(slot));
            }
            char id[32];
            // Keys in another order than slots, as generated identifiers are.
            std::snprintf(id, sizeof id, "k%08u", static_cast<unsigned>(rng()));
            // Metadata {"g": i % 4} lets the {"g":1} filter match about a quarter of the records.
            Record r{id, slot, "{\"g\":" + std::to_string(i % 4) + "}", 0, std::nullopt, RecordState::Active};
            if (i % 50 == 1) r.state = RecordState::Tombstone;
            if (i % 61 == 2) r.expires_at = 1;
            if (i % 73 == 3) r.metadata = "{not json";
            ASSERT_TRUE(put_record(*w, r));
        }
        ASSERT_TRUE(w->commit());
    }

    // The reference: a plain walk selecting candidates, then search_candidates.
    std::vector<SearchHit> reference(const std::vector<FilterCondition>* filter, std::uint64_t k) {
        auto txn = begin_read_txn(*db);
        auto cursor = txn->scan(kRecordsTable);
        std::vector<ScanCandidate> candidates;
        // next() yields a Result of an optional entry; the loop stops when the optional is empty,
        // i.e. at the end of the table.
        while (auto e = *cursor->next()) {
            auto r = *decode_record_view(e->value);
            if (!is_record_live(r, now_unix_secs())) continue;
            if (filter && !matches_filter(*filter, metadata_value(r.metadata))) continue;
            candidates.push_back(ScanCandidate{r.slot, r});
        }
        // The last argument is 10·k only for a non-empty filter; scan_in computes it with the same
        // expression so both sides are called alike.
        return search_candidates(candidates, query, kL2, *store, k, filter && !filter->empty() ? 10 * k : k);
    }

    Result<std::vector<SearchHit>> scan(const std::vector<FilterCondition>* filter, std::uint64_t k) {
        auto txn = begin_read_txn(*db);
        return scan_in(*txn, filter, k);
    }
    Result<std::vector<SearchHit>> scan_in(const ReadTxn& txn, const std::vector<FilterCondition>* filter,
                                           std::uint64_t k) {
        return search_stored(txn, query, kL2, *store, filter, k, filter && !filter->empty() ? 10 * k : k);
    }
    // Scores are compared with exact equality, so both paths must compute every distance
    // identically.
    static void expect_same(const std::vector<SearchHit>& got, const std::vector<SearchHit>& expected) {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].id, expected[i].id) << "at " << i;
            ASSERT_EQ(got[i].score, expected[i].score) << "at " << i;
        }
    }

    static constexpr int kRecords = 9000;
    TempDir dir;
    std::unique_ptr<KvStore> db;
    std::optional<VectorStore> store;
    // The query sits in the middle of the value grid, so ties come from both sides: (3,1) and
    // (5,1) are both at L2 distance 1.
    const std::vector<float> query = {4, 1};
};

TEST_F(StoredScanTest, EqualsTheWalkThenScanOfEveryCandidate) {
    const auto g1 = parse_where(*parse_json(R"({"g":1})"));
    const std::vector<FilterCondition> empty;
    // Covers no filter, an empty condition list and a real condition, since the last argument
    // differs between the empty and non-empty case.
    for (const std::vector<FilterCondition>* filter : {static_cast<const std::vector<FilterCondition>*>(nullptr),
                                                        &empty, &g1}) {
        // 20000 exceeds the 9000 stored records, so every candidate is ranked.
        for (std::uint64_t k : {1u, 10u, 250u, 20000u}) {
            auto got = scan(filter, k);
            ASSERT_TRUE(got) << got.error().message();
            expect_same(*got, reference(filter, k));
        }
    }
}

TEST_F(StoredScanTest, SeesTheCallersTransactionNotALaterCommit) {
    // Opened before the extra record is committed; reference also opens its own read before that
    // commit, so expected reflects the same state.
    auto before = begin_read_txn(*db);
    const auto expected = reference(nullptr, 5);
    {
        // A record that ranks first (best score, first key), committed after `before`.
        const std::uint64_t slot = *store->append_slot();
        // Equal to the query, so its distance is 0, and key "k0" sorts before every "k%08u" key,
        // making it the first hit for any later scan.
        const float v[2] = {4, 1};
        ASSERT_TRUE(store->write_slot(slot, v));
        auto w = begin_write_txn(*db);
        ASSERT_TRUE(put_record(*w, Record{"k0", slot, "{}", 0, std::nullopt, RecordState::Active}));
        ASSERT_TRUE(w->commit());
    }
    // Scanning the older transaction must still give the old top 5, while a fresh transaction
    // returns "k0" first.
    auto got = scan_in(*before, nullptr, 5);
    ASSERT_TRUE(got);
    expect_same(*got, expected);
    auto now = scan(nullptr, 1);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->at(0).id, "k0");
}

TEST_F(StoredScanTest, FirstUndecodableValueInKeyOrderIsTheError) {
    auto w = begin_write_txn(*db);
    const std::uint8_t cut[] = {1, 0, 0};
    auto bad_tag = encode_record(Record{"x", 0, "{}", 0, std::nullopt, RecordState::Active});
    // Overwrites one byte of an encoded record with 7, which the decoder rejects as an enum tag.
    bad_tag[8 + 1 + 8 + 8 + 2 + 8] = 7;
    ASSERT_TRUE(w->put(kRecordsTable, "k0000", bad_tag));  // sorts before every generated key
    ASSERT_TRUE(w->put(kRecordsTable, "kzzzz", cut));       // and this one after them
    ASSERT_TRUE(w->commit());
    auto got = scan(nullptr, 5);
    ASSERT_FALSE(got);
    // The message comes from the bad tag under "k0000", not from the short value under "kzzzz", so
    // the scan stops at the first failure in key order.
    EXPECT_EQ(got.error().message(), "Serialization error: tag for enum is not valid, found 7");
}

}  // namespace
}  // namespace tessello
