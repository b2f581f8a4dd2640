#include "base/fault_injection.h"

#include <cerrno>

namespace tessello {

int fault_errno(FaultPoint point) {
    switch (point) {
        case FaultPoint::Reserve:
        case FaultPoint::Write:
        case FaultPoint::Mkdir:
            return ENOSPC;
        default:
            return EIO;
    }
}

const char* fault_point_name(FaultPoint point) {
    switch (point) {
        case FaultPoint::Commit: return "Commit";
        case FaultPoint::Fsync: return "Fsync";
        case FaultPoint::FsyncDir: return "FsyncDir";
        case FaultPoint::Msync: return "Msync";
        case FaultPoint::Reserve: return "Reserve";
        case FaultPoint::Write: return "Write";
        case FaultPoint::Rename: return "Rename";
        case FaultPoint::Mkdir: return "Mkdir";
        case FaultPoint::Count: break;
    }
    return "?";
}

}  // namespace tessello

#ifdef TESSELLO_FAULT_INJECTION
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace tessello {

namespace {

// One countdown per point and one (the last) for "any point": 0 is disarmed
// (the state before anything runs), n the n-th pass from now fails.
std::atomic<std::uint64_t> countdowns[kFaultPointCount + 1];
std::atomic<std::uint64_t> passes[kFaultPointCount];
// The point of the last pass that fired, or -1.
std::atomic<int> fired{-1};

std::atomic<bool> tracing{false};
std::mutex trace_mu;
std::vector<TracedPass> trace;

void note(FaultPoint point, std::string target) {
    std::lock_guard lock(trace_mu);
    if (tracing.load()) trace.push_back({point, std::move(target)});
}

// The absolute path with symbolic links resolved, as far as it exists.
std::string resolved(std::string_view path) {
    std::error_code ec;
    const std::filesystem::path p(path.empty() ? std::string_view(".") : path);
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    return ec ? std::string(path) : canonical.string();
}

// Counts one pass down; true when it is the armed one (which disarms).
bool count_down(std::atomic<std::uint64_t>& countdown) {
    std::uint64_t v = countdown.load();
    while (v > 0) {
        if (countdown.compare_exchange_weak(v, v - 1)) return v == 1;
    }
    return false;
}

// Counts one pass; true when an arming's turn has come (and uses it up).
bool take_pass(FaultPoint point) {
    const int i = static_cast<int>(point);
    passes[i].fetch_add(1);
    // Both countdowns see every pass, so an arming of the point and one of
    // "any point" count the same passes.
    const bool by_point = count_down(countdowns[i]);
    const bool by_any = count_down(countdowns[kFaultPointCount]);
    if (!by_point && !by_any) return false;
    fired.store(i);
    return true;
}

}  // namespace

void arm_fault(FaultPoint point, std::uint32_t after) {
    countdowns[static_cast<int>(point)].store(std::uint64_t{after} + 1);
}

void arm_any_fault(std::uint32_t after) { countdowns[kFaultPointCount].store(std::uint64_t{after} + 1); }

void disarm_faults() {
    for (auto& c : countdowns) c.store(0);
    fired.store(-1);
}

void reset_fault_passes() {
    for (auto& p : passes) p.store(0);
}

std::uint64_t fault_passes(FaultPoint point) { return passes[static_cast<int>(point)].load(); }

std::uint64_t fault_passes_total() {
    std::uint64_t total = 0;
    for (const auto& p : passes) total += p.load();
    return total;
}

std::optional<FaultPoint> fired_fault() {
    const int f = fired.load();
    if (f < 0) return std::nullopt;
    return static_cast<FaultPoint>(f);
}

void start_fault_trace() {
    std::lock_guard lock(trace_mu);
    trace.clear();
    tracing.store(true);
}

std::vector<TracedPass> stop_fault_trace() {
    std::lock_guard lock(trace_mu);
    tracing.store(false);
    std::vector<TracedPass> out;
    out.swap(trace);
    return out;
}

bool take_fault(FaultPoint point, std::string_view path) {
    if (tracing.load()) note(point, resolved(path));
    return take_pass(point);
}

bool take_fault_fd(FaultPoint point, int fd) {
    if (tracing.load()) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        note(point, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string());
    }
    return take_pass(point);
}

bool take_fault(FaultPoint point) {
    if (tracing.load()) note(point, {});
    return take_pass(point);
}

}  // namespace tessello
#endif
