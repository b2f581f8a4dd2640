/*
 * Tests how WorkerPool sizes itself and how it runs work. Pool size comes from pool_size_for, a
 * pure function of six optional inputs: a threads variable, a cpus variable, the affinity count, a
 * v2 quota line, and a v1 quota and period. Against pools of 1 and 8 threads, collect_in_order
 * must equal collect_in_order_sequential exactly. Further tests cover concurrent callers, nesting
 * inside the pool, parallel_for visiting each item once, and threads kept warm not delaying other
 * work.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "base/pool_size.h"

namespace tessello {
namespace {

// ---- Pool size ---------------------------------------------------------------

TEST(PoolSizeTest, EnvironmentThenAffinityAndQuota) {
    // Inputs are listed as threads variable, cpus variable, affinity count, v2 quota text, v1
    // quota, v1 period.
    struct Case {
        const char* name;
        PoolSizeInputs in;
        std::size_t want;
    };
    using S = std::optional<std::string_view>;
    const S none = std::nullopt;
    // The threads variable wins, then the cpus variable, each ignoring affinity and quota.
    // Otherwise the smaller of affinity and the quota rounded up is used, e.g. 250000/100000 = 2.5
    // gives 3, and 800000/100000 = 8 is capped by affinity 4. Text that fails to parse, or is zero
    // or "max", counts as unset. A huge count is clamped to kMaxPoolThreads, and an affinity of 0
    // counts as 1.
    const Case cases[] = {
        {"affinity alone", {none, none, 6, none, none, none}, 6},
        {"threads variable wins", {S("3"), S("5"), 6, S("100000 100000"), none, none}, 3},
        {"threads variable may exceed the CPUs", {S("64"), none, 2, none, none, none}, 64},
        {"cpus variable next", {none, S("5"), 6, S("100000 100000"), none, none}, 5},
        {"zero falls through", {S("0"), S("5"), 6, none, none, none}, 5},
        {"junk falls through", {S("4x"), S(" 2"), 6, none, none, none}, 6},
        {"sign and empty fall through", {S("-3"), S(""), 6, none, none, none}, 6},
        {"beyond 64 bits falls through", {S("99999999999999999999"), none, 6, none, none, none}, 6},
        {"huge count is clamped", {S("1000000"), none, 6, none, none, none}, kMaxPoolThreads},
        {"v2 quota rounds up", {none, none, 8, S("250000 100000\n"), none, none}, 3},
        {"v2 exact quota", {none, none, 8, S("200000 100000"), none, none}, 2},
        {"v2 tiny quota is one cpu", {none, none, 8, S("1000 100000"), none, none}, 1},
        {"v2 quota above affinity", {none, none, 4, S("800000 100000"), none, none}, 4},
        {"v2 max is no limit", {none, none, 8, S("max 100000\n"), S("100000"), S("100000")}, 8},
        {"v2 malformed is no limit", {none, none, 8, S("lots"), none, none}, 8},
        {"v2 zero period is no limit", {none, none, 8, S("100000 0"), none, none}, 8},
        {"v1 quota", {none, none, 8, none, S("150000\n"), S("100000\n")}, 2},
        {"v1 minus one is no limit", {none, none, 8, none, S("-1\n"), S("100000\n")}, 8},
        {"v1 without period is no limit", {none, none, 8, none, S("150000"), none}, 8},
        {"unknown affinity counts one", {none, none, 0, none, none, none}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(pool_size_for(c.in), c.want) << c.name;
}

// The global pool must be a single object whose thread count equals process_pool_size(), which is
// at least 1.
TEST(PoolSizeTest, ProcessSizeIsPositiveAndGlobalPoolUsesIt) {
    const std::size_t size = process_pool_size();
    EXPECT_GE(size, 1u);
    EXPECT_EQ(WorkerPool::global().threads(), size);
    EXPECT_EQ(&WorkerPool::global(), &WorkerPool::global());
}

// ---- Ordered collection -------------------------------------------------------

// Scores drawn from a handful of values (ties everywhere), with every seventh
// item and a run in the middle skipped. Pure in i, so safe to call concurrently.
std::optional<float> tie_heavy_score(std::uint64_t i) {
    // Every seventh item (i % 7 == 3) is skipped, and so are 4000 to 4099, so matches must be
    // correct across gaps in the indices.
    if (i % 7 == 3 || (i >= 4000 && i < 4100)) return std::nullopt;
    // The remainder mod 5 times 0.5 gives only five scores, 0 to 2.0, so nearly every score ties
    // and the result order must still match the sequential loop.
    return static_cast<float>((i * 2654435761u) % 5) * 0.5f;
}

constexpr std::uint64_t kItems = 10'000;

class WorkerPoolTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WorkerPoolTest, CollectInOrderEqualsTheSequentialLoop) {
    WorkerPool pool(GetParam());
    EXPECT_EQ(pool.threads(), GetParam());
    const std::vector<ScoredIndex> sequential = collect_in_order_sequential(kItems, tie_heavy_score);
    ASSERT_FALSE(sequential.empty());
    // Twenty repetitions give thread scheduling a chance to produce a different order, which would
    // break equality.
    for (int rep = 0; rep < 20; ++rep) {
        ASSERT_EQ(pool.collect_in_order(kItems, tie_heavy_score), sequential) << "rep " << rep;
    }
    // Empty and tiny inputs, plus counts on either side of 500, must match the sequential loop
    // too.
    for (std::uint64_t n : {0u, 1u, 2u, 499u, 500u, 501u}) {
        EXPECT_EQ(pool.collect_in_order(n, tie_heavy_score), collect_in_order_sequential(n, tie_heavy_score))
            << "n=" << n;
    }
    const auto skip_all = [](std::uint64_t) -> std::optional<float> { return std::nullopt; };
    // When every item is skipped, the result is empty rather than containing placeholder entries.
    EXPECT_TRUE(pool.collect_in_order(kItems, skip_all).empty());
}

TEST_P(WorkerPoolTest, ManyCallersAtOnce) {
    WorkerPool pool(GetParam());
    const std::vector<ScoredIndex> sequential = collect_in_order_sequential(kItems, tie_heavy_score);
    constexpr int kCallers = 6;
    std::vector<int> matches(kCallers, 0);
    {
        // The jthreads join as this block ends, so matches is read only after every caller has
        // finished; each caller writes only its own slot.
        std::vector<std::jthread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&, c] {
                for (int rep = 0; rep < 10; ++rep) {
                    matches[c] += pool.collect_in_order(kItems, tie_heavy_score) == sequential;
                }
            });
        }
    }
    for (int c = 0; c < kCallers; ++c) EXPECT_EQ(matches[c], 10) << "caller " << c;
}

TEST_P(WorkerPoolTest, ParallelForVisitsEveryItemOnce) {
    WorkerPool pool(GetParam());
    std::vector<std::atomic<int>> visits(kItems);
    // Relaxed increments are enough here, because parallel_for returns only after all its calls
    // have run.
    pool.parallel_for(kItems, [&](std::uint64_t i) { visits[i].fetch_add(1, std::memory_order_relaxed); });
    for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(visits[i].load(), 1) << "item " << i;
    // With zero items the body must never be called.
    pool.parallel_for(0, [&](std::uint64_t) { ADD_FAILURE() << "called for no items"; });
}

TEST_P(WorkerPoolTest, WorkCanNestInsideThePool) {
    WorkerPool pool(GetParam());
    const std::vector<ScoredIndex> sequential = collect_in_order_sequential(1000, tie_heavy_score);
    std::vector<int> ok(16, 0);
    // Each outer item runs a full collect_in_order on the same pool. With one thread this nesting
    // must not deadlock, and the inner result must still equal the sequential one.
    pool.parallel_for(ok.size(), [&](std::uint64_t i) {
        ok[i] = pool.collect_in_order(1000, tie_heavy_score) == sequential;
    });
    for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_EQ(ok[i], 1) << i;
}

// Threads kept warm for far longer than the test runs take new work at once,
// from this pool or another, and a caller that helps while it waits for its
// own work never stays to spin.
TEST_P(WorkerPoolTest, ThreadsKeptWarmTakeNewWorkAtOnce) {
    using namespace std::chrono_literals;
    WorkerPool pool(GetParam());
    WorkerPool other(2);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<ScoredIndex> sequential = collect_in_order_sequential(kItems, tie_heavy_score);
    for (int rep = 0; rep < 5; ++rep) {
        // keep_warm must return at once. With 20 s requested in each of five repetitions, blocking
        // would break the 15 s bound.
        pool.keep_warm(20s);
        ASSERT_EQ(pool.collect_in_order(kItems, tie_heavy_score), sequential) << "rep " << rep;
        pool.keep_warm(20s);
        std::atomic<int> ran{0};
        // A second pool's work must run promptly while this pool's threads are kept warm.
        other.parallel_for(100, [&](std::uint64_t) { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), 100);
        // The task is handed before the threads are kept warm, so the wait
        // below finds their waits still queued and may take one itself.
        tbb::task_group group;
        // enqueue hands the task to the group, and wait must both finish it and not stay spinning
        // for the warm period.
        pool.enqueue(group, [] { std::this_thread::sleep_for(20ms); });
        pool.keep_warm(20s);
        pool.wait(group);
        pool.parallel_for(1, [](std::uint64_t) {});
    }
    // 15 s is below a single 20 s warm period, so any blocking for the warm time fails this check.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// Sizes 1 and 8 cover a pool with a single worker as well as a concurrent one; the test names end
// in Threads1 and Threads8.
INSTANTIATE_TEST_SUITE_P(Sizes, WorkerPoolTest, ::testing::Values(std::size_t{1}, std::size_t{8}),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

// The global pool, sized by process_pool_size, must give the same ordered result as the sequential
// loop.
TEST(WorkerPoolGlobalTest, GlobalPoolCollectsInOrder) {
    EXPECT_EQ(WorkerPool::global().collect_in_order(kItems, tie_heavy_score),
              collect_in_order_sequential(kItems, tie_heavy_score));
}

}  // namespace
}  // namespace tessello
