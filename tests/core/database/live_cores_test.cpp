// The process-wide list of open cores that the exit hook flushes.
#include "database/live_cores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "collection/fetch_record.h"
#include "collection/sync.h"
#include "support/collection_fixture.h"
#include "database/database.h"
#include "support/temp_dir.h"

namespace tessello {
namespace {

using testing::TempDir;

// Four threads insert into two shared cores while a fifth flushes every live core in a loop, so
// flushes race the inserts; the end state must show each record once.
TEST(LiveCoresTest, FlushWhileThreadsAddLosesAndDoublesNothing) {
    TempDir tmp;
    auto db = Database::open((tmp / "db").string());
    ASSERT_TRUE(db);
    std::vector<CollectionHandle> cores;
    for (const char* name : {"a", "b"}) {
        auto core = (*db)->collection(name, 2, Metric::L2);
        ASSERT_TRUE(core);
        cores.push_back(*core);
    }
    // 4 threads times 150 inserts gives the 600 records the total check expects, and each id "t-i"
    // is unique.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::atomic<bool> adding{true};
    std::atomic<int> flushes{0};
    // The flusher loops until every adder has joined, so flushes keep overlapping the inserts.
    std::thread flusher([&] {
        while (adding.load()) {
            flush_live_cores();
            flushes.fetch_add(1);
        }
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // (t + i) % 2 alternates the cores: thread 1 at i = 0 writes to "b", and each core
                // ends with 300 records.
                Collection& core = *cores[(t + i) % 2];
                auto added = insert_record(core, std::vector<float>{float(t), float(i)}, *parse_json("{}"),
                                           std::to_string(t) + "-" + std::to_string(i), std::nullopt);
                ASSERT_TRUE(added) << added.error().message();
            }
        });
    for (auto& a : adders) a.join();
    adding.store(false);
    flusher.join();
    // At least one flush must have run, or the race was never exercised.
    EXPECT_GT(flushes.load(), 0);

    // What an exit does with cores still held: one more flush, and every
    // record is in its table, each once.
    flush_live_cores();
    std::uint64_t total = 0;
    for (auto& core : cores) {
        // After the final flush no record may still wait in a core's buffer.
        EXPECT_TRUE(CollectionTestAccess::pending(*core).empty());
        total += collection_len(*core).value();
    }
    EXPECT_EQ(total, std::uint64_t(kThreads * kPerThread));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_TRUE(fetch_record(*cores[(t + i) % 2], std::to_string(t) + "-" + std::to_string(i)).value());
}

// The core must expire once the database and the handle leave scope, so the list holds no owning
// reference to it.
TEST(LiveCoresTest, TheListKeepsNoCoreAlive) {
    TempDir tmp;
    std::weak_ptr<Collection> watched;
    {
        auto db = Database::open((tmp / "db").string());
        ASSERT_TRUE(db);
        auto core = (*db)->collection("c", 2, Metric::L2);
        ASSERT_TRUE(core);
        watched = *core;
    }
    EXPECT_TRUE(watched.expired());
    flush_live_cores();  // nothing left to flush, and nothing to trip over
    auto db = Database::open((tmp / "db").string());
    ASSERT_TRUE(db);
    // Reopening and creating "c" again must succeed after the core has expired.
    EXPECT_TRUE((*db)->collection("c", 2, Metric::L2));
}

}  // namespace
}  // namespace tessello
