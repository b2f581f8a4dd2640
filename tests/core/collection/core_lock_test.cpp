// The lock order of a collection core: each rule, broken, stops the process
// with a message naming what was taken where; the orders the rules allow pass.
#include "collection/core_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <source_location>

#include "support/collection_fixture.h"

namespace tessello {
namespace {

using testing::CollectionFixture;

// Records the lock from inside this helper, so the location any check prints always lies in this
// file. The death regexes therefore match only the file name and some line number. Exclusive is
// the default mode.
void take(CoreLock lock, LockMode mode = LockMode::Exclusive) {
    note_lock_taken(lock, std::source_location::current(), mode);
}
// Checks first and notes second, so a refused begin dies before the thread is recorded as inside a
// transaction. A begin that passes stays open until note_transaction_ended.
void begin(TxnKind kind) {
    check_transaction_begin(std::source_location::current(), kind);
    note_transaction_begun(kind);
}

// One rule broken on purpose. Name labels the case, steps run only in the death test's child, and
// message must match what the child prints before it aborts.
struct BrokenOrder {
    const char* name;
    std::function<void()> steps;
    const char* message;  // a regular expression over stderr
};

TEST(CoreLockDeathTest, EachBrokenRuleAbortsWithWhatWasTakenWhere) {
    // EXPECT_DEATH runs each case's steps in a child process, so what a case records never reaches
    // the parent. Each case therefore starts from a thread holding nothing and releases nothing
    // itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BrokenOrder cases[] = {
        {"transaction under the vector store",
         [] {
             take(CoreLock::VectorStore);
             // No kind is passed, so this checks a begin of the default kind with the vector store
             // lock held.
             check_transaction_begin(std::source_location::current());
         },
         "core_lock_test.cpp:[0-9]+.*a meta_db transaction begun while vector_store_lock is held"},
        {"transaction under the free list",
         [] {
             take(CoreLock::FreeList);
             check_transaction_begin(std::source_location::current());
         },
         "a meta_db transaction begun while free_list_lock is held"},
        {"transaction under the buffer",
         [] {
             take(CoreLock::Pending);
             check_transaction_begin(std::source_location::current());
         },
         "a meta_db transaction begun while pending_lock is held"},
        {"transaction under the mirror",
         [] {
             // Taken shared: holding the mirror in either mode is enough to forbid a transaction.
             take(CoreLock::Mirror, LockMode::Shared);
             check_transaction_begin(std::source_location::current());
         },
         "a meta_db transaction begun while mirror_lock is held"},
        {"write transaction outside the commit step",
         [] { check_transaction_begin(std::source_location::current(), TxnKind::Write); },
         "a meta_db write transaction begun outside commit_lock"},
        {"release of freed slots under the commit step",
         [] {
             // Commit and release share a rank, so holding one forbids taking the other.
             take(CoreLock::Commit);
             take(CoreLock::Release);
         },
         "release_lock taken while commit_lock is held \\(locks of one rank are never held together\\)"},
        {"graph index under the release of freed slots",
         [] {
             // Both are shared, yet this still dies: modes do not change the order, and index_lock
             // must come first.
             take(CoreLock::Release, LockMode::Shared);
             take(CoreLock::Index, LockMode::Shared);
         },
         "index_lock taken while release_lock is held \\(index_lock comes first\\)"},
        {"free list under the vector store",
         [] {
             // Vector store and free list share a rank; this case and the next take them in both
             // orders, and both die.
             take(CoreLock::VectorStore);
             take(CoreLock::FreeList);
         },
         "free_list_lock taken while vector_store_lock is held \\(locks of one rank are never held together\\)"},
        {"vector store under the free list",
         [] {
             take(CoreLock::FreeList);
             take(CoreLock::VectorStore);
         },
         "vector_store_lock taken while free_list_lock is held"},
        {"buffer under the free list",
         [] {
             // Buffer before free list: the flush path in the passing test takes them in that
             // order.
             take(CoreLock::FreeList);
             take(CoreLock::Pending);
         },
         "pending_lock taken while free_list_lock is held \\(pending_lock comes first\\)"},
        {"buffer under the vector store",
         [] {
             // The vector store held only shared still forbids taking the buffer after it.
             take(CoreLock::VectorStore, LockMode::Shared);
             take(CoreLock::Pending);
         },
         "pending_lock taken while vector_store_lock is held"},
        {"mirror under the vector store",
         [] {
             take(CoreLock::VectorStore, LockMode::Shared);
             take(CoreLock::Mirror, LockMode::Shared);
         },
         "mirror_lock taken while vector_store_lock is held"},
        {"mirror under the buffer",
         [] {
             take(CoreLock::Pending);
             take(CoreLock::Mirror);
         },
         "mirror_lock taken while pending_lock is held"},
        {"commit under the mirror",
         [] {
             // Commit comes before the mirror, as in the passing test's commit, transaction,
             // mirror walk.
             take(CoreLock::Mirror, LockMode::Shared);
             take(CoreLock::Commit);
         },
         "commit_lock taken while mirror_lock is held"},
        {"index under the commit step",
         [] {
             // Index before commit: the passing flush takes index only after commit_lock is let
             // go.
             take(CoreLock::Commit);
             take(CoreLock::Index, LockMode::Shared);
         },
         "index_lock taken while commit_lock is held"},
        {"index under the vector store",
         [] {
             take(CoreLock::VectorStore);
             take(CoreLock::Index);
         },
         "index_lock taken while vector_store_lock is held"},
        {"flush under the buffer",
         [] {
             take(CoreLock::Pending);
             take(CoreLock::Flush);
         },
         "flush_lock taken while pending_lock is held"},
        {"delete under the flush",
         [] {
             // Flush and delete may not be held together in either order; this case and the next
             // cover both.
             take(CoreLock::Flush);
             take(CoreLock::Delete);
         },
         "delete_lock taken while flush_lock is held"},
        {"flush under delete",
         [] {
             take(CoreLock::Delete);
             take(CoreLock::Flush);
         },
         "flush_lock taken while delete_lock is held"},
        {"delete under the index",
         [] {
             take(CoreLock::Index, LockMode::Shared);
             take(CoreLock::Delete);
         },
         "delete_lock taken while index_lock is held"},
        {"one lock twice",
         [] {
             // The same lock twice dies even with nothing else held, so re-entry is refused, not
             // counted.
             take(CoreLock::Index);
             take(CoreLock::Index);
         },
         "index_lock taken again by the thread that holds it"},
        {"flush inside a transaction",
         [] {
             // begin notes a read transaction as open, so the take that follows is checked against
             // the open transaction.
             begin(TxnKind::Read);
             take(CoreLock::Flush);
         },
         "flush_lock taken while a meta_db transaction is open"},
        {"index inside a transaction",
         [] {
             begin(TxnKind::Read);
             take(CoreLock::Index, LockMode::Shared);
         },
         "index_lock taken while a meta_db transaction is open"},
        {"commit step inside a transaction",
         [] {
             begin(TxnKind::Read);
             take(CoreLock::Commit);
         },
         "commit_lock taken while a meta_db transaction is open"},
    };
    // The trace puts the case's name in any failure, since every case shares this one
    // EXPECT_DEATH.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.steps(), c.message);
    }
}

// Any check that fires here aborts the process and fails the test. Index, taken first, stays held
// through three walks until its release after the commit step. Pending and Commit are taken again
// after release without tripping the taken-again rule, so note_lock_released removes them from the
// record.
TEST(CoreLockTest, TheOrdersTheRulesAllowPassAndReleasesAreForgotten) {
    // An exact search: index, the mirror, a copy of the buffer, then the
    // vector store with the mirror still held.
    take(CoreLock::Index, LockMode::Shared);
    take(CoreLock::Mirror, LockMode::Shared);
    // Buffer under mirror under index follows the order; the buffer is released before the vector
    // store is taken, while the mirror stays held.
    take(CoreLock::Pending);
    note_lock_released(CoreLock::Pending);
    take(CoreLock::VectorStore, LockMode::Shared);
    note_lock_released(CoreLock::VectorStore);
    note_lock_released(CoreLock::Mirror);
    // A reader of a transaction: the transaction, then the mirror and the
    // buffer; the vector store with the transaction open.
    begin(TxnKind::Read);
    // Locks taken after a read transaction began are allowed, the reverse of the orders the death
    // cases forbid.
    take(CoreLock::Mirror, LockMode::Shared);
    take(CoreLock::Pending);
    note_lock_released(CoreLock::Pending);
    note_lock_released(CoreLock::Mirror);
    // The vector store may be taken inside a transaction, though a transaction may not begin under
    // it.
    take(CoreLock::VectorStore, LockMode::Shared);
    note_lock_released(CoreLock::VectorStore);
    note_transaction_ended(TxnKind::Read);
    // The mirror walked again: commit step, transaction, mirror.
    take(CoreLock::Commit);
    // A read transaction inside commit_lock, with the mirror then taken exclusive.
    begin(TxnKind::Read);
    take(CoreLock::Mirror);
    note_lock_released(CoreLock::Mirror);
    note_transaction_ended(TxnKind::Read);
    note_lock_released(CoreLock::Commit);
    note_lock_released(CoreLock::Index);
    // A flush: its buffer, then a commit step whose body reads the vector
    // store and stores the free list, and which applies the commit to the
    // mirror and the buffer, then to the free list; the freed slots are
    // released once commit_lock is let go (the graph's mask under the index).
    take(CoreLock::Flush);
    // Buffer under flush, then free list under buffer.
    take(CoreLock::Pending);
    take(CoreLock::FreeList);
    note_lock_released(CoreLock::FreeList);
    note_lock_released(CoreLock::Pending);
    // Commit under flush_lock; the write transaction that follows is allowed only because
    // commit_lock is held.
    take(CoreLock::Commit);
    begin(TxnKind::Write);
    // The two same-rank locks are taken in turn, never together, inside the write transaction.
    take(CoreLock::VectorStore, LockMode::Shared);
    note_lock_released(CoreLock::VectorStore);
    take(CoreLock::FreeList, LockMode::Shared);
    note_lock_released(CoreLock::FreeList);
    note_transaction_ended(TxnKind::Write);
    take(CoreLock::Mirror);
    take(CoreLock::Pending);
    note_lock_released(CoreLock::Pending);
    note_lock_released(CoreLock::Mirror);
    take(CoreLock::FreeList);
    note_lock_released(CoreLock::FreeList);
    // commit_lock is let go before index is taken, since index under commit dies.
    note_lock_released(CoreLock::Commit);
    take(CoreLock::VectorStore);
    note_lock_released(CoreLock::VectorStore);
    // Index under flush_lock passes, so flush ranks before index.
    take(CoreLock::Index, LockMode::Shared);
    note_lock_released(CoreLock::Index);
    note_lock_released(CoreLock::Flush);
    // A delete: its look at the table, then two commit steps, under
    // delete_lock.
    take(CoreLock::Delete);
    begin(TxnKind::Read);
    note_transaction_ended(TxnKind::Read);
    // Two commit steps in a row, each with its own write transaction, under delete_lock. The
    // second pass shows commit_lock can be taken again once released.
    for (int i = 0; i < 2; ++i) {
        take(CoreLock::Commit);
        begin(TxnKind::Write);
        note_transaction_ended(TxnKind::Write);
        note_lock_released(CoreLock::Commit);
    }
    note_lock_released(CoreLock::Delete);
    // Reaching this line means no check aborted.
    SUCCEED();
}

// The core's own guards run the same checks, naming the caller's line.
class CoreGuardDeathTest : public CollectionFixture {};

TEST_F(CoreGuardDeathTest, GuardsOfACoreCheckTheOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each death case below builds its guards only in its child, so this core's parent-side state
    // stays clean between them.
    auto core = open();
    using Access = CollectionTestAccess;
    // The transaction is discarded at once; the begin itself is what dies.
    EXPECT_DEATH(
        {
            auto vectors = Access::vectors_shared(*core);
            (void)Access::read_txn(*core);
        },
        "core_lock_test.cpp:[0-9]+.*a meta_db transaction begun while vector_store_lock is held");
    EXPECT_DEATH(
        {
            auto free = Access::free_list_exclusive(*core);
            auto pending = Access::pending_exclusive(*core);
        },
        "pending_lock taken while free_list_lock is held");
    EXPECT_DEATH(
        {
            auto vectors = Access::vectors_shared(*core);
            auto index = Access::index_shared(*core);
        },
        "index_lock taken while vector_store_lock is held");
    // Here the transaction comes first, and commit_lock may not be taken inside it.
    EXPECT_DEATH(
        {
            auto txn = Access::read_txn(*core);
            auto step = Access::commit_exclusive(*core);
        },
        "core_lock_test.cpp:[0-9]+.*commit_lock taken while a meta_db transaction is open");
    EXPECT_DEATH(
        {
            auto txn = Access::read_txn(*core);
            auto flush = Access::flush_exclusive(*core);
        },
        "flush_lock taken while a meta_db transaction is open");
    EXPECT_DEATH(
        {
            auto mirror = Access::mirror_shared(*core);
            (void)Access::read_txn(*core);
        },
        "core_lock_test.cpp:[0-9]+.*a meta_db transaction begun while mirror_lock is held");
    EXPECT_DEATH(
        {
            auto removal = Access::delete_exclusive(*core);
            auto flush = Access::flush_exclusive(*core);
        },
        "core_lock_test.cpp:[0-9]+.*flush_lock taken while delete_lock is held");
    // In the allowed order the same guards pass, and once they are gone the
    // thread holds nothing.
    {
        // The longest allowed chain: flush, index, commit, transaction, mirror, buffer, all held
        // until the block ends.
        auto flush = Access::flush_exclusive(*core);
        auto index = Access::index_shared(*core);
        auto step = Access::commit_exclusive(*core);
        auto txn = Access::read_txn(*core);
        ASSERT_TRUE(txn);
        auto mirror = Access::mirror_shared(*core);
        auto pending = Access::pending_exclusive(*core);
    }
    {
        // Had the guards of the previous block not been forgotten, taking pending again would die
        // as a re-take.
        auto pending = Access::pending_exclusive(*core);
        auto free = Access::free_list_exclusive(*core);
    }
    {
        auto index = Access::index_shared(*core);
        auto mirror = Access::mirror_shared(*core);
        auto vectors = Access::vectors_shared(*core);
    }
    // A transaction begun under a leftover vector store or mirror guard would die, so success here
    // shows the last block's guards were released.
    EXPECT_TRUE(Access::read_txn(*core));
}

}  // namespace
}  // namespace tessello
