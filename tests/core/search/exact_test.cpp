/*
 * Exercises exact search over stored slots and over buffered in-memory records. A fixture fills a
 * two-dimension vector store so that each candidate's score follows from one value. The tests then
 * check that search_candidates returns hits best-first, keeps candidate order among ties, skips
 * deleted or unallocated slots and turns unparsable metadata into null. Each parallel scan must
 * produce the same scored pairs, in the same order, as its sequential counterpart. search_pending
 * is checked over records held in memory, where record state, expiry and an optional parsed filter
 * decide which records are scored.
 */
#include "search/exact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "json/json_reader.h"
#include "search/filter/parse_where.h"
#include "support/temp_dir.h"

namespace tessello {
namespace {

using testing::TempDir;

// Short aliases for the two metrics ranked here: L2 puts lower scores first, Dot higher ones.
constexpr Metric kL2 = Metric::L2;
constexpr Metric kDot = Metric::Dot;

// A 2-dimension store whose slot i holds (values[i], 0), with candidates in
// slot order named "c00000", "c00001", ...
class ExactScanTest : public ::testing::Test {
protected:
    // Candidate i is given slot i, which assumes append_slot on the fresh store hands out 0, 1, 2,
    // ... in turn.
    void fill(const std::vector<float>& values) {
        store.emplace(*create_vector_store(dir / "vectors.bin", 2));
        names.clear();
        candidates.clear();
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint64_t slot = *store->append_slot();
            const float v[2] = {values[i], 0.0f};
            // An ASSERT here returns only from fill, not from the calling test, but a failed write
            // still fails the test.
            ASSERT_TRUE(store->write_slot(slot, v));
            char id[32];
            // Five zero-padded digits keep names in slot order as strings up to 99999, e.g. slot 7
            // gives c00007.
            std::snprintf(id, sizeof id, "c%05zu", i);
            names.emplace_back(id);
        }
        // Candidates are built in a second loop, once names has stopped growing, so no later
        // emplace_back reallocates names after a candidate was made from names[i].
        for (std::size_t i = 0; i < values.size(); ++i)
            candidates.push_back(ScanCandidate{i, RecordView{names[i], i, "{}", 0, std::nullopt, RecordState::Active}});
    }
    static std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.id);
        return out;
    }

    TempDir dir;
    std::optional<VectorStore> store;
    std::vector<std::string> names;
    std::vector<ScanCandidate> candidates;
    // With the query at the origin, an L2 score grows with |values[i]|, so the fill values alone
    // decide the ranking.
    const std::vector<float> origin = {0.0f, 0.0f};
};

TEST_F(ExactScanTest, ZeroKGivesNoHits) {
    fill({1, 2, 3});
    // The fifth argument is k and the sixth the cap; with k of 0, even a non-empty candidate set
    // must give no hits.
    EXPECT_TRUE(search_candidates(candidates, origin, kL2, *store, 0, 0).empty());
    const Record record{"p", 0, "{}", 0, std::nullopt, RecordState::Active};
    const std::vector<float> vector = {1, 1};
    // search_pending is held to the same rule with one active, unexpiring record and no filter
    // (nullptr).
    const std::vector<BufferedCandidate> pending = {{&record, vector}};
    EXPECT_TRUE(search_pending(pending, origin, kL2, nullptr, 0).empty());
}

TEST_F(ExactScanTest, TiesKeepCandidateOrderAndAFullCollectorDropsEqualScores) {
    fill({2, 1, 2, 1, 3});
    // L2 from the origin scores the values 2,1,2,1,3, so c00001 and c00003 lead; c00000 and c00002
    // tie for third, and only the earlier c00000 enters the full three-entry collector.
    EXPECT_EQ(ids(search_candidates(candidates, origin, kL2, *store, 3, 3)),
              (std::vector<std::string>{"c00001", "c00003", "c00000"}));
    // Dot with (1,0) scores the values themselves, higher first: c00004 (3) leads, then c00000
    // beats the equal c00002 because it came first.
    EXPECT_EQ(ids(search_candidates(candidates, std::vector<float>{1, 0}, kDot, *store, 2, 2)),
              (std::vector<std::string>{"c00004", "c00000"}));
}

TEST_F(ExactScanTest, LargerCapChangesNothing) {
    std::vector<float> values;
    // i % 13 over 300 slots gives 24 zeros, so the top ten are decided purely by tie order, and a
    // cap of 100 must pick the same first ten as a cap of 10.
    for (int i = 0; i < 300; ++i) values.push_back(float(i % 13));
    fill(values);
    EXPECT_EQ(ids(search_candidates(candidates, origin, kL2, *store, 10, 100)),
              ids(search_candidates(candidates, origin, kL2, *store, 10, 10)));
}

TEST_F(ExactScanTest, UnallocatedAndDeletedSlotsAreSkipped) {
    fill({1, 2, 3});
    // Slot 0 is marked deleted and candidate 99 names a slot never appended, so only c00001 and
    // c00002 remain.
    ASSERT_TRUE(store->mark_deleted(0));
    candidates.push_back(ScanCandidate{99, RecordView{"beyond", 99, "{}", 0, std::nullopt, RecordState::Active}});
    EXPECT_EQ(ids(search_candidates(candidates, origin, kL2, *store, 10, 10)),
              (std::vector<std::string>{"c00001", "c00002"}));
    // scan_slots returns unsorted scored pairs, and a skipped candidate yields no pair at all.
    auto pairs = scan_slots(candidates, origin, kL2, *store);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].index, 1u);  // the index counts skipped candidates too
}

TEST_F(ExactScanTest, PoolScanEqualsOneByOneScanOnTenThousandTies) {
    // A fixed seed keeps the 10000 values reproducible; with only five distinct values, almost
    // every score ties.
    std::mt19937 rng(3);
    std::vector<float> values(10000);
    for (auto& v : values) v = float(rng() % 5);
    fill(values);
    const auto sequential = scan_slots(candidates, origin, kL2, *store);
    const auto parallel = scan_slots_parallel(candidates, origin, kL2, *store);
    EXPECT_EQ(parallel, sequential);
    // The hits equal the first k of a stable sort of the sequential pairs.
    auto sorted = sequential;
    // Ascending order because L2 ranks lower first; stable_sort keeps candidate order among equal
    // scores, matching the collector's tie rule.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ScoredIndex& a, const ScoredIndex& b) { return a.score < b.score; });
    const auto hits = search_candidates(candidates, origin, kL2, *store, 25, 25);
    ASSERT_EQ(hits.size(), 25u);
    // sorted[i].index is a candidate position, which matches the position in names because fill
    // built both one to one.
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, names[sorted[i].index]);
}

TEST_F(ExactScanTest, NotJsonMetadataBecomesNull) {
    fill({1});
    // The text is changed on the candidate after fill; the hit must still be returned, with a null
    // metadata value.
    candidates[0].record.metadata = "{broken";
    auto hits = search_candidates(candidates, origin, kL2, *store, 1, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(hits[0].metadata.is_null());
}

// Buffered records with their vectors, and the views the scans take of them.
struct Buffered {
    // records[i] and vectors[i] belong to one entry, and add keeps the two vectors in step.
    std::vector<Record> records;
    std::vector<std::vector<float>> vectors;

    void add(Record r, std::vector<float> v) {
        records.push_back(std::move(r));
        vectors.push_back(std::move(v));
    }
    // Each view holds the address of records[i], so views must be taken after the last add,
    // because another push_back may reallocate and leave earlier views dangling.
    std::vector<BufferedCandidate> views() const {
        std::vector<BufferedCandidate> out;
        for (std::size_t i = 0; i < records.size(); ++i) out.push_back({&records[i], vectors[i]});
        return out;
    }
};

TEST(ExactPendingTest, StateExpiryAndFilter) {
    // now is read before the search runs, and the record whose expiry equals it is expected to be
    // left out.
    const std::uint64_t now = now_unix_secs();
    Buffered buffered;
    auto entry = [&](std::string id, std::string meta, std::optional<std::uint64_t> expires,
                     RecordState state = RecordState::Active) {
        // Every record gets the vector (1,0), so all scores tie and hits come back in insertion
        // order.
        buffered.add(Record{std::move(id), 0, std::move(meta), 0, expires, state}, {1, 0});
    };
    entry("expires-now", "{}", now);
    entry("never", R"({"a":1})", std::nullopt);
    entry("later", R"({"a":2})", now + 100);
    entry("tomb", "{}", std::nullopt, RecordState::Tombstone);
    entry("not-json", "nope", std::nullopt);
    const auto entries = buffered.views();
    const std::vector<float> q = {0, 0};
    auto names = [](const std::vector<SearchHit>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.id);
        return out;
    };
    // With no filter, the tombstone and the record expiring now are dropped, while metadata that
    // is not JSON still passes.
    EXPECT_EQ(names(search_pending(entries, q, kL2, nullptr, 10)),
              (std::vector<std::string>{"never", "later", "not-json"}));
    const std::vector<FilterCondition> none;
    // An empty condition list must behave exactly like a null filter.
    EXPECT_EQ(names(search_pending(entries, q, kL2, &none, 10)),
              (std::vector<std::string>{"never", "later", "not-json"}));
    const auto a1 = parse_where(*parse_json(R"({"a":1})"));
    // Only "never" has a equal to 1: "later" holds 2, and "not-json" fails once a real condition
    // exists.
    EXPECT_EQ(names(search_pending(entries, q, kL2, &a1, 10)), std::vector<std::string>{"never"});
}

TEST(ExactPendingTest, PoolScanEqualsOneByOneScan) {
    Buffered buffered;
    // i % 3 gives three scores shared by about 667 records each, so any difference in tie order
    // between the two scans would show.
    for (int i = 0; i < 2000; ++i)
        buffered.add(Record{"p" + std::to_string(i), 0, "{}", 0, std::nullopt, RecordState::Active},
                     {float(i % 3), 0});
    const auto entries = buffered.views();
    const std::vector<float> q = {0, 0};
    EXPECT_EQ(scan_pending_parallel(entries, q, kL2, nullptr), scan_pending(entries, q, kL2, nullptr));
}

}  // namespace
}  // namespace tessello
