#include "base/shared_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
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

// Work for a pass to share that records the thread of each call, and a wait
// for calls from a number of threads. The wait gives up after a minute only
// so that callers that never take the work up fail the test instead of
// hanging it.
class WorkTakers {
public:
    const std::function<void()>& work() const { return work_; }
    bool wait_for(std::size_t threads) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return threads_.size() >= threads; });
    }
    std::vector<std::thread::id> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread::id> calls_;
    std::set<std::thread::id> threads_;
    const std::function<void()> work_ = [this] {
        std::lock_guard lock(mu_);
        calls_.push_back(std::this_thread::get_id());
        threads_.insert(calls_.back());
        cv_.notify_all();
    };
};

// Runs a first caller's pass and holds it open until a caller for each of
// `items`, started once that pass runs, provably waits behind it: the held
// pass shares the work of `takers` and waits for a call from as many
// threads as there are callers, and only a caller waiting in serve takes
// shared work up. Each caller serves
// its item with `next`; since they all came while the held pass ran, the
// next pass, run by one of them, serves them all at once. Returns once every
// serve has returned.
template <class Next>
void serve_behind_a_held_pass(SharedPass<Item>& passes, std::vector<Item>& items, WorkTakers& takers, Next next) {
    std::latch running(1);
    std::thread first([&] {
        Item own{-1};
        passes.serve(own, [&](std::span<Item* const>) {
            passes.share(takers.work());
            running.count_down();
            EXPECT_TRUE(takers.wait_for(items.size())) << "the callers queued behind a pass never took up its work";
            passes.unshare();
        });
    });
    running.wait();
    std::vector<std::thread> callers;
    for (Item& item : items) callers.emplace_back([&] { passes.serve(item, next); });
    for (auto& caller : callers) caller.join();
    first.join();
}

std::set<std::thread::id> distinct(const std::vector<std::thread::id>& ids) { return {ids.begin(), ids.end()}; }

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
    WorkTakers takers;
    passes_run = 0;
    items_seen = 0;
    serve_behind_a_held_pass(passes, late, takers, pass);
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
    WorkTakers takers;
    serve_behind_a_held_pass(passes, crowd, takers, pass);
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

// Work a pass shares is taken up by the callers waiting on it (those queued
// for the next pass and those of its own batch), each at most once per
// share, and never after unshare has returned; the passes' own results are
// unaffected.
TEST(SharedPassTest, SharedWorkRunsOnWaitingCallersOnlyWhileShared) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 150;
    SharedPass<Item> passes;
    std::mutex mu;
    std::set<std::pair<int, std::thread::id>> calls;  // (share, thread) seen
    int share = 0;
    std::atomic<int> twice{0}, late{0}, wrong{0};
    auto pass = [&](std::span<Item* const> batch) {
        bool unshared = false;  // this pass's unshare has returned
        std::atomic<int> inside{0};
        const std::function<void()> work = [&] {
            ++inside;
            {
                std::lock_guard lock(mu);
                if (unshared) ++late;
                if (!calls.emplace(share, std::this_thread::get_id()).second) ++twice;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            --inside;
        };
        {
            std::lock_guard lock(mu);
            ++share;
        }
        passes.share(work);
        work();
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // others may join meanwhile
        passes.unshare();
        {
            std::lock_guard lock(mu);
            unshared = true;
        }
        if (inside.load() != 0) ++late;
        std::this_thread::sleep_for(std::chrono::microseconds(20));  // room for a call that should not come
        for (Item* item : batch) item->output = item->input + 1;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Item item{t * kCalls + i};
                passes.serve(item, pass);
                if (item.output != item.input + 1) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(late.load(), 0);

    // The work of a held pass is taken up once by each caller queued behind
    // it; the next pass, run by one of them, shares work that each of the
    // others, waiting for their pass to end, takes up once.
    std::vector<Item> queued(kThreads);
    WorkTakers behind, within;
    std::thread::id next_runner;
    std::size_t next_batch = 0;
    serve_behind_a_held_pass(passes, queued, behind, [&](std::span<Item* const> batch) {
        next_runner = std::this_thread::get_id();
        next_batch = batch.size();
        passes.share(within.work());
        EXPECT_TRUE(within.wait_for(batch.size() - 1)) << "the callers of a batch never took up its pass's work";
        passes.unshare();
        for (Item* item : batch) item->output = item->input + 1;
    });
    ASSERT_EQ(next_batch, std::size_t{kThreads});
    const auto behind_calls = behind.calls();
    EXPECT_EQ(behind_calls.size(), std::size_t{kThreads});
    EXPECT_EQ(distinct(behind_calls).size(), std::size_t{kThreads});
    EXPECT_TRUE(distinct(behind_calls).contains(next_runner));
    const auto within_calls = within.calls();
    EXPECT_EQ(within_calls.size(), std::size_t{kThreads - 1});
    EXPECT_EQ(distinct(within_calls).size(), std::size_t{kThreads - 1});
    EXPECT_FALSE(distinct(within_calls).contains(next_runner)) << "the runner took up its own pass's work";
    for (const Item& item : queued) EXPECT_EQ(item.output, item.input + 1);
}

}  // namespace
}  // namespace tessello
