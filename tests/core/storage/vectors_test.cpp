/*
 * Tests the vector file store. The file is a 64-byte header (magic, version, dimension count, slot
 * count, and a checksum of the first 18 bytes) followed by fixed-size slots of dims floats each,
 * mapped into memory and grown as slots are appended. The tests build headers by hand to drive
 * each open check in order, trace the growth arithmetic, and compare batched writes with
 * single-slot writes. They also check that creation leaves no temporary files, replaces an old
 * file whole, and reserves real blocks. The full-disk tests mount a small tmpfs, so they run only
 * as root and are skipped otherwise.
 */
#include "storage/vectors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/temp_file.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace tessello {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A header as a file of another writer could hold it, checksum fixed up.
std::vector<std::uint8_t> header(std::uint32_t magic, std::uint16_t version, std::uint32_t dims,
                                 std::uint64_t slots, std::size_t total_len) {
    // Fields go at fixed offsets in host byte order: magic at 0, version at 4, dims at 6 and slot
    // count at 10. The rest stays zero up to total_len, which also sets the file's length.
    std::vector<std::uint8_t> b(total_len, 0);
    std::memcpy(&b[0], &magic, 4);
    std::memcpy(&b[4], &version, 2);
    std::memcpy(&b[6], &dims, 4);
    std::memcpy(&b[10], &slots, 8);
    // The checksum covers the 18 bytes before it, using the algorithm that header_checksum chooses
    // for the given version.
    const std::uint32_t sum = header_checksum(std::span<const std::uint8_t, 18>(b.data(), 18), version);
    std::memcpy(&b[18], &sum, 4);
    return b;
}

class VectorStoreTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir / "vectors.bin"; }
    TempDir dir;
};

// Bytes of the file that have blocks behind them.
std::uint64_t allocated_bytes(const std::filesystem::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // st_blocks counts 512-byte units whatever the filesystem's block size is, so this gives the
    // allocated bytes, and a hole counts for nothing.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// A file as an earlier version made it: the header written, the room a hole.
void write_sparse_file(const std::filesystem::path& p, std::uint64_t dims, std::uint64_t length) {
    // The header is version 2 with zero slots. resize_file lengthens the file without writing to
    // it, so the room past the header is a hole.
    write_file(p, header(kVectorsMagic, 2, static_cast<std::uint32_t>(dims), 0, kVectorsHeaderSize));
    std::filesystem::resize_file(p, length);
}

std::vector<float> values(const VectorStore& s, std::uint64_t slot) {
    // A read error fails the calling test and yields an empty vector, so the comparison that
    // follows fails too instead of crashing.
    auto view = s.read_slot(slot);
    EXPECT_TRUE(view) << view.error().message();
    return view ? std::vector<float>(view->begin(), view->end()) : std::vector<float>{};
}

// A tmpfs of a few pages on a fresh directory for as long as it lives; only
// root can mount one.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        // The tmpfs is mounted over the temporary directory itself. If mounting fails, errno's
        // text is kept for the skip message.
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // MNT_DETACH unmounts even while a descriptor into the tmpfs is still open.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    // Writes a file until the disk is full.
    void fill(const std::string& name) const {
        const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'x');
        // Writes 4096-byte blocks until write refuses. On a full tmpfs the refusal is ENOSPC, and
        // any other cause fails the test.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

// The store's message for ENOSPC, which is error 28 on Linux.
constexpr const char* kNoSpace = "I/O error: No space left on device (os error 28)";

TEST_F(VectorStoreTest, NewStoreHasRoomFor1024SlotsAndAVersion2Header) {
    auto s = create_vector_store(file(), 3);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->slot_count(), 0u);
    // 64 header bytes plus 1024 slots of 3 floats each: 1024 × 12 = 12288.
    EXPECT_EQ(s->vectors_size_bytes(), 64u + 12288u);
    EXPECT_EQ(std::filesystem::file_size(file()), 64u + 12288u);
    ASSERT_TRUE(s->sync_vectors());
    auto bytes = read_file(file());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "OLST");
    EXPECT_EQ(bytes[4], 2);
    EXPECT_EQ(bytes[5], 0);
    std::uint32_t stored;
    std::memcpy(&stored, &bytes[18], 4);
    // Bytes 18 to 21 hold the zlib crc32 of bytes 0 to 17 for a version-2 file.
    EXPECT_EQ(stored, crc32(0, bytes.data(), 18));
}

TEST_F(VectorStoreTest, DimensionLimits) {
    struct Case {
        std::uint64_t dims;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {0, "Invalid input: Dimensions must be greater than 0"},
        {1, nullptr},
        {65536, nullptr},
        {65537, "Dimensions too large: maximum is 65536, got 65537"},
    };
    for (const auto& c : cases) {
        // The accepted range is 1 to 65536 inclusive. A rejected count must also stop
        // create_vector_store before it makes any file, with the same message.
        auto st = validate_dimensions(c.dims);
        EXPECT_EQ(st.has_value(), c.message == nullptr) << c.dims;
        if (c.message) {
            EXPECT_EQ(st.error().message(), c.message);
            // Removes any file left by an earlier case, so the exists check below proves this
            // creation made none.
            std::filesystem::remove(file());
            auto created = create_vector_store(file(), c.dims);
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().message(), c.message);
            EXPECT_FALSE(std::filesystem::exists(file()));
        }
    }
}

TEST_F(VectorStoreTest, OpenRefusesBadFilesInCheckOrder) {
    auto with_bad_checksum = header(kVectorsMagic, 2, 4, 0, 200);
    // Flips a bit in the slot count after the checksum was computed, so the stored sum no longer
    // matches.
    with_bad_checksum[10] ^= 1;
    auto bad_magic_and_checksum = header(0x12345678, 2, 4, 0, 200);
    bad_magic_and_checksum[6] ^= 1;
    // These cases fix the order of the checks: size, then checksum (a header whose magic and
    // checksum are both bad reports the checksum), then magic, version, dimension limits, the
    // expected dimension count, and last the length the slot count needs. The truncated case
    // claims 9 slots of 16 bytes, which need 64 + 144 = 208 bytes, but the file holds only 207.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t expected_dims;
        std::string message;
    } cases[] = {
        {"empty", {}, 4, "Data corruption: Vector file too small for header"},
        {"63 bytes", std::vector<std::uint8_t>(63, 0), 4, "Data corruption: Vector file too small for header"},
        {"checksum", with_bad_checksum, 4, ""},
        {"checksum before magic", bad_magic_and_checksum, 4, ""},
        {"magic", header(0x12345678, 2, 4, 0, 200), 4,
         "Data corruption: Invalid magic number: expected 0x54534C4F, got 0x12345678"},
        {"version 3", header(kVectorsMagic, 3, 4, 0, 200), 4,
         "Data corruption: Unsupported version: expected 2 or 1, got 3"},
        {"version 0", header(kVectorsMagic, 0, 4, 0, 200), 4,
         "Data corruption: Unsupported version: expected 2 or 1, got 0"},
        {"zero dims", header(kVectorsMagic, 2, 0, 0, 200), 0, "Invalid input: Dimensions must be greater than 0"},
        {"huge dims", header(kVectorsMagic, 2, 70000, 0, 200), 70000,
         "Dimensions too large: maximum is 65536, got 70000"},
        {"other dims", header(kVectorsMagic, 2, 4, 0, 200), 8, "Dimension mismatch: expected 8, got 4"},
        {"truncated", header(kVectorsMagic, 2, 4, 9, 64 + 8 * 16 + 15), 4, "truncated"},
    };
    for (auto& c : cases) {
        write_file(file(), c.bytes);
        auto s = open_vector_store(file(), c.expected_dims);
        ASSERT_FALSE(s) << c.name;
        const std::string msg = s.error().message();
        // Checksum messages contain the computed sum, so only their prefix is compared here.
        if (std::string(c.name).starts_with("checksum")) {
            EXPECT_TRUE(msg.starts_with("Data corruption: Header checksum mismatch: expected 0x")) << msg;
        } else if (c.message == "truncated") {
            EXPECT_EQ(s.error().kind(), StoreError::Corruption);
            EXPECT_TRUE(msg.starts_with("Data corruption: Vector file truncated: ")) << msg;
        } else {
            EXPECT_EQ(msg, c.message) << c.name;
        }
    }
}

TEST_F(VectorStoreTest, ChecksumMismatchNamesStoredThenComputed) {
    auto b = header(kVectorsMagic, 2, 4, 0, 100);
    const std::uint32_t bogus = 0x0000ABCD;
    std::memcpy(&b[18], &bogus, 4);
    write_file(file(), b);
    // The message gives the stored value as "expected" and the recomputed value as "got".
    const std::uint32_t computed = crc32(0, b.data(), 18);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Data corruption: Header checksum mismatch: expected 0x0000ABCD, got 0x%08X", computed);
    auto s = open_vector_store(file(), 4);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), expected);
}

TEST_F(VectorStoreTest, MissingFileIsAnOsError) {
    auto s = open_vector_store(file(), 4);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), StoreError::Io);
    // Error 2 is ENOENT, so a missing file comes back as an I/O error carrying the OS code, not as
    // corruption.
    EXPECT_TRUE(s.error().message().ends_with("(os error 2)")) << s.error().message();
}

TEST_F(VectorStoreTest, ExactlyFullFileOpens) {
    // 64 + 9 × 16 = 208 bytes is exactly what 9 slots of 4 floats need, so no spare room is
    // required to open.
    write_file(file(), header(kVectorsMagic, 2, 4, 9, 64 + 9 * 16));
    auto s = open_vector_store(file(), 4);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->slot_count(), 9u);
}

TEST_F(VectorStoreTest, Version1FileKeepsFnvChecksumWhenAppending) {
    write_file(file(), header(kVectorsMagic, 1, 4, 0, 64 + 16 * 4));
    {
        auto s = open_vector_store(file(), 4);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->version(), 1);
        ASSERT_EQ(*s->append_slot(), 0u);
        ASSERT_TRUE(s->sync_vectors());
    }
    auto bytes = read_file(file());
    std::uint32_t fnv = 0x811C9DC5u;
    // FNV-1a over the first 18 bytes. After the append has rewritten the slot count, the header
    // must still carry a sum of this kind and version byte 1.
    for (int i = 0; i < 18; ++i) fnv = (fnv ^ bytes[i]) * 0x01000193u;
    std::uint32_t stored;
    std::memcpy(&stored, &bytes[18], 4);
    EXPECT_EQ(stored, fnv);
    EXPECT_EQ(bytes[4], 1);
    auto s = open_vector_store(file(), 4);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->slot_count(), 1u);
}

TEST_F(VectorStoreTest, GrowthByHalfTheMappedLength) {
    auto s = create_vector_store(file(), 4);
    ASSERT_TRUE(s);
    // With 4 dims a slot is 16 bytes, and creation maps 64 + 1024 × 16 = 16448 bytes. Slot 1024
    // does not fit, so the length grows by half of 16448, to 24672. That holds (24672 − 64) / 16 =
    // 1538 slots, numbered 0 to 1537, so slot 1538 grows the length by 12336 to 37008.
    struct Step {
        std::uint64_t slot;
        std::uint64_t length_after;
    } steps[] = {{1023, 16448}, {1024, 24672}, {1537, 24672}, {1538, 37008}};
    std::uint64_t next = 0;
    for (const auto& step : steps) {
        // Appends up to and including step.slot, checking that each append returns the next slot
        // number in sequence.
        while (next <= step.slot) {
            auto slot = s->append_slot();
            ASSERT_TRUE(slot);
            ASSERT_EQ(*slot, next++);
        }
        EXPECT_EQ(s->vectors_size_bytes(), step.length_after) << step.slot;
        EXPECT_EQ(std::filesystem::file_size(file()), step.length_after) << step.slot;
    }
    // Vectors written before a growth survive the remap and a reopen.
    const float v[4] = {1, 2, 3, 4};
    // Slot 5 was allocated before both growths, so reading it back after a fresh open shows its
    // data came through the remaps.
    ASSERT_TRUE(s->write_slot(5, v));
    ASSERT_EQ(*s->append_slot(), 1539u);
    ASSERT_TRUE(s->sync_vectors());
    auto reopened = open_vector_store(file(), 4);
    ASSERT_TRUE(reopened);
    // Slots 0 to 1539 make 1540 slots in all.
    EXPECT_EQ(reopened->slot_count(), 1540u);
    auto view = reopened->read_slot(5);
    ASSERT_TRUE(view);
    EXPECT_EQ(std::vector<float>(view->begin(), view->end()), std::vector<float>(v, v + 4));
}

TEST_F(VectorStoreTest, SlotBoundsAndDimensionChecks) {
    auto s = create_vector_store(file(), 2);
    ASSERT_TRUE(s);
    const float ok[2] = {1, 2};
    const float wrong[3] = {1, 2, 3};
    // A slot exists only after append_slot, so a new store refuses both reads and writes to slot
    // 0.
    EXPECT_EQ(s->write_slot(0, ok).error().message(), "Record not found: Slot 0 not allocated");
    EXPECT_EQ(s->read_slot(0).error().message(), "Record not found: Slot 0 not allocated");
    ASSERT_EQ(*s->append_slot(), 0u);
    // The row length must equal the store's dimension count. A longer row is refused, not cut
    // short.
    EXPECT_EQ(s->write_slot(0, wrong).error().message(), "Dimension mismatch: expected 2, got 3");
    ASSERT_TRUE(s->write_slot(0, ok));
    EXPECT_EQ(s->read_slot(1).error().message(), "Record not found: Slot 1 not allocated");
    EXPECT_FALSE(is_deleted_mark(*s->read_slot(0)));
    ASSERT_TRUE(s->mark_deleted(0));
    auto view = *s->read_slot(0);
    EXPECT_TRUE(is_deleted_mark(view));
    std::uint32_t bits;
    std::memcpy(&bits, view.data(), 4);
    // Marking a slot deleted overwrites only its first float, with the quiet NaN bit pattern
    // 0x7FC00000. The second float keeps its value.
    EXPECT_EQ(bits, 0x7FC00000u);
    EXPECT_EQ(view[1], 2.0f);
}

// Positional writes of many slots land where write_slot would put them, seen
// through the mapping at once and in the file after a sync; a refused slot
// stops the writes there, as a sequence of write_slot calls stops.
TEST_F(VectorStoreTest, WriteSlotsWritesWhatWriteSlotWouldAndStopsAtTheFirstRefusal) {
    auto s = create_vector_store(file(), 2);
    ASSERT_TRUE(s);
    // Six slots, 0 to 5, each reading as zeros until written.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->append_slot());
    // Two runs of consecutive slots, out of order, and a slot on its own.
    const std::vector<std::uint64_t> slots = {3, 4, 0, 1, 5};
    const std::vector<std::vector<float>> rows = {{3, 3}, {4, 4}, {0, 0.5f}, {1, 1}, {5, 5}};
    ASSERT_TRUE(s->write_slots(slots, rows));
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(values(*s, slots[i]), rows[i]) << slots[i];
    // Slot 2 is in no list, so it keeps its zero fill.
    EXPECT_EQ(values(*s, 2), (std::vector<float>{0, 0}));
    ASSERT_TRUE(s->sync_vectors());
    const auto bytes = read_file(file());
    for (std::size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(std::memcmp(bytes.data() + kVectorsHeaderSize + slots[i] * 8, rows[i].data(), 8), 0) << slots[i];

    struct Case {
        const char* name;
        std::vector<std::uint64_t> slots;
        std::vector<std::vector<float>> rows;
        std::string error;
    } cases[] = {
        {"slot beyond the file", {2, 9, 1}, {{7, 7}, {8, 8}, {9, 9}}, "Record not found: Slot 9 not allocated"},
        {"wrong length", {2, 1}, {{7, 7}, {8, 8, 8}}, "Dimension mismatch: expected 2, got 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets slot 2 before each case, so finding {7, 7} there proves that this case's write
        // happened.
        ASSERT_TRUE(s->write_slot(2, std::vector<float>{0, 0}));
        auto st = s->write_slots(c.slots, c.rows);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
        EXPECT_EQ(values(*s, 2), (std::vector<float>{7, 7}));  // before the refusal: written
        EXPECT_EQ(values(*s, 1), (std::vector<float>{1, 1}));  // after it: untouched
    }
}

// Rows held one after another in memory give the same file: adjacent rows
// are sent as one buffer only within a run of consecutive slots.
TEST_F(VectorStoreTest, WriteSlotsOfABlockOfRowsWritesWhatSeparateRowsWrite) {
    const std::vector<std::uint64_t> slots = {3, 4, 0, 1, 5, 2};
    const std::vector<std::vector<float>> rows = {{3, 3}, {4, 4}, {0, 0.5f}, {1, 1}, {5, 5}, {2, 2}};
    std::vector<std::vector<std::uint8_t>> files;
    // Writes the same six rows twice, first from separate vectors and then from a RowBlock that
    // holds them one after another. The two files must match byte for byte.
    for (bool block : {false, true}) {
        auto s = create_vector_store(file(), 2);
        ASSERT_TRUE(s);
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(s->append_slot());
        RowBlock held;
        for (const auto& row : rows) held.push_back(row);
        ASSERT_TRUE(block ? s->write_slots(slots, held) : s->write_slots(slots, rows));
        ASSERT_TRUE(s->sync_vectors());
        files.push_back(read_file(file()));
    }
    EXPECT_EQ(files[0], files[1]);
    for (std::size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(std::memcmp(files[1].data() + kVectorsHeaderSize + slots[i] * 8, rows[i].data(), 8), 0) << slots[i];
}

TEST_F(VectorStoreTest, OpeningNeverWritesTheFile) {
    // A version-1 header with 2 slots and 7 spare bytes after them. Neither opening nor preload
    // may change any byte or the file's length.
    write_file(file(), header(kVectorsMagic, 1, 4, 2, 64 + 2 * 16 + 7));
    const auto before = read_file(file());
    {
        auto s = open_vector_store(file(), 4);
        ASSERT_TRUE(s);
        s->preload();
    }
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(VectorStoreTest, EveryByteOfANewOrGrownFileHasItsBlocks) {
    auto s = create_vector_store(file(), 4);
    ASSERT_TRUE(s);
    // The file is not sparse: at least 16448 bytes are allocated. A filesystem may allocate more,
    // hence the lower bound.
    EXPECT_GE(allocated_bytes(file()), 16448u);
    // 1025 appends force one growth, to 24672 bytes.
    for (int i = 0; i <= 1024; ++i) ASSERT_TRUE(s->append_slot());
    EXPECT_EQ(std::filesystem::file_size(file()), 24672u);
    EXPECT_GE(allocated_bytes(file()), 24672u);
}

TEST_F(VectorStoreTest, CreationLeavesNoTemporaryFileAndReplacesAnOldFileWhole) {
    write_file(file(), std::vector<std::uint8_t>(100, 7));
    auto s = create_vector_store(file(), 3);
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> names;
    // Only the store file remains, so any temporary file used during creation is gone, and the 100
    // bytes of the old file were replaced.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"vectors.bin"});
    // The header is on disk before anything else is done with the file.
    auto reopened = open_vector_store(file(), 3);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(reopened->slot_count(), 0u);
    EXPECT_EQ(std::filesystem::file_size(file()), 64u + 12288u);
    // Made with mode 0666 before the umask, as the file always was.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A file an earlier version made sparse gets its room reserved before the
// first store into it, not by opening, which never touches the file.
TEST_F(VectorStoreTest, ASparseFileIsReservedBeforeItsFirstWrite) {
    // The file is 16448 bytes long with only the header written, so fewer bytes than that are
    // allocated.
    write_sparse_file(file(), 4, 16448);
    const std::uint64_t before = allocated_bytes(file());
    ASSERT_LT(before, 16448u);
    auto s = open_vector_store(file(), 4);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(*s->append_slot(), 0u);
    // Appending a slot alone allocates no blocks.
    EXPECT_EQ(allocated_bytes(file()), before);
    const float v[4] = {1, 2, 3, 4};
    ASSERT_TRUE(s->write_slot(0, v));
    // The first write reserves blocks for the whole file and leaves its length unchanged.
    EXPECT_GE(allocated_bytes(file()), 16448u);
    EXPECT_EQ(std::filesystem::file_size(file()), 16448u);
}

TEST_F(VectorStoreTest, LeftoversOfInterruptedCreationsAreRemovedByName) {
    // Leftovers are a dot, the store file's name, a non-empty middle part and ".tmp". Each kept
    // name breaks that form: no leading dot, an empty middle, no ".tmp" ending, or another file's
    // name.
    const std::vector<std::string> leftovers = {".vectors.bin.123-0.tmp", ".vectors.bin.x.tmp"};
    const std::vector<std::string> kept = {"vectors.bin", "vectors.bin.tmp", ".vectors.bin..tmp",
                                           ".vectors.bin.1", "other.tmp", ".other.bin.1-0.tmp", "meta.redb"};
    for (const auto& name : leftovers) write_file(dir / name, {1});
    for (const auto& name : kept) write_file(dir / name, {1});
    // Takes the store file's path and removes matching leftovers from the same directory.
    remove_temp_files(file().string());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    auto expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(VectorStoreTest, UnfinishedFilesAreTheShortAndTheAllZeroHeaders) {
    auto one_byte_set = std::vector<std::uint8_t>(64 + 16, 0);
    one_byte_set[40] = 1;  // a reserved byte: not what a creation leaves
    // A missing file is not unfinished. An empty file, one shorter than the 64-byte header, and
    // files of all zero bytes are unfinished. One nonzero byte past the header fields, or a valid
    // header, makes the file count as a real one.
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> bytes;  // nothing: no file
        bool unfinished;
    } cases[] = {
        {"missing", std::nullopt, false},
        {"empty", std::vector<std::uint8_t>{}, true},
        {"63 bytes", std::vector<std::uint8_t>(63, 9), true},
        {"zero header", std::vector<std::uint8_t>(64, 0), true},
        {"all zeros", std::vector<std::uint8_t>(64 + 4096 * 4, 0), true},
        {"one byte set", one_byte_set, false},
        {"valid", header(kVectorsMagic, 2, 4, 0, 64 + 64), false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file());
        if (c.bytes) write_file(file(), *c.bytes);
        EXPECT_EQ(is_unfinished_vector_file(file()), c.unfinished) << c.name;
    }
}

// A full disk is an error from the call that needs the space, and the store
// goes on once there is space again.
TEST(VectorStoreFullDiskTest, AFullDiskIsAnErrorNotAFault) {
    // 64 KiB holds the 16448-byte store at creation, but once the filler takes the rest there is
    // no room for a second store or for growth.
    SmallDisk disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
    const auto file = disk / "vectors.bin";
    auto s = create_vector_store(file, 4);
    ASSERT_TRUE(s) << s.error().message();
    // From here on, every block the store uses must come from space it already holds.
    disk.fill("filler");

    // The room reserved at creation takes every slot it has room for.
    for (std::uint64_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(*s->append_slot(), i);
        const float v[4] = {float(i), 1, 2, 3};
        ASSERT_TRUE(s->write_slot(i, v));
    }
    // Slot 1024 needs a growth to 24672 bytes, which the full disk refuses.
    auto grown = s->append_slot();
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message(), kNoSpace);
    // The failed growth leaves the slot count and mapped length as they were, and slots already
    // written still read back.
    EXPECT_EQ(s->slot_count(), 1024u);
    EXPECT_EQ(s->vectors_size_bytes(), 16448u);
    EXPECT_EQ(values(*s, 1023), (std::vector<float>{1023, 1, 2, 3}));
    ASSERT_TRUE(s->sync_vectors());

    // A creation needs its whole room.
    auto other = create_vector_store(disk / "other.bin", 4);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), kNoSpace);
    // A failed creation leaves no file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(disk / "other.bin"));

    std::filesystem::remove(disk / "filler");
    // Once space is freed, the same store grows on its next append without being reopened.
    ASSERT_EQ(*s->append_slot(), 1024u);
    EXPECT_EQ(std::filesystem::file_size(file), 24672u);
    const float last[4] = {9, 9, 9, 9};
    ASSERT_TRUE(s->write_slot(1024, last));
    ASSERT_TRUE(s->sync_vectors());
    auto reopened = open_vector_store(file, 4);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(reopened->slot_count(), 1025u);
    EXPECT_EQ(values(*reopened, 7), (std::vector<float>{7, 1, 2, 3}));
    EXPECT_EQ(values(*reopened, 1024), (std::vector<float>{9, 9, 9, 9}));
}

TEST(VectorStoreFullDiskTest, ASparseFileOnAFullDiskRefusesTheWrite) {
    SmallDisk disk(64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
    const auto file = disk / "vectors.bin";
    // The room past the header is a hole, so the filler can take the blocks the store would need
    // later.
    write_sparse_file(file, 4, 16448);
    disk.fill("filler");
    auto s = open_vector_store(file, 4);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(*s->append_slot(), 0u);
    const float v[4] = {1, 2, 3, 4};
    // Reserving the room before the first write needs blocks the disk no longer has, so the write
    // fails with the no-space error.
    auto written = s->write_slot(0, v);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), kNoSpace);
    std::filesystem::remove(disk / "filler");
    // After space is freed, the same write on the same store succeeds and its values read back.
    ASSERT_TRUE(s->write_slot(0, v));
    EXPECT_EQ(values(*s, 0), std::vector<float>(v, v + 4));
}

}  // namespace
}  // namespace tessello
