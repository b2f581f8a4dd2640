#pragma once
// The locks of a collection core, what each guards, and the one order they
// are taken in, checked on every thread as it runs. This table is the only
// place the order is written; the rest of the core points here.
//
//   rank  lock               guards
//   0     flush_lock         one flush of the write-behind buffer at a time
//   0     delete_lock        one removal of a stored record at a time
//   1     index_lock         the graph index (absent for exact-only cores)
//   2     commit_lock        one commit step at a time: a write transaction
//                            of meta_db and what it changed, applied after it
//   2     release_lock       the readers of a snapshot's slots (exports)
//                            and the freed slots waiting for them to end
//                            before they are marked and handed out
//         -- transactions of meta_db are begun here --
//   3     mirror_lock        the record mirror and the id of the last commit
//   4     pending_lock       the write-behind buffer
//   5     vector_store_lock  the mapped vector file (shared also to write
//                            slots no reader reads: write_unread_slots)
//   5     free_list_lock     the free list in memory
//
// Rules:
// - a thread takes a lock only while every core lock it holds has a smaller
//   rank: so two locks of one rank are never held together, and none is
//   taken twice (none is recursive);
// - locks of ranks 0 to 2 are taken only while the thread has no transaction
//   of meta_db open: their holders begin transactions, and growing the
//   store's map waits for every open transaction to end;
// - a transaction is begun only while the thread holds no lock of rank 3 or
//   more, and a write transaction only under commit_lock (the commit step of
//   collection/collection.h is the one place that begins them).
// Inside a graph index, a search takes the graph lock before the
// deleted-slots lock, and a delete takes them one after the other, never
// together; those two are the index's own and stand outside this table.
// A thread that breaks a rule has found a fault of the code, not of its
// input: the check writes what was taken where to stderr and aborts.
//
// Each lock owns the state it guards (Guarded): the state is reached only
// through a guard that holds the lock, and every guard, like every
// transaction of meta_db, passes the checks before it waits. What a thread
// holds is a bitmask of its own (thread_local), one bit per lock, and a count
// of the transactions it has open, so a check is a few instructions. It does
// not tell the cores apart: no operation holds a lock of one core while it
// takes one of another.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <source_location>

namespace tessello {

enum class CoreLock : std::uint8_t { Flush, Delete, Index, Commit, Mirror, Pending, VectorStore, FreeList, Release };
enum class LockMode : std::uint8_t { Shared, Exclusive };
enum class TxnKind : std::uint8_t { Read, Write };

// Checks that the calling thread may take `lock` now and notes that it holds it.
void note_lock_taken(CoreLock lock, std::source_location where, LockMode mode = LockMode::Exclusive);
void note_lock_released(CoreLock lock);
// Checks that the calling thread may begin a transaction of meta_db now.
void check_transaction_begin(std::source_location where, TxnKind kind = TxnKind::Read);
// The transaction the thread began is open / has ended.
void note_transaction_begun(TxnKind kind);
void note_transaction_ended(TxnKind kind);

// A value reached only under its lock. shared() (for a reader-writer lock)
// lends it read-only, exclusive() read-write; each guard holds the lock for
// its own life and is neither copied nor moved.
template <class T, class Mutex, CoreLock Id>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Shared {
    public:
        Shared(const Guarded& g, std::source_location where) : value_(&g.value_), mutex_(&g.mutex_) {
            note_lock_taken(Id, where, LockMode::Shared);
            mutex_->lock_shared();
        }
        ~Shared() {
            mutex_->unlock_shared();
            note_lock_released(Id);
        }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        const T* value_;
        Mutex* mutex_;
    };

    class Exclusive {
    public:
        Exclusive(Guarded& g, std::source_location where) : value_(&g.value_), mutex_(&g.mutex_) {
            note_lock_taken(Id, where);
            mutex_->lock();
        }
        ~Exclusive() {
            mutex_->unlock();
            note_lock_released(Id);
        }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        // Lets the lock go while it waits on cv, until ready(value) holds
        // with the lock taken again (a guard of a plain mutex). The thread
        // still counts as its holder meanwhile: it takes no other lock.
        template <class Ready>
        void wait(std::condition_variable_any& cv, Ready ready) {
            cv.wait(*mutex_, [&] { return ready(*value_); });
        }

    private:
        T* value_;
        Mutex* mutex_;
    };

    Shared shared(std::source_location where = std::source_location::current()) const { return Shared(*this, where); }
    Exclusive exclusive(std::source_location where = std::source_location::current()) {
        return Exclusive(*this, where);
    }

private:
    mutable Mutex mutex_;
    T value_;
};

}  // namespace tessello
