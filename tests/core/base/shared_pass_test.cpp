#include "base/shared_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessello {
namespace {

struct Item {
    int input = 0;
    int output = -1;
    int served = 0;
};

// Waits until count() reaches `count`. It gives up after a minute only so
// that callers that never come fail the test instead of hanging it.
template <class Count>
bool wait_for_count(Count count_now, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (count_now() < count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Until `count` callers are queued for the next pass of `passes`.
bool wait_queued(const SharedPass<Item>& passes, std::size_t count) {
    return wait_for_count([&] { return passes.queued(); }, count);
}

// Until `count` updates wait for the pass in progress.
bool wait_posted(const SharedPass<Item>& passes, std::size_t count) {
    return wait_for_count([&] { return passes.posted(); }, count);
}

// Runs a first caller's pass and holds it open until a caller for each of
// `items`, started once that pass runs, provably waits behind it (is queued
// for the next pass). Each caller serves its item with `next`; since they all
// came while the held pass ran, the next pass, run by one of them, serves
// them all at once. Returns once every serve has returned; `failed` counts
// the serves that threw.
template <class Next>
void serve_behind_a_held_pass(SharedPass<Item>& passes, std::vector<Item>& items, Next next,
                              std::atomic<int>* failed = nullptr) {
    std::latch running(1);
    std::thread first([&] {
        Item own{-1};
        passes.serve(own, [&](std::span<Item* const>) {
            running.count_down();
            EXPECT_TRUE(wait_queued(passes, items.size())) << "the callers never queued behind the held pass";
        });
    });
    running.wait();
    std::vector<std::thread> callers;
    for (Item& item : items)
        callers.emplace_back([&] {
            try {
                passes.serve(item, next);
            } catch (const std::runtime_error&) {
                if (failed) ++*failed;
            }
        });
    for (auto& caller : callers) caller.join();
    first.join();
}

// Many callers at once: every item is served exactly once, by a pass that
// overlaps no other, and callers that came while a pass ran shared the next.
TEST(SharedPassTest, EveryCallerIsServedOnceAndPassesNeverOverlap) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 300;
    SharedPass<Item> passes;
    std::atomic<int> inside{0}, passes_run{0}, items_seen{0};
    std::atomic<bool> overlap{false};
    auto pass = [&](std::span<Item* const> batch) {
        if (inside.fetch_add(1) != 0) overlap = true;
        for (Item* item : batch) {
            item->output = item->input * 2;
            ++item->served;
        }
        items_seen += static_cast<int>(batch.size());
        ++passes_run;
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // others arrive meanwhile
        inside.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Item item{t * kCalls + i};
                passes.serve(item, pass);
                if (item.output != item.input * 2 || item.served != 1) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(items_seen.load(), kThreads * kCalls);

    // Callers that all came while one pass ran are served by a single pass.
    std::vector<Item> late(kThreads);
    for (int t = 0; t < kThreads; ++t) late[t].input = t;
    passes_run = 0;
    items_seen = 0;
    serve_behind_a_held_pass(passes, late, pass);
    EXPECT_EQ(passes_run.load(), 1);
    EXPECT_EQ(items_seen.load(), kThreads);
    EXPECT_FALSE(overlap.load());
    for (const Item& item : late) {
        EXPECT_EQ(item.output, item.input * 2);
        EXPECT_EQ(item.served, 1);
    }
}

// After a pass that served many, the next runner waits for company only for
// a bounded time: a caller left alone still gets through, pass after pass.
TEST(SharedPassTest, ACallerLeftAloneAfterABusyPassIsNotHeldUp) {
    constexpr int kThreads = 8;
    SharedPass<Item> passes;
    std::atomic<int> last{0};
    auto pass = [&](std::span<Item* const> batch) {
        last = static_cast<int>(batch.size());
        for (Item* item : batch) item->output = item->input;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    std::vector<Item> crowd(kThreads);
    serve_behind_a_held_pass(passes, crowd, pass);
    ASSERT_EQ(last.load(), kThreads) << "the pass before the lone caller served the whole crowd";
    for (int i = 0; i < 50; ++i) {
        Item item{i};
        passes.serve(item, pass);
        EXPECT_EQ(item.output, i);
    }
}

// A lone caller runs its own pass at once, on its own thread; a pass that
// throws leaves the queue usable, and the caller sees the exception.
TEST(SharedPassTest, ALoneCallerRunsItsOwnPassAndAThrowingPassLeavesTheQueueUsable) {
    SharedPass<Item> passes;
    Item item{21};
    std::thread::id ran_on;
    passes.serve(item, [&](std::span<Item* const> batch) {
        ASSERT_EQ(batch.size(), 1u);
        ran_on = std::this_thread::get_id();
        batch[0]->output = 42;
    });
    EXPECT_EQ(item.output, 42);
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    EXPECT_THROW(passes.serve(item, [](std::span<Item* const>) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    Item next{1};
    passes.serve(next, [](std::span<Item* const> batch) { batch[0]->output = 7; });
    EXPECT_EQ(next.output, 7);
}

// A pass that throws serves its whole batch: its runner sees the exception,
// the other callers of the batch return with their items as the pass left
// them, and the callers queued behind it are served by the next pass.
TEST(SharedPassTest, APassThatThrowsHandsOverToTheCallersQueuedBehindIt) {
    constexpr int kBatch = 4;
    constexpr int kBehind = 3;
    SharedPass<Item> passes;
    std::vector<Item> batch_items(kBatch), behind(kBehind);
    for (int i = 0; i < kBehind; ++i) behind[i].input = i;
    std::atomic<int> failed{0};
    std::vector<std::thread> later;
    serve_behind_a_held_pass(
        passes, batch_items,
        [&](std::span<Item* const> batch) {
            for (Item* item : batch) item->output = 0;
            for (Item& item : behind)
                later.emplace_back([&] {
                    passes.serve(item, [](std::span<Item* const> next) {
                        for (Item* x : next) x->output = x->input + 10;
                    });
                });
            EXPECT_TRUE(wait_queued(passes, kBehind)) << "the later callers never queued";
            throw std::runtime_error("boom");
        },
        &failed);
    for (auto& t : later) t.join();
    EXPECT_EQ(failed.load(), 1);
    for (const Item& item : batch_items) EXPECT_EQ(item.output, 0);
    for (const Item& item : behind) EXPECT_EQ(item.output, item.input + 10);
    Item next{5};
    passes.serve(next, [](std::span<Item* const> batch) { batch[0]->output = 6; });
    EXPECT_EQ(next.output, 6);
}

// An update posted while a pass runs waits for it and is run by its runner
// once the pass has ended, before the next pass, which the caller queued
// behind the first runs: that pass sees the update's effect.
TEST(SharedPassTest, AnUpdatePostedDuringAPassRunsAsItEndsBeforeTheNextPass) {
    SharedPass<Item> passes;
    std::atomic<int> value{0};
    std::atomic<bool> in_pass{false};
    std::thread::id runner, updater;
    std::latch running(1);
    std::thread first([&] {
        Item own{-1};
        passes.serve(own, [&](std::span<Item* const>) {
            runner = std::this_thread::get_id();
            in_pass = true;
            running.count_down();
            EXPECT_TRUE(wait_posted(passes, 1)) << "the update never waited";
            EXPECT_TRUE(wait_queued(passes, 1)) << "the caller never queued";
            EXPECT_EQ(value.load(), 0) << "the update ran during the pass";
            in_pass = false;
        });
    });
    running.wait();
    std::thread poster([&] {
        passes.run_between([&] {
            EXPECT_FALSE(in_pass.load());
            updater = std::this_thread::get_id();
            value = 1;
        });
        EXPECT_EQ(value.load(), 1) << "run_between returned before its update ran";
    });
    Item next{0};
    std::thread caller([&] {
        passes.serve(next, [&](std::span<Item* const> batch) {
            for (Item* item : batch) item->output = value.load();
        });
    });
    for (std::thread* t : {&first, &poster, &caller}) t->join();
    EXPECT_EQ(updater, runner);
    EXPECT_EQ(next.output, 1);
}

// An update with no pass running runs at once on the caller's thread, and a
// caller that comes meanwhile waits for it as it would for a pass.
TEST(SharedPassTest, AnUpdateWithNoPassRunningRunsAtOnceAndHoldsOffPasses) {
    SharedPass<Item> passes;
    int value = 0;
    Item item{0};
    std::thread caller;
    passes.run_between([&] {
        caller = std::thread([&] {
            passes.serve(item, [&](std::span<Item* const> batch) { batch[0]->output = value; });
        });
        EXPECT_TRUE(wait_queued(passes, 1)) << "the caller did not wait for the update";
        value = 1;
    });
    caller.join();
    EXPECT_EQ(item.output, 1);
}

// What an update throws reaches its poster, whichever thread ran it; the
// pass that ran it ends as it would, and the queue stays usable.
TEST(SharedPassTest, AnUpdateThatThrowsReachesItsPoster) {
    struct Case {
        const char* name;
        bool during_a_pass;
    };
    for (const Case c : {Case{"run at once", false}, Case{"run by a pass's runner", true}}) {
        SCOPED_TRACE(c.name);
        SharedPass<Item> passes;
        std::latch running(1);
        std::thread first;
        if (c.during_a_pass) {
            first = std::thread([&] {
                Item own{-1};
                passes.serve(own, [&](std::span<Item* const>) {
                    running.count_down();
                    EXPECT_TRUE(wait_posted(passes, 1)) << "the update never waited";
                });
                EXPECT_EQ(own.output, -1);
            });
        } else {
            running.count_down();
        }
        running.wait();
        EXPECT_THROW(passes.run_between([] { throw std::runtime_error("boom"); }), std::runtime_error);
        if (first.joinable()) first.join();
        Item next{1};
        passes.serve(next, [](std::span<Item* const> batch) { batch[0]->output = 7; });
        EXPECT_EQ(next.output, 7);
        int ran = 0;
        passes.run_between([&] { ++ran; });
        EXPECT_EQ(ran, 1);
    }
}

// Callers and updates from many threads at once: every update runs once,
// never while a pass runs, and its poster sees it done on return.
TEST(SharedPassTest, UpdatesFromManyThreadsNeverOverlapAPass) {
    constexpr int kCallers = 4;
    constexpr int kPosters = 3;
    constexpr int kRounds = 300;
    SharedPass<Item> passes;
    std::atomic<int> inside{0}, overlaps{0}, wrong{0};
    std::atomic<int> runs[kPosters] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                Item item{t * kRounds + i};
                passes.serve(item, [&](std::span<Item* const> batch) {
                    inside.fetch_add(1);
                    for (Item* x : batch) x->output = x->input;
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    inside.fetch_sub(1);
                });
                if (item.output != item.input) ++wrong;
            }
        });
    for (int p = 0; p < kPosters; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kRounds; ++i) {
                passes.run_between([&] {
                    if (inside.load() != 0) ++overlaps;
                    runs[p].fetch_add(1);
                });
                if (runs[p].load() != i + 1) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& r : runs) EXPECT_EQ(r.load(), kRounds);
}

}  // namespace
}  // namespace tessello
