#pragma once
// SharedPass<T>: calls that arrive while a pass runs wait, and the next pass
// serves all of them together, run by one of them. A pass over a large
// shared input (the vector file of a collection) then reads it once for many
// callers instead of once for each. A call that finds no pass running runs
// its own at once: a lone caller waits for nothing.
//
// Callers that loop (a client thread searching again and again) come back
// a moment after their pass ends, just after the next pass has begun
// without them, and would be served in two alternating halves. So when the
// last pass served several callers, the one that runs the next waits for as
// many to have come, for at most a quarter of the last pass's duration (and
// never more than kMaxGather), before it takes its batch.
//
// serve(item, pass) returns once pass has been called with a batch that
// holds item, on this thread or on another caller's. Passes never overlap.
// pass must not call serve on the same SharedPass; it may be called with
// items of callers blocked in serve, whose items stay alive until their
// serve returns. Should pass throw, every item of its batch counts as served
// (callers see what pass left in them) and the next caller takes over.
//
// A caller waiting in serve sleeps until its pass has ended or its turn to
// run the next has come, and does no part of a pass it does not run: a pass
// may read under locks its runner holds, so whatever reads for it runs on
// the runner's thread or on threads the runner waits for (the worker pool).
// Waiters sleep on a condition variable rather than spin: a spinning waiter
// would take a core from the pool threads that score the pass it waits on.
//
// run_between(update) runs update where no pass runs, for a writer of what
// passes read: at once, on the caller's thread, when no pass runs or is
// about to; else the runner of the pass in progress runs it as that pass
// ends (its locks let go), before the next pass begins, and run_between
// returns once it has run, with what it threw. A writer then never waits on
// a pass's locks, and the pass's runner, awake already, is not held up by
// the time a sleeping writer takes to wake. Nor does the runner wake the
// writer: waking a sleeping thread costs the waker tens of microseconds on a
// busy machine (and the woken thread often takes its core), which would fall
// on a search; the writer looks again every kPostedPoll, sleeping between.
// update must not call serve or run_between, nor wait for anything its
// caller holds.
//
// The internal mutex is held only to queue, take a batch, post an update or
// hand over the next pass, never while pass or an update runs: it stands
// outside any lock order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace tessello {

template <class T>
class SharedPass {
public:
    static constexpr std::chrono::microseconds kMaxGather{250};
    static constexpr std::chrono::microseconds kPostedPoll{50};

    template <class Pass>
    void serve(T& item, Pass&& pass) {
        Waiter me{&item};
        std::unique_lock lock(mu_);
        waiting_.push_back(&me);
        if (running_) {
            if (waiting_.size() >= last_batch_) gathered_.notify_one();
            turn_.wait(lock, [&] { return me.done || me.runs_next; });
            if (me.done) return;
        }
        running_ = true;
        if (last_batch_ > 1 && waiting_.size() < last_batch_)
            gathered_.wait_for(lock, std::min<std::chrono::nanoseconds>(last_pass_ / 4, kMaxGather),
                               [&] { return waiting_.size() >= last_batch_; });
        std::vector<Waiter*> batch;
        batch.swap(waiting_);
        // Updates posted while this runner waited for its turn or gathered.
        std::vector<Update*> before = std::exchange(updates_, {});
        lock.unlock();
        run_updates(before);

        // Runs however pass ends: the batch is served, and the turn ends.
        struct Finish {
            SharedPass& self;
            std::vector<Waiter*>& batch;
            std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
            ~Finish() {
                const auto took = std::chrono::steady_clock::now() - began;
                std::unique_lock relock(self.mu_);
                self.last_batch_ = batch.size();
                self.last_pass_ = took;
                for (Waiter* w : batch) w->done = true;
                self.end_turn(relock);
            }
        } finish{*this, batch};

        std::vector<T*> items;
        items.reserve(batch.size());
        for (Waiter* w : batch) items.push_back(w->item);
        std::forward<Pass>(pass)(std::span<T* const>(items));
    }

    template <class Fn>
    void run_between(Fn&& update) {
        const std::function<void()> work(std::forward<Fn>(update));
        Update posted{&work};
        {
            std::unique_lock lock(mu_);
            if (running_) {
                updates_.push_back(&posted);
                lock.unlock();
                while (!posted.ran.load(std::memory_order_acquire)) std::this_thread::sleep_for(kPostedPoll);
                if (posted.error) std::rethrow_exception(posted.error);
                return;
            }
            // This update takes the turn a pass would: a caller that comes
            // meanwhile waits for it as it would for a pass.
            running_ = true;
        }
        struct EndTurn {
            SharedPass& self;
            ~EndTurn() {
                std::unique_lock lock(self.mu_);
                self.end_turn(lock);
            }
        } end{*this};
        work();
    }

    // How many callers wait for the next pass, the one that will run it
    // among them (not those whose pass runs now): tests hold a pass open
    // until the callers they started are queued.
    std::size_t queued() const {
        std::lock_guard lock(mu_);
        return waiting_.size();
    }

    // How many updates wait for the pass in progress to end.
    std::size_t posted() const {
        std::lock_guard lock(mu_);
        return updates_.size();
    }

private:
    struct Waiter {
        T* item;
        bool done = false;
        bool runs_next = false;
    };
    struct Update {
        const std::function<void()>* work;
        std::exception_ptr error = nullptr;
        // Set last: once it is, the poster may return and the entry end.
        std::atomic<bool> ran{false};
    };

    // Runs updates in the order they were posted, each caught so that its
    // poster, not this thread, sees what it threw, and marks each run.
    static void run_updates(const std::vector<Update*>& updates) {
        for (Update* u : updates) {
            try {
                (*u->work)();
            } catch (...) {
                u->error = std::current_exception();
            }
            u->ran.store(true, std::memory_order_release);
        }
    }

    // Ends the turn of a pass or an update, lock holding mu_: runs the
    // updates posted meanwhile (mu_ let go while they run), then hands the
    // next turn to the first caller that waits, if any.
    void end_turn(std::unique_lock<std::mutex>& lock) {
        while (!updates_.empty()) {
            std::vector<Update*> posted = std::exchange(updates_, {});
            lock.unlock();
            run_updates(posted);
            lock.lock();
        }
        if (waiting_.empty())
            running_ = false;
        else
            waiting_.front()->runs_next = true;
        lock.unlock();
        // Outside the mutex, so the waiters it wakes find it free.
        turn_.notify_all();
    }

    mutable std::mutex mu_;
    std::condition_variable turn_;      // a waiter's turn came, or its pass ended
    std::condition_variable gathered_;  // the next pass's runner has company enough
    std::vector<Waiter*> waiting_;
    std::vector<Update*> updates_;      // posted, not yet run
    bool running_ = false;
    std::size_t last_batch_ = 0;
    std::chrono::nanoseconds last_pass_{0};
};

}  // namespace tessello
