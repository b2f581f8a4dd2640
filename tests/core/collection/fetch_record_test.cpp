/*
 * Checks fetch_record against a collection the fixture opens. A record is found while still
 * buffered and again after sync_collection stores it, matched by exact identifier, with score
 * zero. Separate cases cover buffered duplicates and expired entries, stored records that are not
 * live or whose stored vector is not finite, unreadable metadata, and a slot that was never
 * written.
 */
#include "collection/fetch_record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "collection/sync.h"
#include "support/collection_fixture.h"
#include "json/json_writer.h"

namespace tessello {
namespace {

using testing::CollectionFixture;

class FetchRecordTest : public CollectionFixture {
protected:
    // Any error fails the calling test through EXPECT_TRUE and comes back as no hit, so callers
    // only test found or not found.
    static std::optional<SearchHit> fetch(Collection& c, std::string_view id) {
        auto r = fetch_record(c, id);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? std::move(*r) : std::nullopt;
    }
    static std::string meta(const std::optional<SearchHit>& hit) {
        return hit ? to_json_text(hit->metadata) : "<none>";
    }
};

TEST_F(FetchRecordTest, BufferedThenStored) {
    auto core = open();
    hold_buffer(*core);
    add(*core, {1, 1}, "doc", R"({"v":1})");
    auto hit = fetch(*core, "doc");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, "doc");
    EXPECT_EQ(hit->score, 0.0f);
    EXPECT_EQ(meta(hit), R"({"v":1})");
    EXPECT_FALSE(fetch(*core, "Doc"));
    EXPECT_FALSE(fetch(*core, "nope"));
    ASSERT_TRUE(sync_collection(*core));
    EXPECT_EQ(meta(fetch(*core, "doc")), R"({"v":1})");
}

TEST_F(FetchRecordTest, DuplicatesAndExpiryInTheBuffer) {
    auto core = open();
    hold_buffer(*core);
    add(*core, {1, 1}, "d", R"({"n":1})");
    add(*core, {1, 1}, "d", R"({"n":2})");
    // With two buffered adds under one id the first is returned; after sync the stored record
    // holds the second.
    EXPECT_EQ(meta(fetch(*core, "d")), R"({"n":1})");
    ASSERT_TRUE(sync_collection(*core));
    EXPECT_EQ(meta(fetch(*core, "d")), R"({"n":2})");

    hold_buffer(*core);
    add(*core, {1, 1}, "e", R"({"n":"expired"})", 0);
    add(*core, {1, 1}, "e", R"({"n":"fresh"})");
    EXPECT_EQ(meta(fetch(*core, "e")), R"({"n":"fresh"})");
    // An expired buffered entry does not hide the stored record of the same id.
    add(*core, {1, 1}, "d", "{}", 0);
    EXPECT_EQ(meta(fetch(*core, "d")), R"({"n":2})");  // the table decides
    add(*core, {1, 1}, "gone", "{}", 0);
    EXPECT_FALSE(fetch(*core, "gone"));
    ASSERT_TRUE(sync_collection(*core));
    EXPECT_FALSE(fetch(*core, "gone"));
}

TEST_F(FetchRecordTest, StoredRecordsThatAreNotLive) {
    auto core = open();
    add(*core, {2, 1}, "nan");
    add(*core, {1, 1}, "live");
    ASSERT_TRUE(sync_collection(*core));
    write_raw_slot(*core, stored(*core, "nan")->slot, {NAN, 1});
    const auto slot = stored(*core, "live")->slot;
    // The pending and tombstone rows point at a live slot, so only their state keeps them out. The
    // Active row with malformed metadata is still returned, with null metadata.
    put_raw(*core, Record{"pending", slot, "{}", 0, std::nullopt, RecordState::Pending});
    put_raw(*core, Record{"tomb", slot, "{}", 0, std::nullopt, RecordState::Tombstone});
    put_raw(*core, Record{"bad-json", slot, "[1,", 0, std::nullopt, RecordState::Active});
    EXPECT_FALSE(fetch(*core, "nan"));
    EXPECT_FALSE(fetch(*core, "pending"));
    EXPECT_FALSE(fetch(*core, "tomb"));
    auto bad = fetch(*core, "bad-json");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->metadata.is_null());
}

TEST_F(FetchRecordTest, SlotBeyondTheFileIsAnError) {
    auto core = open();
    // No vector was ever written at slot 12, so the fetch fails with an error instead of returning
    // no hit.
    put_raw(*core, Record{"far", 12, "{}", 0, std::nullopt, RecordState::Active});
    auto r = fetch_record(*core, "far");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Record not found: Slot 12 not allocated");
}

}  // namespace
}  // namespace tessello
