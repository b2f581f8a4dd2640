// Many threads adding to and searching one collection at once: every add that
// returned must be stored after a sync, and searches must never fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "collection/batch_add.h"
#include "collection/compaction.h"
#include "collection/fetch_record.h"
#include "collection/search_collection.h"
#include "collection/sync.h"
#include "collection/insert.h"
#include "collection/upsert_delete.h"
#include "support/collection_fixture.h"
#include "export/export.h"
#include "search/filter/parse_where.h"

namespace tessello {
namespace {

using testing::CollectionFixture;

class CollectionConcurrencyTest : public CollectionFixture {};

TEST_F(CollectionConcurrencyTest, EightThreadsAddAndSearch) {
    constexpr int kThreads = 8;
    constexpr int kAddsPerThread = 150;
    auto core = open(16, Metric::Cosine);
    std::vector<std::vector<std::string>> acknowledged(kThreads);
    std::atomic<int> search_failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> v(16);
            for (int i = 0; i < kAddsPerThread; ++i) {
                for (int d = 0; d < 16; ++d) v[d] = float((t * 31 + i * 7 + d) % 13) - 6.0f;
                auto id = insert_record(*core, v, JsonValue::object({}), std::nullopt, std::nullopt);
                ASSERT_TRUE(id) << id.error().message();
                acknowledged[t].push_back(*id);
                // A search while other threads flush must not fail.
                if (i % 5 == 0 && !search_collection(*core, v, 5, nullptr)) ++search_failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(search_failures.load(), 0);
    ASSERT_TRUE(sync_collection(*core));
    EXPECT_EQ(*collection_len(*core), std::uint64_t{kThreads} * kAddsPerThread);
    EXPECT_EQ(stored_count(*core), std::size_t{kThreads} * kAddsPerThread);
    for (const auto& ids : acknowledged)
        for (const auto& id : ids) {
            auto hit = fetch_record(*core, id);
            ASSERT_TRUE(hit && *hit) << id;
        }
    // Search of many stored records runs on the worker pool from several threads.
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t)
        searchers.emplace_back([&] {
            std::vector<float> q(16, 1.0f);
            for (int i = 0; i < 5; ++i) {
                auto hits = search_collection(*core, q, 10, nullptr);
                ASSERT_TRUE(hits);
                EXPECT_EQ(hits->size(), 10u);
            }
        });
    for (auto& th : searchers) th.join();
}

// Every operation of a core at once on a collection with a graph, each thread
// running its own mix: none may fail, and none may break the lock order (a
// broken rule aborts the process).
TEST_F(CollectionConcurrencyTest, EveryOperationAtOnceKeepsTheLockOrder) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    auto opened = open_collection(dir / "h", CollectionConfig{"h", 4, Metric::L2, 0, HnswConfig{8, 16, 8, 50, 20, 0.5, 0}});
    ASSERT_TRUE(opened) << opened.error().message();
    Collection& core = **opened;
    const auto odd = parse_where(json(R"({"odd":true})"));
    std::atomic<int> failures{0};
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            ++failures;
            ADD_FAILURE() << what;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                const std::vector<float> v{float(t), float(i), float(i % 5), 1};
                const char* meta = i % 2 ? R"({"odd":true})" : R"({"odd":false})";
                check(bool(insert_record(core, v, json(meta), id, i % 7 == 0 ? std::optional<std::uint64_t>(0)
                                                                          : std::nullopt)),
                      "add");
                switch ((t + i) % 8) {
                    case 0: check(bool(upsert_record(core, id, v, json("{}"), std::nullopt)), "upsert"); break;
                    case 1: check(bool(delete_record(core, id)), "delete"); break;
                    case 2: check(bool(fetch_record(core, id)), "get"); break;
                    case 3: check(bool(search_collection(core, v, 5, &odd)), "filtered search"); break;
                    case 4: {
                        BatchInput batch;
                        batch.rows = {v, v};
                        batch.metadata = {json("{}"), json("{}")};
                        check(bool(add_batch_records(core, std::move(batch))), "add_batch");
                        break;
                    }
                    case 5: check(bool(compact_collection(core)), "compact"); break;
                    case 6: check(bool(sync_collection(core)), "sync"); break;
                    case 7:
                        check(bool(export_collection(core, (dir / ("export" + std::to_string(t))).string())),
                              "export");
                        break;
                }
                check(bool(search_collection(core, v, 3, nullptr)), "search");
                check(bool(collection_len(core)), "len");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(sync_collection(core));
    EXPECT_TRUE(search_collection(core, std::vector<float>{1, 1, 1, 1}, 10, nullptr));
}

// Whether pred() came true within a few seconds.
bool eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A delete of "x" stopped between its two transactions: the test holds
// release_lock, so once the first transaction has made "x" a Tombstone the
// delete waits to release its slot. What another call does meanwhile must be
// what it does before or after the whole delete.
struct HeldDeleteCase {
    const char* name;
    // Runs on a thread of its own while the delete is held; reports what the
    // check needs.
    std::function<void(Collection&, std::uint64_t spare_slot, std::string& outcome)> meanwhile;
    const char* expected;  // outcome
    bool x_stored_after;   // whether "x" is stored once both are done
};

TEST_F(CollectionConcurrencyTest, CallsMeetingADeleteBetweenItsTransactions) {
    using namespace std::chrono_literals;
    const HeldDeleteCase cases[] = {
        {"a second delete of the record reports nothing removed",
         [](Collection& core, std::uint64_t, std::string& outcome) {
             auto second = delete_record(core, "x");
             outcome = !second ? second.error().message() : *second ? "removed" : "nothing";
         },
         "nothing", false},
        {"a compaction leaves the delete's Tombstone to it and counts nothing",
         [](Collection& core, std::uint64_t, std::string& outcome) {
             auto stats = compact_collection(core);
             outcome = !stats ? stats.error().message()
                              : std::to_string(stats->expired_removed) + " expired, " +
                                    std::to_string(stats->tombstones_removed) + " tombstones";
         },
         "0 expired, 0 tombstones", false},
        {"a record stored under the identifier meanwhile stays",
         [](Collection& core, std::uint64_t spare_slot, std::string& outcome) {
             // As a flush that stores an add of "x" in a slot of its own.
             Record again{"x", spare_slot, R"({"again":true})", now_unix_secs(), std::nullopt, RecordState::Active};
             put_raw(core, again);
             outcome = "stored";
         },
         "stored", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_collection(dir / ("c" + std::to_string(n++)), CollectionConfig{"c", 2, Metric::L2, 0, std::nullopt});
        ASSERT_TRUE(opened) << opened.error().message();
        Collection& core = **opened;
        add(core, {1, 0}, "x");
        add(core, {0, 1}, "y");
        ASSERT_TRUE(sync_collection(core));
        // A slot of the vector file that no record holds.
        auto spare = allocate_slot(core);
        ASSERT_TRUE(spare);

        std::optional<Result<bool>> first;
        std::string outcome;
        std::atomic<bool> other_done{false};
        std::thread deleting, other;
        {
            auto held = Access::release_exclusive(core);
            deleting = std::thread([&] { first = delete_record(core, "x"); });
            const bool tombstoned = eventually([&] {
                auto x = stored(core, "x");
                return x && x->state == RecordState::Tombstone;
            });
            EXPECT_TRUE(tombstoned);
            other = std::thread([&] {
                c.meanwhile(core, *spare, outcome);
                other_done = true;
            });
            // Time for the other call to reach the record (it may finish).
            for (int i = 0; i < 200 && !other_done; ++i) std::this_thread::sleep_for(1ms);
        }
        deleting.join();
        other.join();
        ASSERT_TRUE(first && *first) << (first ? first->error().message() : "no result");
        EXPECT_TRUE(**first);
        EXPECT_EQ(outcome, c.expected);
        auto x = stored(core, "x");
        EXPECT_EQ(x.has_value(), c.x_stored_after);
        if (x) {
            EXPECT_EQ(x->state, RecordState::Active);
            EXPECT_EQ(x->slot, *spare);
        }
        // The deleted record's slot went back once.
        EXPECT_EQ(Access::free_slots(core), std::vector<std::uint64_t>{0});
        EXPECT_TRUE(marked_deleted(core, 0));
    }
}

// A reader of a snapshot (an export) holds no lock between its reads of the
// vector file: writes go on, and those that free its records' slots or take
// new ones return while it reads, whether its transaction is still open or
// it has ended it. The records of its snapshot keep their vectors until it
// ends: a freed slot is neither marked nor handed to a new record before
// then, and afterwards it is both.
TEST_F(CollectionConcurrencyTest, WritesGoOnBesideAReaderOfASnapshotWithoutTouchingItsSlots) {
    for (bool ends_transaction : {false, true}) {
        SCOPED_TRACE(ends_transaction ? "transaction ended" : "transaction open");
        testing::TempDir own;
        auto made = open_collection(own.path() / "c", CollectionConfig{"c", 2, Metric::L2, 0, std::nullopt});
        ASSERT_TRUE(made);
        Collection& core = **made;
        add(core, {1, 2}, "x");
        add(core, {3, 4}, "y");
        ASSERT_TRUE(sync_collection(core));
        const std::uint64_t x_slot = stored(core, "x")->slot;
        const std::uint64_t y_slot = stored(core, "y")->slot;
        const std::uint64_t file_slots = Access::slot_count(core);

        std::vector<float> seen;
        std::thread writer;
        auto read = core.read_stored([&](Collection::StoredSnapshot& snapshot) -> Status {
            if (ends_transaction) snapshot.end_transaction();
            std::promise<void> wrote;
            auto written = wrote.get_future();
            writer = std::thread([&] {
                EXPECT_TRUE(delete_record(core, "x").value_or(false));
                EXPECT_TRUE(upsert_record(core, "y", std::vector<float>{5, 6}, json("{}"), std::nullopt));
                add(core, {7, 8}, "z");
                BatchInput batch;
                for (int i = 0; i < 3; ++i) {
                    batch.rows.push_back(std::vector<float>{float(i), 9});
                    batch.metadata.push_back(JsonText("{}"));
                }
                batch.ids = std::vector<std::string>{"b0", "b1", "b2"};
                EXPECT_TRUE(add_batch_records(core, std::move(batch)));
                EXPECT_TRUE(sync_collection(core));
                wrote.set_value();
            });
            // Should the writes wait for this reader, it ends so that they can.
            if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << "a write waited for the reader of a snapshot";
                return {};
            }
            // No record written meanwhile took a slot the snapshot names.
            for (const char* id : {"y", "z", "b0", "b1", "b2"}) {
                auto r = stored(core, id);
                EXPECT_TRUE(r && r->slot >= file_slots) << id;
            }
            if (!ends_transaction) {
                EXPECT_TRUE(get_record(snapshot.txn(), "x").value_or(std::nullopt));
            }
            return snapshot.read([&](const VectorStore& file) -> Status {
                for (std::uint64_t slot : {x_slot, y_slot}) {
                    auto v = file.read_slot(slot);
                    if (!v) return fail(v.error());
                    seen.insert(seen.end(), v->begin(), v->end());
                }
                return {};
            });
        });
        writer.join();
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(seen, (std::vector<float>{1, 2, 3, 4}));
        // Released as the reader ended: marked, and taken by the next adds,
        // the slot freed last first.
        EXPECT_TRUE(marked_deleted(core, x_slot));
        EXPECT_TRUE(marked_deleted(core, y_slot));
        add(core, {0, 0}, "after1");
        add(core, {0, 0}, "after2");
        auto buffered_slots = Access::pending(core);
        ASSERT_EQ(buffered_slots.size(), 2u);
        EXPECT_EQ(buffered_slots[0].record.slot, y_slot);
        EXPECT_EQ(buffered_slots[1].record.slot, x_slot);
    }
}

// Deletes free slots and adds take them again while an export walks the
// table: every line it writes holds the vector its record was stored with,
// never the mark or a later record's vector in a slot reused meanwhile.
TEST_F(CollectionConcurrencyTest, AnExportBesideDeletesAndAddsWritesEachRecordsOwnVector) {
    constexpr int kRecords = 3000;
    auto core = open(2, Metric::L2);
    BatchInput batch;
    std::vector<std::string> ids;
    for (int i = 0; i < kRecords; ++i) {
        batch.rows.push_back(std::vector<float>{float(i), 1});
        batch.metadata.push_back(JsonText("{}"));
        ids.push_back("r" + std::to_string(i));
    }
    batch.ids = ids;
    ASSERT_TRUE(add_batch_records(*core, std::move(batch)));
    std::atomic<bool> exporting{true};
    std::atomic<int> replaced{0};
    std::thread writer([&] {
        for (int i = 0; i < kRecords && exporting.load(); ++i) {
            ASSERT_TRUE(delete_record(*core, "r" + std::to_string(i)));
            ASSERT_TRUE(upsert_record(*core, "n" + std::to_string(i), std::vector<float>{float(-i), 2}, json("{}"),
                                      std::nullopt));
            replaced.store(i + 1);
        }
    });
    const std::string path = (dir / "out.ndjson").string();
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        auto count = export_collection(*core, path);
        ASSERT_TRUE(count) << count.error().message();
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);  // the header
        int lines = 0;
        for (; std::getline(in, line); ++lines) {
            const std::size_t at = line.find(R"("id":")") + 6;
            const std::string id = line.substr(at, line.find('"', at) - at);
            const int i = std::stoi(id.substr(1));
            const std::string vector = id[0] == 'r' ? std::to_string(i) + ".0,1.0" : std::to_string(-i) + ".0,2.0";
            EXPECT_NE(line.find(R"("vector":[)" + vector + "]"), std::string::npos) << line;
        }
        EXPECT_EQ(static_cast<std::uint64_t>(lines), *count);
    }
    exporting = false;
    writer.join();
    EXPECT_GT(replaced.load(), 0);
}

// A commit step may wait on the disk for a long while (its sync, the
// store's commit). The test stands in for one by holding commit_lock: reads
// of an exact collection and of one with a graph, of a mirror built and of
// one not yet built, finish all the same.
TEST_F(CollectionConcurrencyTest, ReadsWaitForNoCommitInProgress) {
    auto exact = open(2, Metric::L2);
    auto unsearched = open_collection(dir / "u", CollectionConfig{"u", 2, Metric::L2, 0, std::nullopt});
    auto graph = open_collection(dir / "g", CollectionConfig{"g", 2, Metric::L2, 0, HnswConfig{8, 16, 8, 50, 20, 0.5, 0}});
    ASSERT_TRUE(unsearched && graph);
    std::vector<Collection*> all = {exact.get(), unsearched->get(), graph->get()};
    for (Collection* c : all) {
        for (int i = 0; i < 150; ++i) add(*c, {float(i), 1}, "r" + std::to_string(i));
        ASSERT_TRUE(sync_collection(*c));
        add(*c, {0.5f, 1}, "buffered");
    }
    const std::vector<float> q{3, 1};
    // The mirror is built and the graph brought up to date: neither is a read.
    ASSERT_TRUE(search_collection(*exact, q, 1, nullptr));
    ASSERT_TRUE(search_collection(**graph, q, 1, nullptr));
    struct Read {
        const char* name;
        std::function<bool()> run;
    };
    const std::vector<Read> reads = {
        {"exact search", [&] {
             auto hits = search_collection(*exact, q, 2, nullptr);
             return hits && hits->size() == 2 && (*hits)[0].id == "r3";
         }},
        {"len from the mirror", [&] { return collection_len(*exact).value_or(0) == 151; }},
        {"len from a transaction", [&] { return collection_len(**unsearched).value_or(0) == 151; }},
        {"get of a stored record", [&] {
             auto hit = fetch_record(*exact, "r7");
             return hit && *hit;
         }},
        {"get of a buffered record", [&] {
             auto hit = fetch_record(*exact, "buffered");
             return hit && *hit;
         }},
        {"graph search", [&] {
             auto hits = search_collection(**graph, q, 2, nullptr);
             return hits && hits->size() == 2;
         }},
    };
    // Each commit_lock is held on a thread of its own, as a commit step
    // would; they are let go however the test ends.
    struct Steps {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::vector<std::thread> threads;
        bool let_go = false;
        void end() {
            if (!std::exchange(let_go, true)) release.set_value();
        }
        ~Steps() {
            end();
            for (auto& th : threads) th.join();
        }
    } steps;
    for (Collection* c : all) {
        std::promise<void> held;
        auto taken = held.get_future();
        steps.threads.emplace_back([c, released = steps.released, held = std::move(held)]() mutable {
            auto step = Access::commit_exclusive(*c);
            held.set_value();
            released.wait();
        });
        taken.wait();
    }
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        auto done = std::async(std::launch::async, r.run);
        const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!finished) steps.end();  // so the read can end before the test fails
        ASSERT_TRUE(finished) << "waited for the commit";
        EXPECT_TRUE(done.get());
    }
}

// A search holds vector_store_lock shared for its whole pass. The vectors a
// flush or a batch writes go into slots no search reads, and so do the marks
// a delete and an upsert put into the slots they free, so all of them are
// written beside a running search rather than after it.
TEST_F(CollectionConcurrencyTest, VectorWritesWaitForNoSearchInProgress) {
    auto core = open(2, Metric::L2);
    for (int i = 0; i < 40; ++i) add(*core, {float(i), 1}, "old" + std::to_string(i));
    add(*core, {7, 7}, "deleted");
    add(*core, {8, 8}, "upserted");
    ASSERT_TRUE(sync_collection(*core));
    const std::uint64_t deleted_slot = stored(*core, "deleted")->slot;
    const std::uint64_t upserted_slot = stored(*core, "upserted")->slot;
    // Their slots go back to the free list, so the writes below need not
    // grow the vector file, which no search may see happen.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(delete_record(*core, "old" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) add(*core, {float(i), 2}, "buffered" + std::to_string(i));
    BatchInput batch;
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
        batch.rows.push_back(std::vector<float>{float(i), 3});
        batch.metadata.push_back(JsonText("{}"));
        ids.push_back("batched" + std::to_string(i));
    }
    batch.ids = ids;

    std::promise<void> release;
    std::thread search([&core, released = release.get_future().share()] {
        auto pass = core->vector_store_.shared();
        released.wait();
    });
    bool let_go = false;
    const auto end_search = [&] {
        if (!std::exchange(let_go, true)) release.set_value();
    };
    const auto finishes = [&](const std::function<bool()>& write) {
        auto done = std::async(std::launch::async, write);
        const bool in_time = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!in_time) end_search();  // so the write can end before the test fails
        return in_time && done.get();
    };
    EXPECT_TRUE(finishes([&] { return sync_collection(*core).has_value(); })) << "the flush waited for the search";
    EXPECT_TRUE(finishes([&] { return add_batch_records(*core, std::move(batch)).has_value(); }))
        << "the batch waited for the search";
    EXPECT_TRUE(finishes([&] { return delete_record(*core, "deleted").value_or(false); }))
        << "the delete waited for the search";
    EXPECT_TRUE(finishes([&] {
        return upsert_record(*core, "upserted", std::vector<float>{9, 9}, json("{}"), std::nullopt).has_value();
    })) << "the upsert waited for the search";
    end_search();
    search.join();
    EXPECT_TRUE(marked_deleted(*core, deleted_slot));
    EXPECT_TRUE(marked_deleted(*core, upserted_slot));
    auto hits = search_collection(*core, std::vector<float>{5, 3}, 1, nullptr);
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].id, "batched5");
    hits = search_collection(*core, std::vector<float>{5, 2}, 1, nullptr);
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].id, "buffered5");
}

// One thread adds through the buffer, flushing every hundred records, while
// others count the collection and search all of it: a record being flushed
// is counted and found once, never twice or not at all, whether the reader
// goes through the mirror or through a transaction.
TEST_F(CollectionConcurrencyTest, ReadersSeeARecordBeingFlushedOnce) {
    constexpr int kAdds = 1500;
    for (bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "through the mirror" : "through transactions");
        testing::TempDir own;
        auto made = open_collection(own.path() / "c", CollectionConfig{"c", 2, Metric::L2, 0, std::nullopt});
        ASSERT_TRUE(made);
        Collection& c = **made;
        if (mirrored) {
            ASSERT_TRUE(search_collection(c, std::vector<float>{0, 0}, 1, nullptr));
        }
        std::atomic<int> started{0}, returned{0};
        std::atomic<bool> adding{true};
        std::thread adder([&] {
            for (int i = 0; i < kAdds; ++i) {
                started.store(i + 1);
                ASSERT_TRUE(insert_record(c, std::vector<float>{float(i % 50), 1}, json("{}"), "a" + std::to_string(i),
                                          std::nullopt));
                returned.store(i + 1);
            }
            adding = false;
        });
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&, r] {
                while (adding) {
                    const int before = returned.load();
                    std::uint64_t seen = 0;
                    if (r == 0 || !mirrored) {
                        auto n = collection_len(c);
                        ASSERT_TRUE(n);
                        seen = *n;
                    } else {
                        auto hits = search_collection(c, std::vector<float>{0, 0}, kAdds * 2, nullptr);
                        ASSERT_TRUE(hits);
                        std::set<std::string> ids;
                        for (const SearchHit& h : *hits) ASSERT_TRUE(ids.insert(h.id).second) << h.id << " twice";
                        seen = hits->size();
                    }
                    const int after = started.load();
                    ASSERT_GE(seen, std::uint64_t(before));
                    ASSERT_LE(seen, std::uint64_t(after));
                }
            });
        adder.join();
        for (auto& th : readers) th.join();
        ASSERT_TRUE(sync_collection(c));
        EXPECT_EQ(*collection_len(c), std::uint64_t{kAdds});
    }
}

}  // namespace
}  // namespace tessello
