// Slots freed beside readers of a snapshot: each waits, held back, for the
// readers begun before it was freed, and no longer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "collection/slot_release.h"
#include "collection/sync.h"
#include "collection/upsert_delete.h"
#include "support/collection_fixture.h"

namespace tessello {
namespace {

using testing::CollectionFixture;

class SlotReleaseTest : public CollectionFixture {
protected:
    // Whether the slot is free for the next add: listed and not held back.
    static bool takeable(Collection& c, std::uint64_t slot) {
        return Access::free_list_exclusive(c)->takeable(slot);
    }
};

// Readers that overlap one another never keep a slot back for longer than
// the readers begun before it was freed: two exports run in turns, each
// beginning before the last ends, still let the slots go.
TEST_F(SlotReleaseTest, AFreedSlotWaitsForTheReadersBegunBeforeItOnly) {
    auto core = open(2, Metric::L2);
    add(*core, {1, 1}, "x");
    add(*core, {2, 2}, "y");
    ASSERT_TRUE(sync_collection(*core));
    const std::uint64_t x = stored(*core, "x")->slot;
    const std::uint64_t y = stored(*core, "y")->slot;

    std::optional<SnapshotRead> first(std::in_place, *core);
    ASSERT_TRUE(delete_record(*core, "x").value_or(false));
    std::optional<SnapshotRead> second(std::in_place, *core);
    ASSERT_TRUE(delete_record(*core, "y").value_or(false));
    EXPECT_FALSE(takeable(*core, x));
    EXPECT_FALSE(takeable(*core, y));
    EXPECT_FALSE(marked_deleted(*core, x));

    // x waited for the first reader alone; y for both.
    first.reset();
    EXPECT_TRUE(takeable(*core, x));
    EXPECT_TRUE(marked_deleted(*core, x));
    EXPECT_FALSE(takeable(*core, y));
    EXPECT_FALSE(marked_deleted(*core, y));

    std::optional<SnapshotRead> third(std::in_place, *core);
    second.reset();
    EXPECT_TRUE(takeable(*core, y));
    EXPECT_TRUE(marked_deleted(*core, y));
    // The stored list and the one in memory still agree, in the order freed.
    EXPECT_EQ(Access::free_slots(*core), (std::vector<std::uint64_t>{x, y}));
}

// A write into slots a landed commit took from their records waits for the
// readers begun before it, which may still name them, and not for those
// begun after.
TEST_F(SlotReleaseTest, AWriteIntoARecordsOwnSlotWaitsForTheReadersBegunBeforeIt) {
    auto core = open(2, Metric::L2);
    add(*core, {1, 1}, "x");
    ASSERT_TRUE(sync_collection(*core));
    const std::uint64_t slot = stored(*core, "x")->slot;
    const std::vector<float> again{5, 6};

    std::optional<SnapshotRead> before(std::in_place, *core);
    auto written = std::async(std::launch::async, [&] {
        const std::uint64_t slots[] = {slot};
        const std::span<const float> rows[] = {again};
        return core->write_named_slots(slots, rows);
    });
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(first_of(*core, slot), 1.0f);
    SnapshotRead after(*core);
    before.reset();
    ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "waited for a later reader";
    ASSERT_TRUE(written.get());
    EXPECT_EQ(*Access::read_slot(*core, slot), again);
}

}  // namespace
}  // namespace tessello
