/*
 * Enforces the lock order of collection/core_lock.h on each thread as it runs. Taking a lock is
 * checked against the thread's bitmask of held locks and its count of open meta_db transactions;
 * the bit is set only after every check passes, and a release clears it. Beginning a transaction
 * is checked against the held ranks, and the begun and ended notes keep the counts that the rank 0
 * to 2 check reads. A broken rule prints the lock, the rule and the call site to stderr, then
 * aborts.
 */
#include "collection/core_lock.h"

#include <cstdio>
#include <cstdlib>

namespace tessello {

namespace {

// The table of collection/core_lock.h, by CoreLock.
struct LockRow {
    const char* name;
    unsigned rank;
};
// Indexed by CoreLock's value, so the rows must stay in the enum's order. Release is 8, which is
// why the mask needs 16 bits.
constexpr LockRow kLocks[] = {
    {"flush_lock", 0},       {"delete_lock", 0},    {"index_lock", 1},         {"commit_lock", 2},
    {"mirror_lock", 3},      {"pending_lock", 4},   {"vector_store_lock", 5},  {"free_list_lock", 5},
    {"release_lock", 2},
};
// Transactions are begun between these ranks.
constexpr unsigned kLastRankBeforeTransactions = 2;

// The core locks the calling thread holds, one bit per CoreLock, and the
// transactions of meta_db it has open.
thread_local std::uint16_t held = 0;
thread_local unsigned reads_open = 0;
thread_local unsigned writes_open = 0;

constexpr std::uint16_t bit(CoreLock lock) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(lock)); }
const LockRow& row(CoreLock lock) { return kLocks[static_cast<unsigned>(lock)]; }

[[noreturn]] void broken(const std::source_location& where, const char* taking, const char* rule) {
    std::fprintf(stderr, "tessello: collection lock order broken at %s:%u (%s): %s %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name(), taking, rule);
    std::fflush(stderr);
    std::abort();
}

// The held lock of the highest rank at or above `rank`, if any.
const LockRow* held_from(unsigned rank) {
    // Picks the highest held rank, so the message names the outermost conflict. For example,
    // holding commit_lock (2) and mirror_lock (3), held_from(2) returns mirror_lock.
    const LockRow* found = nullptr;
    for (unsigned i = 0; i < sizeof kLocks / sizeof kLocks[0]; ++i)
        if ((held & (1u << i)) && kLocks[i].rank >= rank && (!found || kLocks[i].rank > found->rank))
            found = &kLocks[i];
    return found;
}

}  // namespace

void note_lock_taken(CoreLock lock, std::source_location where, LockMode) {
    const LockRow& taking = row(lock);
    if (held & bit(lock)) broken(where, taking.name, "taken again by the thread that holds it");
    // Any held lock of equal or higher rank breaks the order. Taking index_lock (1) under
    // commit_lock (2) reports that index_lock comes first.
    if (const LockRow* other = held_from(taking.rank)) {
        char rule[160];
        if (other->rank == taking.rank)
            std::snprintf(rule, sizeof rule, "taken while %s is held (locks of one rank are never held together)",
                          other->name);
        else
            std::snprintf(rule, sizeof rule, "taken while %s is held (%s comes first)", other->name, taking.name);
        broken(where, taking.name, rule);
    }
    // The sum is nonzero when any read or write transaction is open.
    if (taking.rank <= kLastRankBeforeTransactions && reads_open + writes_open) {
        char rule[160];
        std::snprintf(rule, sizeof rule, "taken while a meta_db transaction is open (%s comes first)", taking.name);
        broken(where, taking.name, rule);
    }
    held |= bit(lock);
}

// Clears the bit without checking that it was set.
void note_lock_released(CoreLock lock) { held &= static_cast<std::uint16_t>(~bit(lock)); }

void check_transaction_begin(std::source_location where, TxnKind kind) {
    if (const LockRow* other = held_from(kLastRankBeforeTransactions + 1)) {
        char rule[160];
        std::snprintf(rule, sizeof rule, "begun while %s is held", other->name);
        broken(where, "a meta_db transaction", rule);
    }
    // A write transaction also needs commit_lock's bit.
    if (kind == TxnKind::Write && !(held & bit(CoreLock::Commit)))
        broken(where, "a meta_db write transaction", "begun outside commit_lock (only the commit step begins one)");
}

void note_transaction_begun(TxnKind kind) { ++(kind == TxnKind::Read ? reads_open : writes_open); }

void note_transaction_ended(TxnKind kind) { --(kind == TxnKind::Read ? reads_open : writes_open); }

}  // namespace tessello
