// An import replaces stored records a batch of lines per commit, yet ends
// exactly where upserting its lines one after another ends: the same
// records, each at the same slot with the same vector, the same free list in
// the same order, the same slot count and the same counts. Each case builds
// one starting state twice, imports a file into one copy and upserts its
// lines into the other, and compares the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include <thread>

#include "collection/batch_add.h"
#include "collection/search_collection.h"
#include "collection/sync.h"
#include "collection/upsert_delete.h"
#include "support/collection_fixture.h"
#include "support/consistency_check.h"
#include "export/export_lines.h"
#include "export/import.h"
#include "json/json_writer.h"

namespace tessello {
namespace {

using testing::CollectionFixture;
constexpr std::uint64_t kDims = 4;

struct Line {
    std::string id;
    std::vector<float> vector;
    std::string metadata;
    std::optional<std::uint64_t> ttl;
};

std::vector<float> vector_of(int n) { return {float(n), float(n % 7) - 3.0f, 0.25f * float(n), 1.0f}; }
Line line_of(std::string id, int n, std::optional<std::uint64_t> ttl = std::nullopt) {
    return {std::move(id), vector_of(n), "{\"n\":" + std::to_string(n) + "}", ttl};
}

std::string import_text(const std::vector<Line>& lines) {
    std::string text = "{\"version\":1,\"collection\":\"c\",\"dimensions\":4,\"metric\":\"l2\","
                       "\"record_count\":0,\"exported_at\":0}\n";
    for (const Line& l : lines) {
        text += "{\"id\":";
        write_json_string(l.id, text);
        text += ",\"vector\":[";
        for (std::size_t k = 0; k < l.vector.size(); ++k) {
            if (k) text += ",";
            write_json_f32(l.vector[k], text);
        }
        text += "],\"metadata\":" + l.metadata;
        if (l.ttl) text += ",\"ttl\":" + std::to_string(*l.ttl);
        text += "}\n";
    }
    return text;
}

// Everything a collection holds that the comparison looks at.
struct State {
    std::map<std::string, std::string> records;  // id -> slot, state, times, metadata, vector
    std::vector<std::uint64_t> free_slots;
    std::uint64_t slot_count = 0;
    std::size_t buffered = 0;
    bool operator==(const State&) const = default;
};

class ReimportTest : public CollectionFixture {
protected:
    CollectionHandle open_as(const char* name, bool graph = false) {
        std::optional<HnswConfig> hnsw;
        if (graph) hnsw = HnswConfig{8, 16, 8, 50, 20, 0.5, 0};
        auto core = open_collection(dir / name, CollectionConfig{name, kDims, Metric::L2, 0, hnsw});
        EXPECT_TRUE(core) << (core ? "" : core.error().message());
        return core ? *core : nullptr;
    }

    static void add_batch(Collection& c, int from, int to) {
        BatchInput in;
        in.ids.emplace();
        for (int i = from; i < to; ++i) {
            in.rows.push_back(vector_of(1000 + i));
            in.metadata.push_back(json("{\"old\":" + std::to_string(i) + "}"));
            in.ids->push_back("s" + std::to_string(i));
        }
        ASSERT_TRUE(add_batch_records(c, std::move(in)));
    }

    static State state_of(Collection& c) {
        State s;
        auto txn = begin_read_txn(Access::meta_db(c));
        EXPECT_TRUE(for_each_record(*txn, [&](const RecordView& r) -> Status {
            std::string v = std::to_string(r.slot) + " " + std::to_string(int(r.state)) + " " +
                            std::to_string(r.created_at) + " " +
                            (r.expires_at ? std::to_string(*r.expires_at) : "-") + " " + std::string(r.metadata);
            if (auto slot = Access::read_slot(c, r.slot))
                for (float x : *slot) v += " " + std::to_string(x);
            else
                v += " " + slot.error().message();
            s.records[std::string(r.id)] = v;
            return {};
        }));
        s.free_slots = Access::free_slots(c);
        s.slot_count = Access::slot_count(c);
        s.buffered = Access::pending(c).size();
        return s;
    }

    // The lines upserted one after another, as an import of them did before
    // it stored them a batch at a time.
    static ImportStats by_upserts(Collection& c, const std::vector<Line>& lines) {
        ImportStats stats;
        for (const Line& l : lines) {
            if (l.vector.size() != kDims) {
                ++stats.failed;
                continue;
            }
            if (upsert_record(c, l.id, l.vector, json(l.metadata), l.ttl))
                ++stats.imported;
            else
                ++stats.failed;
        }
        EXPECT_TRUE(flush_pending(c));
        return stats;
    }

    // Builds the start twice, then imports into one and upserts into the other.
    void expect_same_end(const std::function<void(Collection&)>& start, const std::vector<Line>& lines,
                         bool graph = false) {
        auto imported = open_as("imported", graph);
        auto upserted = open_as("upserted", graph);
        hold_buffer(*imported);  // the clock stands still: only batch sizes flush
        start(*imported);
        start(*upserted);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(state_of(*imported), state_of(*upserted)) << "the two starts differ";
        std::ofstream(dir / "in.ndjson") << import_text(lines);

        auto stats = import_collection(*imported, (dir / "in.ndjson").string());
        ASSERT_TRUE(stats) << stats.error().message();
        const ImportStats expected = by_upserts(*upserted, lines);
        EXPECT_EQ(stats->imported, expected.imported);
        EXPECT_EQ(stats->failed, expected.failed);
        const State a = state_of(*imported), b = state_of(*upserted);
        EXPECT_EQ(a.free_slots, b.free_slots);
        EXPECT_EQ(a.slot_count, b.slot_count);
        EXPECT_EQ(a.buffered, b.buffered);
        for (const auto& [id, value] : b.records) {
            auto it = a.records.find(id);
            if (it == a.records.end())
                ADD_FAILURE() << "'" << id << "' missing after the import; upserted: " << value;
            else
                EXPECT_EQ(it->second, value) << "'" << id << "' (slot, state, times, metadata, vector)";
        }
        for (const auto& [id, value] : a.records)
            if (!b.records.contains(id)) ADD_FAILURE() << "'" << id << "' only after the import: " << value;

        // And they answer alike. A graph, built on several threads, may link
        // its nodes otherwise from one build to the next: through it each
        // finds the imported records by their new vectors.
        for (int q : {0, 1003, 1077, 3}) {
            auto x = search_collection(*imported, vector_of(q), 5, nullptr);
            auto y = search_collection(*upserted, vector_of(q), 5, nullptr);
            ASSERT_TRUE(x && y);
            ASSERT_EQ(x->size(), y->size());
            for (std::size_t i = 0; i < x->size() && !graph; ++i) {
                EXPECT_EQ((*x)[i].id, (*y)[i].id);
                EXPECT_EQ((*x)[i].score, (*y)[i].score);
            }
        }
        for (std::size_t i = 0; i < lines.size() && graph; i += 10) {
            auto x = search_collection(*imported, lines[i].vector, 1, nullptr);
            ASSERT_TRUE(x && x->size() == 1);
            EXPECT_EQ((*x)[0].score, 0.0f) << lines[i].id;
        }
    }
};

TEST_F(ReimportTest, EveryLineStoredWithNoSlotFree) {
    std::vector<Line> lines;
    for (int i = 0; i < 250; ++i) lines.push_back(line_of("s" + std::to_string(i), i));
    std::shuffle(lines.begin(), lines.end(), std::mt19937(7));
    expect_same_end([](Collection& c) { add_batch(c, 0, 250); }, lines);
}

TEST_F(ReimportTest, StoredAndNewLinesWithSlotsFree) {
    std::vector<Line> lines;
    for (int i = 0; i < 180; ++i) {
        lines.push_back(line_of("s" + std::to_string((i * 37) % 250), i));
        if (i % 3 == 0)
            lines.push_back(line_of("n" + std::to_string(i), 500 + i, i % 2 ? std::optional(60) : std::nullopt));
    }
    lines.push_back(line_of("s37", 999));  // stored once more, a batch later
    lines.push_back(line_of("n3", 998));
    expect_same_end(
        [](Collection& c) {
            add_batch(c, 0, 250);
            for (int i = 0; i < 250; i += 6) ASSERT_TRUE(delete_record(c, "s" + std::to_string(i)));
        },
        lines);
}

TEST_F(ReimportTest, BufferedEntriesRepeatsTombstonesAndRefusedLines) {
    std::vector<Line> lines = {
        line_of("s5", 1),   // stored, and buffered by an add of the stored identifier
        line_of("b1", 2),   // only buffered
        line_of("t1", 3),   // a Tombstone
        line_of("far", 4),  // stored at a slot beyond the vector file: refused
        line_of("s7", 5),   line_of("s7", 6),  // twice in one batch
        line_of("n1", 7),   line_of("n1", 8),
        line_of("", 9),     // an identifier no record can have
        {"s9", {1, 2}, "{}", std::nullopt},  // a vector of the wrong length
        line_of("s8", 10),
    };
    for (int i = 0; i < 120; ++i) lines.push_back(line_of("s" + std::to_string(20 + i % 60), 100 + i));
    lines.push_back(line_of("s8", 11));  // a batch after its first line
    lines.push_back(line_of("b1", 12));
    expect_same_end(
        [this](Collection& c) {
            add_batch(c, 0, 100);
            ASSERT_TRUE(delete_record(c, "s50"));
            add(c, vector_of(70), "s5", "{\"buffered\":1}");
            add(c, vector_of(71), "b1", "{\"buffered\":2}");
            put_raw(c, Record{"t1", 3, "{}", 0, std::nullopt, RecordState::Tombstone});
            put_raw(c, Record{"far", 1'000'000, "{}", 0, std::nullopt, RecordState::Active});
        },
        lines);
}

// Entries buffered before the import, one of which replaces a stored record
// (and frees its slot) when the buffer is written: the upserts would write
// them once the buffer filled, in the middle of the lines.
TEST_F(ReimportTest, EntriesBufferedBeforeAreWrittenWhereTheUpsertsWriteThem) {
    std::vector<Line> lines;
    for (int i = 0; i < 150; ++i) lines.push_back(line_of("n" + std::to_string(i), i));
    lines.insert(lines.begin() + 40, line_of("s20", 900));
    lines.insert(lines.begin() + 120, line_of("b2", 901));
    expect_same_end(
        [this](Collection& c) {
            add_batch(c, 0, 100);
            for (int i = 0; i < 100; i += 9) ASSERT_TRUE(delete_record(c, "s" + std::to_string(i)));
            add(c, vector_of(80), "s3", "{\"again\":3}");
            add(c, vector_of(81), "b1");
            add(c, vector_of(82), "b2");
        },
        lines);
}

TEST_F(ReimportTest, ThroughAGraphIndex) {
    std::vector<Line> lines;
    for (int i = 0; i < 150; ++i) lines.push_back(line_of("s" + std::to_string(149 - i), i));
    lines.push_back(line_of("fresh", 3));
    expect_same_end(
        [](Collection& c) {
            add_batch(c, 0, 150);
            ASSERT_TRUE(sync_collection(c));  // builds the graph
            ASSERT_TRUE(delete_record(c, "s10"));
        },
        lines, /*graph=*/true);
}

// An identifier buffered twice (two adds before a flush) and then imported
// ends with the import's version, as an upsert of it leaves it once the
// buffer is written, and both buffered slots free.
TEST_F(ReimportTest, TheImportedVersionOutlastsEveryEntryBufferedBeforeIt) {
    auto core = open_as("c");
    hold_buffer(*core);
    add_batch(*core, 0, 10);
    add(*core, vector_of(70), "s5", "{\"buffered\":1}");
    add(*core, vector_of(72), "s5", "{\"buffered\":2}");
    std::ofstream(dir / "in.ndjson") << import_text({line_of("s5", 1)});
    auto stats = import_collection(*core, (dir / "in.ndjson").string());
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->imported, 1u);
    auto s5 = stored(*core, "s5");
    ASSERT_TRUE(s5);
    EXPECT_EQ(s5->metadata, "{\"n\":1}");
    EXPECT_EQ(s5->slot, 5u);
    EXPECT_EQ(buffered(*core), 0u);
    EXPECT_EQ(Access::free_slots(*core), (std::vector<std::uint64_t>{10, 11}));
}

// Imports that overlap each other and the writes and searches of other
// threads leave a sound collection: every record holds a version some
// thread wrote, no slot is named twice or both named and free.
TEST_F(ReimportTest, ImportsBesideOtherWritersLeaveTheCollectionSound) {
    auto core = open_as("c");
    add_batch(*core, 0, 300);
    testing::ExpectedRecords expected;
    auto allow = [&](const Line& l) { expected.allow(l.id, testing::RecordValue{l.vector, l.metadata}); };
    for (int i = 0; i < 300; ++i)
        expected.allow("s" + std::to_string(i),
                       testing::RecordValue{vector_of(1000 + i), "{\"old\":" + std::to_string(i) + "}"});
    std::vector<Line> first, second, writes;
    for (int i = 0; i < 300; ++i) first.push_back(line_of("s" + std::to_string((i * 7) % 300), 2000 + i));
    for (int i = 150; i < 450; ++i) second.push_back(line_of("s" + std::to_string(i), 3000 + i));
    for (int i = 0; i < 400; ++i) writes.push_back(line_of("s" + std::to_string((i * 13) % 450), 4000 + i));
    for (const auto* lines : {&first, &second, &writes})
        for (const Line& l : *lines) allow(l);
    std::ofstream(dir / "first.ndjson") << import_text(first);
    std::ofstream(dir / "second.ndjson") << import_text(second);

    std::atomic<bool> done{false};
    auto importer = [&](const char* name, int times) {
        for (int t = 0; t < times; ++t) {
            auto stats = import_collection(*core, (dir / name).string());
            EXPECT_TRUE(stats) << stats.error().message();
        }
    };
    std::thread a(importer, "first.ndjson", 3), b(importer, "second.ndjson", 2);
    std::thread writer([&] {
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const Line& l = writes[i];
            if (i % 3 == 0)
                EXPECT_TRUE(insert_record(*core, l.vector, json(l.metadata), l.id, std::nullopt));
            else if (i % 3 == 1)
                EXPECT_TRUE(upsert_record(*core, l.id, l.vector, json(l.metadata), std::nullopt));
            else
                EXPECT_TRUE(delete_record(*core, l.id));
        }
    });
    std::thread reader([&] {
        while (!done) EXPECT_TRUE(search_collection(*core, vector_of(2100), 20, nullptr));
    });
    a.join();
    b.join();
    writer.join();
    done = true;
    reader.join();
    ASSERT_TRUE(sync_collection(*core));
    for (const auto& v : testing::check_collection(*core, expected).violations) ADD_FAILURE() << v;
}

}  // namespace
}  // namespace tessello
