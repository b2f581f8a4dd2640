// Opening a collection whose "vectors.bin" an interrupted creation left
// unfinished: made anew while nothing points into it, refused otherwise.
#include <gtest/gtest.h>

#include <vector>

#include "collection/collection.h"
#include "collection/insert.h"
#include "collection/sync.h"
#include "storage/freelist.h"
#include "storage/records_table.h"
#include "storage/vectors.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace tessello {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each test gets its own temporary directory; the collection lives in its subdirectory "c", with
// two dimensions.
class UnfinishedVectorFileTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kDims = 2;
    std::filesystem::path where() const { return dir / "c"; }
    std::filesystem::path vectors() const { return where() / "vectors.bin"; }
    // The same call first creates the files and later tests how damaged files are opened.
    Result<CollectionHandle> open() const {
        return open_collection(where(), CollectionConfig{"c", kDims, Metric::L2, 0, std::nullopt});
    }

    // A collection whose table holds what `table` names, then its vector
    // file replaced by `bytes`.
    void make(const std::string& table, const std::vector<std::uint8_t>& bytes) {
        // Starts from nothing, so each case of the loop sees only its own table and file.
        std::filesystem::remove_all(where());
        ASSERT_TRUE(open());
        {
            // The handle from the open above was a temporary that is already gone, so the metadata
            // store can be opened here directly and written outside the collection.
            auto db = KvStore::open(where() / "meta.redb", {kRecordsTable, kFreelistTable});
            ASSERT_TRUE(db) << db.error().message();
            auto txn = begin_write_txn(**db);
            ASSERT_TRUE(txn);
            // The string picks what the table holds: a record at slot 0, the same record in the
            // Pending state, or slot 0 listed as free. "nothing" commits an empty transaction.
            if (table == "a record") {
                ASSERT_TRUE(put_record(*txn, Record{"r", 0, "{}", 1, std::nullopt}));
            } else if (table == "a pending record") {
                ASSERT_TRUE(put_record(*txn, Record{"r", 0, "{}", 1, std::nullopt, RecordState::Pending}));
            } else if (table == "a free slot") {
                ASSERT_TRUE(persist_freelist(FreeList({0}), *txn));
            }
            ASSERT_TRUE(txn->commit());
        }
        // The vector file is replaced last, so the table already names slot 0 (or nothing) when
        // the damaged file is put in place.
        write_file(vectors(), bytes);
    }

    TempDir dir;
};

// Each file an interrupted creation could leave (empty, shorter than a header, or zeros
// throughout) is rebuilt when the table names no slot. When a record in either state or a free
// slot names slot 0, the file is refused as corruption and left untouched.
TEST_F(UnfinishedVectorFileTest, ReplacedOnlyWhileNothingPointsIntoIt) {
    struct File {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;  // when it is refused
    } files[] = {
        {"empty", {}, "Data corruption: Vector file too small for header"},
        {"shorter than a header", std::vector<std::uint8_t>(40, 0), "Data corruption: Vector file too small for header"},
        {"zero header", std::vector<std::uint8_t>(64, 0), "Data corruption: Header checksum mismatch"},
        {"zero bytes throughout", std::vector<std::uint8_t>(64 + 4096 * kDims, 0),
         "Data corruption: Header checksum mismatch"},
    };
    for (const auto& f : files) {
        for (const std::string table : {"nothing", "a record", "a pending record", "a free slot"}) {
            SCOPED_TRACE(std::string(f.name) + " with " + table);
            make(table, f.bytes);
            auto core = open();
            // On refusal the error starts with the expected message, and the file keeps exactly
            // the bytes written.
            if (table != "nothing") {
                ASSERT_FALSE(core);
                EXPECT_EQ(core.error().kind(), StoreError::Corruption);
                EXPECT_TRUE(core.error().message().starts_with(f.error)) << core.error().message();
                EXPECT_EQ(read_file(vectors()), f.bytes);
                continue;
            }
            ASSERT_TRUE(core) << core.error().message();
            // The rebuilt file is 64 + 4096 × 2 = 8256 bytes, the same size as the zero-filled
            // case.
            EXPECT_EQ(std::filesystem::file_size(vectors()), 64u + 4096u * kDims);
            auto id = insert_record(**core, std::vector<float>{1, 2}, JsonValue::object({}), "a", std::nullopt);
            ASSERT_TRUE(id) << id.error().message();
            ASSERT_TRUE(sync_collection(**core));
            EXPECT_EQ(*collection_len(**core), 1u);
            // Closes the collection so that open_vector_store opens the file alone and sees the
            // one slot the inserted record took.
            core->reset();
            auto reopened = open_vector_store(vectors(), kDims);
            ASSERT_TRUE(reopened) << reopened.error().message();
            EXPECT_EQ(reopened->slot_count(), 1u);
        }
    }
}

// Damage that no creation leaves is never repaired by replacing the file.
TEST_F(UnfinishedVectorFileTest, OtherDamageIsRefusedEvenWithAnEmptyTable) {
    // The file has the size of a rebuilt file, but its first byte is not zero, so it cannot pass
    // for an unfinished creation and must stay as written.
    std::vector<std::uint8_t> bytes(64 + 4096 * kDims, 0);
    bytes[0] = 'O';  // a header some writer began, not one of zeros
    make("nothing", bytes);
    auto core = open();
    ASSERT_FALSE(core);
    EXPECT_TRUE(core.error().message().starts_with("Data corruption: Header checksum mismatch"))
        << core.error().message();
    EXPECT_EQ(read_file(vectors()), bytes);
}

// Also what an interrupted save of the graph file left beside it.
TEST_F(UnfinishedVectorFileTest, OpeningRemovesTheLeftoversOfAnInterruptedCreation) {
    // Creates the collection first, so the leftovers are written into a directory that already
    // exists.
    ASSERT_TRUE(open());
    const auto leftover = where() / ".vectors.bin.4242-0.tmp";
    const auto graph_leftover = where() / ".hnsw.index.0123456789abcdef.tmp";
    write_file(leftover, std::vector<std::uint8_t>(64 + 4096 * kDims, 0));
    write_file(graph_leftover, {1, 2, 3});
    // A ".tmp" file whose name starts with neither the vector file's name nor the graph file's
    // name is left in place.
    write_file(where() / "notes.tmp", {1});
    ASSERT_TRUE(open());
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_FALSE(std::filesystem::exists(graph_leftover));
    EXPECT_TRUE(std::filesystem::exists(where() / "notes.tmp"));
}

}  // namespace
}  // namespace tessello
