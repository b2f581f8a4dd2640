#include "base/worker_pool.h"

#include <algorithm>

#include <tbb/info.h>

#include "base/pool_size.h"

namespace tessello {
namespace {

std::size_t clamp_threads(std::size_t threads) {
    return std::clamp<std::size_t>(threads, 1, kMaxPoolThreads);
}

// Tells the core that this thread spins: on x86 it lets the sibling
// hyperthread run and saves power.
void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : threads_(clamp_threads(threads)) {
    const int default_threads = tbb::info::default_concurrency();
    if (default_threads < 1 || threads_ > static_cast<std::size_t>(default_threads)) {
        raised_limit_.emplace(tbb::global_control::max_allowed_parallelism, threads_);
    }
    arena_.initialize(static_cast<int>(threads_));
}

void WorkerPool::keep_warm(std::chrono::microseconds window) {
    const std::uint64_t handed = work_handed_.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + window;
    auto wait_awake = [handed, until] {
        // A caller that helps while it waits for its own work must not
        // spin here: it would wait for this window too.
        if (joined_depth_ > 0) return;
        while (work_handed_.load(std::memory_order_acquire) == handed && std::chrono::steady_clock::now() < until)
            spin_pause();
    };
    for (std::size_t t = 1; t < threads_; ++t) arena_.enqueue(wait_awake);
}

WorkerPool& WorkerPool::global() {
    static WorkerPool pool(process_pool_size());
    return pool;
}

}  // namespace tessello
