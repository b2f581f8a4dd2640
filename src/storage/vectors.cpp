/*
 * Maps a collection's vector file shared and read-write and keeps its header, slot count and slots
 * in step with the file. create_vector_store writes a header and 1024 slots' worth of reserved
 * room under a temporary name; open_vector_store maps an existing file and checks its header
 * before any slot is used. Vectors are written by positional writes, one per run of consecutive
 * slots, and read in place through the mapping. The slot count and the deleted mark are stored
 * through the mapping. append_slot grows the file and replaces the mapping, so any earlier view of
 * a slot is stale after it.
 */
#include "storage/vectors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/sys_io.h"
#include "base/temp_file.h"

namespace tessello {

namespace {

// The deleted mark: a quiet NaN in a slot's first float.
constexpr std::uint32_t kDeletedMarkBits = 0x7FC00000;

// The mapping length must fit a signed 64-bit size; a longer file is refused with this Io error
// before mmap is tried.
StoreError overflows_isize() { return StoreError::io_message("memory map length overflows isize"); }

// Copies the bytes as they lie, so the value is little-endian only on a little-endian host; memcpy
// avoids an unaligned or aliasing read.
template <class T>
T load_le(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store_le(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Eight upper-case hex digits with leading zeros, for the magic and checksum messages.
std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// The file's length as the file system reports it.
Result<std::uint64_t> file_length(int fd) {
    // statx is tried first; on a kernel without it (ENOSYS) the plain fstat size is used, and any
    // other failure is returned as its errno.
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &st) != 0) {
        if (errno != ENOSYS) return fail_errno(errno);
        struct stat plain;
        if (fstat(fd, &plain) != 0) return fail_errno(errno);
        return static_cast<std::uint64_t>(plain.st_size);
    }
    return static_cast<std::uint64_t>(st.stx_size);
}

// Maps length bytes of fd shared and read-write (an empty file maps one byte).
Result<Mapping> map_file(int fd, std::uint64_t length) {
    // Refuses lengths above the largest int64 before narrowing to size_t, so the cast below cannot
    // wrap.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(overflows_isize());
    // mmap refuses a zero length, so an empty file maps one byte while the Mapping records length
    // 0; unmap maps that back to 1.
    const std::size_t len = length == 0 ? 1 : static_cast<std::size_t>(length);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail_errno(errno);
    return Mapping(static_cast<std::uint8_t*>(p), static_cast<std::size_t>(length));
}

Result<Mapping> map_whole_file(int fd) {
    auto length = file_length(fd);
    if (!length) return fail(length.error());
    return map_file(fd, *length);
}

// Whether every byte up to length has its blocks (a file this system made);
// a sparse file from an earlier version has fewer.
bool fully_allocated(int fd, std::uint64_t length) {
    struct stat st;
    // st_blocks counts 512-byte units, so a fully allocated 524352-byte file needs at least 1025
    // blocks; a failed fstat counts as not allocated.
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 >= length;
}

// Layout: magic at 0, version at 4, dimensions at 6, slot count 0 at 10, checksum of bytes 0 to 17
// at 18; bytes 22 to 63 stay zero.
std::array<std::uint8_t, kVectorsHeaderSize> new_header(std::uint64_t dimensions) {
    std::array<std::uint8_t, kVectorsHeaderSize> h{};
    store_le(h.data() + 0, kVectorsMagic);
    store_le(h.data() + 4, kVectorsVersion);
    store_le(h.data() + 6, static_cast<std::uint32_t>(dimensions));
    store_le(h.data() + 10, std::uint64_t{0});
    store_le(h.data() + 18, header_checksum(std::span<const std::uint8_t, 18>(h.data(), 18), kVectorsVersion));
    return h;
}

// Folds each byte in FNV-1a order, xor first and then multiply, modulo 2^32; the header uses it
// only for versions 0 and 1.
std::uint32_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint32_t h = 0x811C9DC5u;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x01000193u;
    }
    return h;
}

}  // namespace

// ---- Mapping ---------------------------------------------------------------

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

// The self-check keeps a self-move from unmapping the memory it would then keep.
Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

Mapping::~Mapping() { unmap(); }

void Mapping::unmap() {
    // Unmaps with the same one-byte length that map_file used for an empty file.
    if (data_) munmap(data_, length_ == 0 ? 1 : length_);
    data_ = nullptr;
    length_ = 0;
}

// ---- header ----------------------------------------------------------------

StoreError slot_not_allocated(std::uint64_t slot) {
    return StoreError::text(StoreError::RecordNotFound, "Slot " + std::to_string(slot) + " not allocated");
}

Status validate_dimensions(std::uint64_t dimensions) {
    // Dimensions 0 and above kMaxDimensions are refused, so stride is never 0 and the 32-bit
    // header field always holds the value.
    if (dimensions == 0) return fail(StoreError::InvalidInput, "Dimensions must be greater than 0");
    if (dimensions > kMaxDimensions) return fail(StoreError::dimensions_too_large(kMaxDimensions, dimensions));
    return {};
}

std::uint32_t header_checksum(std::span<const std::uint8_t, 18> bytes, std::uint16_t version) {
    // The version read from the header picks the algorithm, so a header is checked the way it was
    // written: versions up to 1 with FNV-1a, later ones with zlib's CRC-32.
    if (version <= 1) return fnv1a(bytes);
    return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

Result<VectorsHeader> parse_vectors_header(std::span<const std::uint8_t, kVectorsHeaderSize> b) {
    VectorsHeader h{load_le<std::uint32_t>(&b[0]), load_le<std::uint16_t>(&b[4]),
                    load_le<std::uint32_t>(&b[6]), load_le<std::uint64_t>(&b[10]),
                    load_le<std::uint32_t>(&b[18])};
    // The checksum is verified before magic or version are looked at, so a damaged header reports
    // a checksum mismatch first.
    const std::uint32_t computed = header_checksum(b.first<18>(), h.version);
    if (h.checksum != computed)
        return fail(StoreError::Corruption,
                    "Header checksum mismatch: expected 0x" + hex8(h.checksum) + ", got 0x" + hex8(computed));
    return h;
}

void VectorStore::write_slot_count(std::uint64_t count) {
    // The count (bytes 10 to 17) and its checksum (18 to 21) reach the
    // mapping in one store of header bytes 8 to 23: a process killed between
    // two separate stores would leave a header that never opens again.
    std::uint8_t* h = mapping_.data();
    // The first 24 bytes are copied so the new checksum covers the magic, version and dimensions
    // as they are in the mapping.
    std::array<std::uint8_t, 24> next;
    std::memcpy(next.data(), h, next.size());
    store_le(next.data() + 10, count);
    store_le(next.data() + 18, header_checksum(std::span<const std::uint8_t, 18>(next.data(), 18), version_));
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next.data() + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 8), bytes);
#else
    std::memcpy(h + 8, next.data() + 8, 16);
#endif
    // The in-memory count changes only after the header store, so both agree whenever this
    // returns.
    slot_count_ = count;
}

// ---- create / open ---------------------------------------------------------

Result<VectorStore> create_vector_store(const std::filesystem::path& path, std::uint64_t dimensions) {
    if (auto st = validate_dimensions(dimensions); !st) return fail(st.error());
    // 4096 times dimensions bytes is 1024 slots of dimensions times 4 bytes: for 128 dimensions,
    // 64 + 524288 = 524352 bytes.
    const std::uint64_t length = kVectorsHeaderSize + 4096 * dimensions;
    auto temp = TempFile::create(path.string());
    if (!temp) return fail(temp.error());
    const auto header = new_header(dimensions);
    if (auto st = sys_pwrite_all(temp->fd(), header.data(), header.size(), 0); !st) return fail(st.error());
    // The room for the slots: reserved blocks that read as zeros.
    if (auto st = sys_reserve(temp->fd(), 0, length); !st) return fail(st.error());
    // commit renames the temporary file into place; from here on a failure leaves the new file
    // behind.
    if (auto st = temp->commit(); !st) return fail(st.error());

    VectorStore store;
    store.file_ = temp->take_fd();
    auto mapping = map_whole_file(store.file_.get());
    if (!mapping) return fail(mapping.error());
    store.mapping_ = std::move(*mapping);
    if (store.mapping_.length() < kVectorsHeaderSize)
        return fail(StoreError::Corruption, "Vector file too small for header");
    store.dimensions_ = dimensions;
    store.slot_count_ = 0;
    store.stride_ = dimensions * 4;
    store.version_ = kVectorsVersion;
    // The whole length was reserved above, so no later write has to reserve first.
    store.reserved_ = true;
    return store;
}

Result<VectorStore> open_vector_store(const std::filesystem::path& path, std::uint64_t expected) {
    VectorStore store;
    // Opened read-write because the mapping is shared and writable, though nothing is written
    // here.
    store.file_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!store.file_.valid()) return fail_errno(errno);
    auto mapping = map_whole_file(store.file_.get());
    if (!mapping) return fail(mapping.error());
    store.mapping_ = std::move(*mapping);
    if (store.mapping_.length() < kVectorsHeaderSize)
        return fail(StoreError::Corruption, "Vector file too small for header");

    auto header = parse_vectors_header(
        std::span<const std::uint8_t, kVectorsHeaderSize>(store.mapping_.data(), kVectorsHeaderSize));
    if (!header) return fail(header.error());
    if (header->magic != kVectorsMagic)
        return fail(StoreError::Corruption,
                    "Invalid magic number: expected 0x" + hex8(kVectorsMagic) + ", got 0x" + hex8(header->magic));
    // A version outside 1 and 2 is refused here even when its checksum matched above.
    if (header->version != 1 && header->version != 2)
        return fail(StoreError::Corruption,
                    "Unsupported version: expected 2 or 1, got " + std::to_string(header->version));
    if (auto st = validate_dimensions(header->dimensions); !st) return fail(st.error());
    // Checked after validate_dimensions, so a file with dimensions 0 reports the invalid value
    // rather than a mismatch.
    if (header->dimensions != expected) return fail(StoreError::dimension_mismatch(expected, header->dimensions));

    // Computed in 64 bits from the 32-bit field so that times 4 cannot overflow.
    const std::uint64_t stride = std::uint64_t{header->dimensions} * 4;
    // A file cut short would leave allocated slots outside the mapping.
    const std::uint64_t slots_fit = (store.mapping_.length() - kVectorsHeaderSize) / stride;
    if (header->slot_count > slots_fit)
        return fail(StoreError::Corruption,
                    "Vector file truncated: " + std::to_string(header->slot_count) + " slots need " +
                        std::to_string(header->slot_count) + " x " + std::to_string(stride) +
                        " bytes after the header, the file has " +
                        std::to_string(store.mapping_.length()) + " bytes");

    store.dimensions_ = header->dimensions;
    store.slot_count_ = header->slot_count;
    store.stride_ = stride;
    store.version_ = header->version;
    // A sparse file opens with reserved_ false; its first write reserves the whole file through
    // reserve_before_writing.
    store.reserved_ = fully_allocated(store.file_.get(), store.mapping_.length());
    return store;
}

bool is_unfinished_vector_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    std::uint8_t header[kVectorsHeaderSize];
    std::size_t got = 0;
    while (got < sizeof header) {
        // Reads until the header is full, retrying on EINTR; a read error answers false, so an
        // unreadable file is never taken for an unfinished one.
        const ssize_t n = ::pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;  // shorter than a header
        got += static_cast<std::size_t>(n);
    }
    // Any nonzero byte means a header was written, and the file is left to open_vector_store.
    for (const std::uint8_t b : header)
        if (b != 0) return false;
    return true;
}

// ---- slots -----------------------------------------------------------------

Result<std::uint64_t> VectorStore::append_slot() {
    const std::uint64_t slot = slot_count_;
    // Room up to and including the new slot: for stride 512, slot 1024 needs 64 + 1025 * 512 =
    // 524864 bytes.
    const std::uint64_t needed = kVectorsHeaderSize + (slot + 1) * stride_;
    if (mapping_.length() < needed) {
        if (auto st = sync_mapping(); !st) return fail(st.error());
        // Grows by half the mapped length, in double so the product cannot wrap; at or above 2^64
        // it saturates to the largest uint64. From 524352 bytes this gives 786528, well above the
        // 524864 needed.
        const double grown = static_cast<double>(mapping_.length()) * 1.5;
        const std::uint64_t scaled = grown >= 18446744073709551616.0
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(grown);
        const std::uint64_t length = std::max(needed, scaled);
        // The new room gets its blocks (and the file its length) before the
        // mapping can reach it.
        const std::uint64_t mapped = mapping_.length();
        // Only the bytes past the old mapping are reserved, from mapped up to the new length.
        if (auto st = sys_reserve(file_.get(), mapped, length - mapped); !st) return fail(st.error());
        auto mapping = map_whole_file(file_.get());
        if (!mapping) return fail(mapping.error());
        // The move assignment unmaps the old mapping, so views of slots taken before this point
        // dangle.
        mapping_ = std::move(*mapping);
    }
    // The count is raised only after any growth succeeded, so a failed growth leaves slot_count
    // and the header unchanged.
    write_slot_count(slot + 1);
    return slot;
}

Status VectorStore::reserve_before_writing() {
    if (reserved_) return {};
    // Reserves the whole mapped length in one call; on failure reserved_ stays false, so the next
    // write tries again.
    if (auto st = sys_reserve(file_.get(), 0, mapping_.length()); !st) return st;
    reserved_ = true;
    return {};
}

Status VectorStore::write_slot(std::uint64_t slot, std::span<const float> vector) {
    // The size check comes before the slot check, so a wrong-length vector for an unallocated slot
    // reports the dimension mismatch.
    if (vector.size() != dimensions_) return fail(StoreError::dimension_mismatch(dimensions_, vector.size()));
    if (slot >= slot_count_) return fail(slot_not_allocated(slot));
    if (auto st = reserve_before_writing(); !st) return st;
    // Writes stride bytes, the slot's floats exactly, at the slot's offset after the 64-byte
    // header.
    return sys_pwrite_all(file_.get(), vector.data(), stride_, kVectorsHeaderSize + slot * stride_);
}

template <class Rows>
std::size_t VectorStore::rows_to_write(std::span<const std::uint64_t> slots, const Rows& vectors,
                                       Status& refused) const {
    std::size_t good = 0;
    // Stops at the first refused row: for rows 0 and 1 good and row 2 of the wrong size, it
    // returns 2, and rows after 2 are never checked.
    for (; good < slots.size(); ++good) {
        if (vectors[good].size() != dimensions_) {
            refused = fail(StoreError::dimension_mismatch(dimensions_, vectors[good].size()));
            break;
        }
        if (slots[good] >= slot_count_) {
            refused = fail(slot_not_allocated(slots[good]));
            break;
        }
    }
    return good;
}

template <class Rows>
Status VectorStore::put_rows(std::span<const std::uint64_t> slots, const Rows& vectors) const {
    // One iovec list per run, reused; reserving slots.size() entries covers the case where no rows
    // are adjacent in memory.
    std::vector<iovec> run;
    run.reserve(slots.size());
    std::size_t i = 0;
    while (i < slots.size()) {
        const std::uint64_t start = slots[i];
        run.clear();
        // A run lasts while slot numbers rise by exactly one: slots 3, 4, 5, 9 make two writes, at
        // slot 3 and at slot 9. A repeated or falling slot number starts a new run.
        for (std::uint64_t next = start; i < slots.size() && slots[i] == next; ++i, ++next) {
            // iovec takes a non-const pointer; the buffers are only read by the write.
            auto* data = const_cast<float*>(vectors[i].data());
            const auto size = static_cast<std::size_t>(stride_);
            // Rows that follow each other in memory go out as one buffer.
            if (!run.empty() && static_cast<char*>(run.back().iov_base) + run.back().iov_len == reinterpret_cast<char*>(data))
                run.back().iov_len += size;
            else
                run.push_back(iovec{data, size});
        }
        // Each run goes to the file at its first slot's offset; a failure stops at that run, with
        // earlier runs already written.
        if (auto st = sys_pwritev_all(file_.get(), run, kVectorsHeaderSize + start * stride_); !st) return st;
    }
    return {};
}

template <class Rows>
Status VectorStore::write_rows(std::span<const std::uint64_t> slots, const Rows& vectors) {
    // The checks of write_slot first, so that the writes stop where its
    // sequence would.
    Status refused;
    const std::size_t good = rows_to_write(slots, vectors, refused);
    // Reservation is skipped when the first row is refused, since nothing is written then.
    if (good > 0)
        if (auto st = reserve_before_writing(); !st) return st;
    if (auto st = put_rows(slots.first(good), vectors); !st) return st;
    // Empty when every row passed; otherwise the refusal of the first bad row, after the rows
    // before it were written.
    return refused;
}

template <class Rows>
Status VectorStore::write_reserved_rows(std::span<const std::uint64_t> slots, const Rows& vectors) const {
    Status refused;
    // No reservation here: the caller asserts reserved(), and reserve_before_writing would change
    // reserved_, which a const method cannot.
    const std::size_t good = rows_to_write(slots, vectors, refused);
    if (auto st = put_rows(slots.first(good), vectors); !st) return st;
    return refused;
}

Status VectorStore::write_slots(std::span<const std::uint64_t> slots, std::span<const std::vector<float>> vectors) {
    return write_rows(slots, vectors);
}

Status VectorStore::write_slots(std::span<const std::uint64_t> slots, const RowBlock& vectors) {
    return write_rows(slots, vectors);
}

Status VectorStore::write_slots(std::span<const std::uint64_t> slots, std::span<const std::span<const float>> vectors) {
    return write_rows(slots, vectors);
}

Status VectorStore::write_reserved_slots(std::span<const std::uint64_t> slots, const RowBlock& vectors) const {
    return write_reserved_rows(slots, vectors);
}

Status VectorStore::write_reserved_slots(std::span<const std::uint64_t> slots,
                                         std::span<const std::span<const float>> vectors) const {
    return write_reserved_rows(slots, vectors);
}

Result<std::span<const float>> VectorStore::read_slot(std::uint64_t slot) const {
    if (slot >= slot_count_) return fail(slot_not_allocated(slot));
    return slot_view(slot);
}

Status VectorStore::mark_deleted(std::uint64_t slot) {
    if (slot >= slot_count_) return fail(slot_not_allocated(slot));
    // The mark is stored through the mapping, so the file's blocks must be reserved first.
    if (auto st = reserve_before_writing(); !st) return st;
    set_first_bits(slot, kDeletedMarkBits);
    return {};
}

// The mapping is the file's, not this object's state: a store into it
// changes nothing of the store, as a positional write would not. Read and
// written whole, for a reader that reads the mark while it is written.
std::atomic_ref<std::uint32_t> VectorStore::first_word(std::uint64_t slot) const {
    auto* first = const_cast<std::uint8_t*>(mapping_.data()) + kVectorsHeaderSize + slot * stride_;
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(first));
}

Status VectorStore::mark_reserved_deleted(std::uint64_t slot) const {
    if (slot >= slot_count_) return fail(slot_not_allocated(slot));
    // Relaxed ordering: the word is written whole, but nothing else is ordered by it.
    first_word(slot).store(kDeletedMarkBits, std::memory_order_relaxed);
    return {};
}

bool VectorStore::deleted_mark_at(std::uint64_t slot) const {
    // Any NaN counts, not only the exact mark bits, matching is_deleted_mark.
    return std::isnan(std::bit_cast<float>(first_word(slot).load(std::memory_order_relaxed)));
}

std::uint32_t VectorStore::first_bits(std::uint64_t slot) const {
    // Plain unchecked read of the slot's first four bytes; the slot must be allocated.
    return load_le<std::uint32_t>(mapping_.data() + kVectorsHeaderSize + slot * stride_);
}

void VectorStore::set_first_bits(std::uint64_t slot, std::uint32_t bits) {
    // Unchecked plain store through the mapping, with no reservation step.
    store_le(mapping_.data() + kVectorsHeaderSize + slot * stride_, bits);
}

// ---- durability ------------------------------------------------------------

Status VectorStore::sync_mapping() const {
    // The same one-byte length is used for an empty mapping, matching map_file.
    return sys_msync(mapping_.data(), mapping_.length() == 0 ? 1 : mapping_.length());
}

Status VectorStore::fsync_file() const { return sys_fsync(file_.get()); }

Result<UniqueFd> VectorStore::second_descriptor() const {
    // The duplicate shares the open file, and an fsync through it reaches the same data;
    // close-on-exec is set.
    const int fd = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(StoreError::io_errno(errno));
    return UniqueFd(fd);
}

// A store through the shared mapping marks its page dirty in the file's page
// cache when the store is let through (the write fault on a clean page does
// it), and a positional write dirties the same page cache: fsync writes both
// kinds alike. A synchronous msync first would flush the same pages and the
// device's cache once more for nothing.
Status VectorStore::sync_vectors() const { return fsync_file(); }

void VectorStore::preload() const {
    (void)madvise(mapping_.data(), mapping_.length(), MADV_WILLNEED);
}

}  // namespace tessello
