#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "collection/batch_add.h"
#include "collection/fetch_record.h"
#include "collection/sync.h"
#include "support/collection_fixture.h"
#include "export/export.h"
#include "export/import.h"
#include "support/fault_sweep.h"
#include "json/json_writer.h"

namespace tessello {
namespace {

using testing::CollectionFixture;

std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

class ExportImportTest : public CollectionFixture {
protected:
    std::string file(const char* name) { return (dir / name).string(); }
};

TEST_F(ExportImportTest, EmptyCollectionGivesAHeaderOnly) {
    auto core = open(3);
    auto n = export_collection(*core, file("out"));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
    auto lines = lines_of(file("out"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"({"version":1,"collection":"c","dimensions":3,"metric":"l2","record_count":0,"exported_at":)"))
        << lines[0];
}

TEST_F(ExportImportTest, LiveRecordsOnlyInKeyOrderWithTheirFields) {
    auto core = open(2);
    hold_buffer(*core);
    add(*core, {2, 1.5f}, "b", R"({"text":"two\nlines"})", 3600);
    add(*core, {1, 2}, "a", "[1,2]");
    add(*core, {1, 2}, "gone", "{}", 0);
    ASSERT_TRUE(sync_collection(*core));
    // A NaN the vector file may hold from before is written as null.
    write_raw_slot(*core, stored(*core, "b")->slot, {NAN, 1.5f});
    put_raw(*core, Record{"pending", 0, "{}", 0, std::nullopt, RecordState::Pending});
    hold_buffer(*core);
    add(*core, {3, 4}, "buffered");
    write_text(file("out"), std::string(10000, 'x'));  // replaced, not appended to
    auto n = export_collection(*core, file("out"));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);
    auto lines = lines_of(file("out"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(R"("record_count":3,)"), std::string::npos);
    auto created = stored(*core, "a")->created_at;
    EXPECT_EQ(lines[1], R"({"id":"a","vector":[1.0,2.0],"metadata":[1,2],"created_at":)" + std::to_string(created) + "}");
    EXPECT_TRUE(lines[2].starts_with(R"({"id":"b","vector":[null,1.5],"metadata":{"text":"two\nlines"},"created_at":)"))
        << lines[2];
    EXPECT_NE(lines[2].find(R"(,"ttl":)"), std::string::npos);
    EXPECT_TRUE(lines[2].ends_with("}"));
    EXPECT_TRUE(lines[3].starts_with(R"({"id":"buffered")"));
}

TEST_F(ExportImportTest, MissingDirectoryIsAnIoErrorAfterTheFlush) {
    auto core = open(2);
    hold_buffer(*core);
    add(*core, {1, 1}, "x");
    auto n = export_collection(*core, file("no/such/dir/out"));
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with("I/O error: ")) << n.error().message();
    EXPECT_EQ(buffered(*core), 0u);
}

TEST_F(ExportImportTest, RoundTripIntoAnotherCollection) {
    auto core = open(3, Metric::Dot);
    hold_buffer(*core);
    add(*core, {0.1f, -2.5f, 1e-7f}, "one", R"({"k":"v","n":-3})");
    add(*core, {3, 2, 1}, "two", "\"just a string\"");
    ASSERT_TRUE(export_collection(*core, file("out")));
    auto other = *open_collection(dir / "other", CollectionConfig{"other", 3, Metric::Cosine, 0, std::nullopt});
    auto stats = import_collection(*other, file("out"));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->imported, 2u);
    EXPECT_EQ(stats->failed, 0u);
    EXPECT_EQ(buffered(*other), 0u);  // flushed at the end
    EXPECT_EQ(to_json_text((*fetch_record(*other, "one"))->metadata), R"({"k":"v","n":-3})");
    EXPECT_EQ(to_json_text((*fetch_record(*other, "two"))->metadata), "\"just a string\"");
}

TEST_F(ExportImportTest, ImportSkipsBlankLinesAndCountsFailures) {
    auto core = open(2);
    const std::string header = R"({"version":0,"collection":"elsewhere","dimensions":2,"metric":"whatever","record_count":9,"exported_at":1})";
    write_text(file("in"), header + "\r\n\n   \r\n" +
                               R"({"id":"short","vector":[1],"metadata":{}})" "\n" +
                               R"({"id":"","vector":[1,2],"metadata":{}})" "\n" +
                               R"({"id":"d","vector":[1,2],"metadata":{"n":1}})" "\n" +
                               R"({"id":"d","vector":[3,4],"metadata":{"n":2},"ttl":0,"created_at":5})" "\n" +
                               R"(["e",[5,6],null,null,null])");
    auto stats = import_collection(*core, file("in"));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->imported, 3u);
    EXPECT_EQ(stats->failed, 2u);
    EXPECT_EQ(stats->skipped, 0u);
    EXPECT_FALSE(*fetch_record(*core, "d"));  // the later line replaced it, expired at once
    ASSERT_TRUE(*fetch_record(*core, "e"));
    EXPECT_TRUE((*fetch_record(*core, "e"))->metadata.is_null());
    EXPECT_NE(stored(*core, "e")->created_at, 5u);
}

// A vector holding null (the export's NaN or infinity) or a number beyond
// float32's range is refused as an upsert refuses it: the line counts as
// failed, takes no slot, leaves a stored record of its identifier as it was,
// and the lines after it are imported.
TEST_F(ExportImportTest, ImportCountsNonFiniteVectorsAsFailed) {
    auto core = open(2);
    add(*core, {7, 7}, "kept", R"({"v":"old"})");
    ASSERT_TRUE(sync_collection(*core));
    const std::uint64_t slots = Access::slot_count(*core);
    const std::string header = R"({"version":1,"collection":"c","dimensions":2,"metric":"l2","record_count":6,"exported_at":1})";
    write_text(file("in"), header + "\n" +
                               R"({"id":"a","vector":[1,2],"metadata":{}})" "\n" +
                               R"({"id":"kept","vector":[null,2],"metadata":{"v":"new"}})" "\n" +
                               R"({"id":"null-later","vector":[1,null],"metadata":{}})" "\n" +
                               R"(["big",[1e39,0],{},null,null])" "\n" +
                               R"({"id":"small","vector":[0,-3.5e38],"metadata":{}})" "\n" +
                               R"({"id":"b","vector":[3,4],"metadata":{}})" "\n");
    auto stats = import_collection(*core, file("in"));
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->imported, 2u);
    EXPECT_EQ(stats->failed, 4u);
    EXPECT_EQ(stored_count(*core), 3u);  // kept, a, b
    EXPECT_EQ(to_json_text((*fetch_record(*core, "kept"))->metadata), R"({"v":"old"})");
    EXPECT_TRUE(*fetch_record(*core, "b"));
    EXPECT_FALSE(*fetch_record(*core, "big"));
    EXPECT_EQ(Access::slot_count(*core), slots + 2);  // a and b
    EXPECT_TRUE(Access::free_slots(*core).empty());
}

TEST_F(ExportImportTest, ImportFaults) {
    auto core = open(2);
    const std::string header = R"({"version":1,"collection":"c","dimensions":2,"metric":"l2","record_count":0,"exported_at":1})";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Deserialization error: Invalid export header: EOF while parsing a value at line 1 column 0"},
        {R"({"version":2,"collection":"c","dimensions":2,"metric":"l2","record_count":0,"exported_at":1})",
         "Invalid format: Export version 2 is newer than supported version 1"},
        {R"({"version":1,"collection":"c","dimensions":5,"metric":"l2","record_count":0,"exported_at":1})",
         "Invalid dimensions: expected 2, got 5"},
        {header + "\n\n" + R"({"id":"x","vector":[1,true],"metadata":{}})" + "\n",
         "Deserialization error: Invalid record at line 3: invalid type: boolean `true`, expected f32 at line 1 column 26"},
        {header + "\nnot json\n", "Deserialization error: Invalid record at line 2: expected ident at line 1 column 2"},
        {header + "\n{\"id\":\"\xff\"}\n", "I/O error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_text(file("in"), c.text);
        auto stats = import_collection(*core, file("in"));
        ASSERT_FALSE(stats) << c.text;
        EXPECT_EQ(stats.error().message(), c.message);
    }
    auto missing = import_collection(*core, file("nothing-here"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().ends_with("(os error 2)"));
}

std::string text_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the path is no plain file, the export is written in place as ever:
// a device takes it, and a pipe's reader gets what a file would hold.
TEST_F(ExportImportTest, ADeviceOrAPipeIsWrittenInPlace) {
    auto core = open(2);
    hold_buffer(*core);  // the clock stands still: every export reads the same
    for (int i = 0; i < 3; ++i) add(*core, {float(i), 1}, "r" + std::to_string(i));
    ASSERT_TRUE(export_collection(*core, file("plain")));
    const std::string plain = text_of(file("plain"));

    auto n = export_collection(*core, "/dev/null");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);

    ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = text_of(file("pipe")); });
    n = export_collection(*core, file("pipe"));
    reader.join();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(received, plain);
    EXPECT_TRUE(std::filesystem::is_fifo(file("pipe")));
}

// An export keeps the store's transaction only while it copies the records
// out, not while it writes their lines: a write that must grow the store's
// map (which waits for every transaction to end) commits while the export
// is still writing, here into a pipe nobody reads for a while.
TEST_F(ExportImportTest, AWriteThatGrowsTheStoresMapWaitsForNoExportStillWriting) {
    auto made = open_collection(dir / "small", CollectionConfig{"small", 8, Metric::L2, 0, std::nullopt}, 256 * 1024);
    ASSERT_TRUE(made) << made.error().message();
    Collection& core = **made;
    const auto batch_of = [](int first, int count) {
        BatchInput batch;
        std::vector<std::string> ids;
        for (int i = first; i < first + count; ++i) {
            batch.rows.push_back(std::vector<float>{float(i), 1, 2, 3, 4, 5, 6, 7});
            batch.metadata.push_back(JsonText(R"({"n":1})"));
            ids.push_back("r" + std::to_string(100000 + i));
        }
        batch.ids = ids;
        return batch;
    };
    ASSERT_TRUE(add_batch_records(core, batch_of(0, 2000)));
    const std::size_t map_before = Access::meta_db(core).map_size();

    ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
    std::optional<Result<std::uint64_t>> exported;
    std::thread exporting([&] { exported = export_collection(core, file("pipe")); });
    std::ifstream pipe(file("pipe"), std::ios::binary);
    std::string first_line;
    std::getline(pipe, first_line);  // the header: the export has begun
    // Time for the export to fill the pipe and wait for it to be read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto grown = std::async(std::launch::async, [&] { return add_batch_records(core, batch_of(2000, 20000)); });
    const bool in_time = grown.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the write waited for the export";
    // Read on, so that whatever waited can end.
    std::vector<std::string> lines{first_line};
    for (std::string line; std::getline(pipe, line);) lines.push_back(line);
    exporting.join();
    ASSERT_TRUE(grown.get());
    EXPECT_GT(Access::meta_db(core).map_size(), map_before);
    ASSERT_TRUE(exported && *exported) << (exported ? exported->error().message() : "no result");
    EXPECT_EQ(**exported, 2000u);
    ASSERT_EQ(lines.size(), 2001u);
    EXPECT_TRUE(lines[1].starts_with(R"({"id":"r100000","vector":[0.0,1.0,2.0,3.0,4.0,5.0,6.0,7.0],)")) << lines[1];
    EXPECT_TRUE(lines[2000].starts_with(R"({"id":"r101999","vector":[1999.0,1.0,)")) << lines[2000];
}

// A record that names a slot beyond the vector file (a damaged store) has no
// vector of its own: the export stops there with the lines before it, also
// when adds have grown the file into that slot while the export was writing
// the lines before it.
TEST_F(ExportImportTest, ARecordNamingASlotBeyondTheFileEndsTheExportThoughTheFileGrewMeanwhile) {
    constexpr std::uint64_t kDims = 2048;  // 128 records to a chunk
    auto core = open(kDims);
    hold_buffer(*core);
    std::vector<float> v(kDims, 1.0f);
    for (int i = 0; i < 300; ++i) add(*core, v, "a" + std::to_string(1000 + i));
    ASSERT_TRUE(sync_collection(*core));
    const std::uint64_t beyond = Access::slot_count(*core);
    put_raw(*core, Record{"b", beyond, "{}", now_unix_secs(), std::nullopt, RecordState::Active});

    ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
    std::optional<Result<std::uint64_t>> exported;
    std::thread exporting([&] { exported = export_collection(*core, file("pipe")); });
    std::ifstream pipe(file("pipe"), std::ios::binary);
    std::string header;
    std::getline(pipe, header);
    // The export writes its first chunk into the full pipe meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<float> other(kDims, 2.0f);
    for (int i = 0; Access::slot_count(*core) <= beyond; ++i) add(*core, other, "c" + std::to_string(i));
    ASSERT_TRUE(sync_collection(*core));
    std::size_t lines = 0;
    for (std::string line; std::getline(pipe, line);) ++lines;
    exporting.join();
    ASSERT_TRUE(exported);
    ASSERT_FALSE(*exported) << "exported " << **exported << " records";
    EXPECT_EQ(exported->error().message(), "Record not found: Slot " + std::to_string(beyond) + " not allocated");
    EXPECT_EQ(lines, 300u);
}

#ifdef TESSELLO_FAULT_INJECTION
// An export over an earlier file is written beside it, synced, renamed over
// it and its directory synced. Failing at any step before the rename (a
// write, the sync, the rename itself) it leaves the earlier file whole with
// its mode and nothing beside it; failing at the directory's sync, the whole
// new file is in place.
TEST_F(ExportImportTest, AnExportFailingAtAnyStepLeavesTheEarlierFileWhole) {
    namespace fs = std::filesystem;
    auto core = open(8);
    hold_buffer(*core);  // the clock stands still: every export reads the same
    for (int i = 0; i < 300; ++i) add(*core, {float(i), 1, 2, 3, 4, 5, 6, 7}, "r" + std::to_string(i));
    ASSERT_TRUE(sync_collection(*core));
    const std::string earlier = "an earlier export\n";
    auto put_earlier = [&] {
        write_text(file("out"), earlier);
        fs::permissions(file("out"), fs::perms(0640));
    };
    auto mode_of = [&] { return static_cast<unsigned>(fs::status(file("out")).permissions()); };

    put_earlier();
    start_fault_trace();
    auto n = export_collection(*core, file("out"));
    const auto trace = stop_fault_trace();
    ASSERT_TRUE(n) << n.error().message();
    const std::string clean = text_of(file("out"));
    EXPECT_EQ(lines_of(file("out")).size(), 301u);
    EXPECT_EQ(mode_of(), 0640u);
    // The file's sync, the rename over the path, the directory's sync, in
    // that order and once each.
    const fs::path where = fs::canonical(dir.path());
    std::vector<std::string> steps;
    for (const auto& pass : trace) {
        if (pass.point == FaultPoint::Fsync && pass.target.starts_with((where / ".out.").string()))
            steps.push_back("sync beside");
        else if (pass.point == FaultPoint::Rename && pass.target == (where / "out").string())
            steps.push_back("rename over");
        else if (pass.point == FaultPoint::FsyncDir && pass.target == where.string())
            steps.push_back("sync directory");
        else if (pass.point != FaultPoint::Write)
            steps.push_back(std::string(fault_point_name(pass.point)) + " " + pass.target);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"sync beside", "rename over", "sync directory"}));

    const auto passes = testing::count_fault_passes([&] { ASSERT_TRUE(export_collection(*core, file("probe"))); });
    EXPECT_GT(passes.of(FaultPoint::Write), 1u) << passes.describe();  // past the writer's buffer
    const std::vector<std::string> names = {"c", "out", "probe"};
    for (std::uint64_t pass = 0; pass < passes.total; ++pass) {
        put_earlier();
        testing::FailingPass fault(pass);
        auto failed = export_collection(*core, file("out"));
        ASSERT_TRUE(fault.fired());
        SCOPED_TRACE(fault.name() + " at pass " + std::to_string(pass));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), testing::injected_message(fault.point()));
        EXPECT_EQ(text_of(file("out")), fault.point() == FaultPoint::FsyncDir ? clean : earlier);
        EXPECT_EQ(mode_of(), 0640u);
        EXPECT_EQ(testing::entries_of(dir.path()), names);
    }
}
#endif

}  // namespace
}  // namespace tessello
