// What a commit relies on is durable before it: traced through the fault
// points, each file the system creates is synced and then its directory,
// and each directory it makes has its parent synced after the mkdir, all
// before the first commit into the store that needs them: for a new
// database, the registry file and the database directory before the first
// registry commit; for a new collection, its directory, "vectors.bin" and
// "meta.redb" before the first commit into it. An opening that failed at
// any of those steps is made good by the next one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collection/batch_add.h"
#include "database/database.h"
#include "support/fault_sweep.h"
#include "json/json_value.h"
#include "support/temp_dir.h"

#ifdef TESSELLO_FAULT_INJECTION
namespace tessello {
namespace {

using testing::count_fault_passes;
using testing::FailingPass;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The passes of one run, in order, with what each was for.
class Trace {
public:
    explicit Trace(std::vector<TracedPass> passes) : passes_(std::move(passes)) {}

    // The first pass at point for target at or after `from`; kNone when none.
    std::size_t find(FaultPoint point, const fs::path& target, std::size_t from = 0) const {
        for (std::size_t i = from; i < passes_.size(); ++i)
            if (passes_[i].point == point && passes_[i].target == target.string()) return i;
        return kNone;
    }
    std::size_t first_commit(const fs::path& store) const { return find(FaultPoint::Commit, store); }

    // The file was synced, then its directory, before pass `before`.
    bool file_durable_before(const fs::path& file, std::size_t before) const {
        const std::size_t synced = find(FaultPoint::Fsync, file);
        return synced != kNone && find(FaultPoint::FsyncDir, file.parent_path(), synced + 1) < before;
    }
    // The file was renamed into place, then its directory synced, before
    // pass `before` (its contents were synced under the temporary name).
    bool renamed_durable_before(const fs::path& file, std::size_t before) const {
        const std::size_t renamed = find(FaultPoint::Rename, file);
        if (renamed == kNone || find(FaultPoint::FsyncDir, file.parent_path(), renamed + 1) >= before) return false;
        const std::string temp_prefix = (file.parent_path() / ("." + file.filename().string() + ".")).string();
        for (std::size_t i = 0; i < renamed; ++i)
            if (passes_[i].point == FaultPoint::Fsync && passes_[i].target.starts_with(temp_prefix)) return true;
        return false;
    }
    // The directory was made, then its parent synced, before pass `before`.
    bool dir_durable_before(const fs::path& dir, std::size_t before) const {
        const std::size_t made = find(FaultPoint::Mkdir, dir);
        return made != kNone && find(FaultPoint::FsyncDir, dir.parent_path(), made + 1) < before;
    }

    // "Mkdir /x, FsyncDir /, ..." for failure messages.
    std::string describe() const {
        std::string out;
        for (const auto& p : passes_) out += std::string("\n  ") + fault_point_name(p.point) + " " + p.target;
        return out;
    }

private:
    std::vector<TracedPass> passes_;
};

// The trace of body's passes.
template <class Body>
Trace traced(Body&& body) {
    start_fault_trace();
    body();
    return Trace(stop_fault_trace());
}

// Five rows in one batch: a commit into the collection's store.
void add_five(Collection& core) {
    BatchInput in;
    in.ids.emplace();
    for (int i = 0; i < 5; ++i) {
        in.rows.push_back({float(i), 1});
        in.metadata.push_back(JsonValue::object({}));
        in.ids->push_back("r" + std::to_string(i));
    }
    auto ids = add_batch_records(core, std::move(in));
    ASSERT_TRUE(ids) << ids.error().message();
}

class DurableCreationTest : public ::testing::Test {
protected:
    void TearDown() override {
        disarm_faults();
        (void)stop_fault_trace();
    }
    TempDir tmp;
    // Symbolic links resolved, as the trace names its paths.
    const fs::path root = fs::canonical(tmp.path());
};

// Opens (creating) the database and its collection "c".
Status open_both(const fs::path& db_dir, std::unique_ptr<Database>& db, CollectionHandle& core) {
    auto opened = Database::open(db_dir.string());
    if (!opened) return fail(opened.error());
    db = std::move(*opened);
    auto c = db->collection("c", 2, Metric::L2);
    if (!c) return fail(c.error());
    core = std::move(*c);
    return {};
}

// Creating a database and a collection, then adding to it.
void create_and_add(const fs::path& db_dir) {
    std::unique_ptr<Database> db;
    CollectionHandle core;
    auto st = open_both(db_dir, db, core);
    ASSERT_TRUE(st) << st.error().message();
    add_five(*core);
}

// What the trace of create_and_add must show.
void expect_durable_creation(const Trace& t, const fs::path& db_dir) {
    const std::size_t registry_commit = t.first_commit(db_dir / "meta.redb");
    ASSERT_NE(registry_commit, kNone) << t.describe();
    EXPECT_TRUE(t.dir_durable_before(db_dir, registry_commit)) << t.describe();
    EXPECT_TRUE(t.dir_durable_before(db_dir / "collections", registry_commit)) << t.describe();
    EXPECT_TRUE(t.file_durable_before(db_dir / "meta.redb", registry_commit)) << t.describe();

    const fs::path coll = db_dir / "collections" / "c";
    const std::size_t collection_commit = t.first_commit(coll / "meta.redb");
    ASSERT_NE(collection_commit, kNone) << t.describe();
    EXPECT_TRUE(t.dir_durable_before(coll, collection_commit)) << t.describe();
    EXPECT_TRUE(t.renamed_durable_before(coll / "vectors.bin", collection_commit)) << t.describe();
    EXPECT_TRUE(t.file_durable_before(coll / "meta.redb", collection_commit)) << t.describe();
}

TEST_F(DurableCreationTest, ANewDatabaseAndCollectionAreDurableBeforeTheirFirstCommits) {
    const fs::path db_dir = root / "db";
    const Trace t = traced([&] { create_and_add(db_dir); });
    expect_durable_creation(t, db_dir);
}

// The registry's and the collection's store, new and never committed to, are
// synced with their directory again by the next opening when the opening
// that created them failed at any step, so the first commit never relies on
// a sync that failed.
TEST_F(DurableCreationTest, AnOpeningThatFailedIsMadeGoodByTheNext) {
    const auto passes = count_fault_passes([&] {
        std::unique_ptr<Database> db;
        CollectionHandle core;
        ASSERT_TRUE(open_both(root / "probe", db, core));
    });
    EXPECT_GE(passes.of(FaultPoint::Fsync), 3u) << passes.describe();  // registry, vectors.bin, store
    for (std::uint64_t n = 0; n < passes.total; ++n) {
        const fs::path db_dir = root / ("try" + std::to_string(n));
        std::string point;
        {
            FailingPass fault(n);
            std::unique_ptr<Database> db;
            CollectionHandle core;
            EXPECT_FALSE(open_both(db_dir, db, core));
            ASSERT_TRUE(fault.fired()) << "pass " << n;
            point = fault.name() + " (pass " + std::to_string(n) + ")";
        }
        SCOPED_TRACE(point);
        const Trace t = traced([&] { create_and_add(db_dir); });
        const fs::path registry = db_dir / "meta.redb";
        const fs::path store = db_dir / "collections" / "c" / "meta.redb";
        // The failed opening may have registered the collection already.
        if (const std::size_t commit = t.first_commit(registry); commit != kNone) {
            EXPECT_TRUE(t.file_durable_before(registry, commit)) << t.describe();
        }
        const std::size_t commit = t.first_commit(store);
        ASSERT_NE(commit, kNone) << t.describe();
        EXPECT_TRUE(t.file_durable_before(store, commit)) << t.describe();
    }
}

}  // namespace
}  // namespace tessello
#endif
