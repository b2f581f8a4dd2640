/*
 * Wraps the system calls that can fail on disk. Each call first passes its fault-injection point,
 * and an armed point returns that point's error number before anything is touched. Interrupted
 * calls are retried; other failures become Io errors that carry their error number. The write
 * calls loop until every byte is written. Offsets are checked to fit off_t before the cast, giving
 * EFBIG otherwise.
 */
#include "base/sys_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/fault_injection.h"
#include "base/unique_fd.h"

namespace tessello {

namespace {

std::unexpected<StoreError> injected(FaultPoint point) { return fail_errno(fault_errno(point)); }

// Callers pass unsigned 64-bit offsets, but off_t is signed; a value above its maximum would turn
// negative when cast.
bool fits_off_t(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()); }

// fsync of an open directory; EINVAL: a file system with nothing to sync.
Status fsync_open_dir(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL) return {};
        return fail_errno(errno);
    }
    return {};
}

}  // namespace

Status sys_fsync(int fd) {
    // The injected failure returns before fsync runs, so nothing is synced.
    if (take_fault_fd(FaultPoint::Fsync, fd)) return injected(FaultPoint::Fsync);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail_errno(errno);
    }
    return {};
}

Status sys_fsync_dir(const std::string& dir) {
    if (take_fault(FaultPoint::FsyncDir, dir)) return injected(FaultPoint::FsyncDir);
    // An empty dir means the current directory, as take_fault reads "" for the trace.
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(errno);
    return fsync_open_dir(fd.get());
}

Status sys_fsync_dir_fd(int fd) {
    if (take_fault_fd(FaultPoint::FsyncDir, fd)) return injected(FaultPoint::FsyncDir);
    return fsync_open_dir(fd);
}

Status sys_msync(void* addr, std::size_t length) {
    if (take_fault(FaultPoint::Msync)) return injected(FaultPoint::Msync);
    if (::msync(addr, length, MS_SYNC) != 0) return fail_errno(errno);
    return {};
}

Status sys_reserve(int fd, std::uint64_t offset, std::uint64_t length) {
    // An empty reservation returns before the fault point, so it is neither counted nor failed.
    if (length == 0) return {};
    // offset + length cannot wrap in uint64_t: both are at most off_t's maximum when it is
    // checked.
    if (!fits_off_t(offset) || !fits_off_t(length) || !fits_off_t(offset + length)) return fail_errno(EFBIG);
    if (take_fault_fd(FaultPoint::Reserve, fd)) return injected(FaultPoint::Reserve);
    for (;;) {
        // posix_fallocate reports its error as its result, not in errno.
        const int err = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
        if (err == 0) return {};
        if (err != EINTR) return fail_errno(err);
    }
}

Status sys_write_all(int fd, std::string_view bytes) {
    // As in sys_reserve, empty input neither passes the fault point nor calls write.
    if (bytes.empty()) return {};
    if (take_fault_fd(FaultPoint::Write, fd)) return injected(FaultPoint::Write);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return fail_errno(EIO);  // no progress: asking again would spin
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status sys_pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    if (size == 0) return {};
    if (!fits_off_t(offset) || !fits_off_t(offset + size)) return fail_errno(EFBIG);
    if (take_fault_fd(FaultPoint::Write, fd)) return injected(FaultPoint::Write);
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return fail_errno(EIO);  // no progress: asking again would spin
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status sys_pwritev_all(int fd, std::span<const iovec> buffers, std::uint64_t offset) {
    std::size_t size = 0;
    for (const iovec& b : buffers) size += b.iov_len;
    if (size == 0) return {};
    if (!fits_off_t(offset) || !fits_off_t(offset + size)) return fail_errno(EFBIG);
    if (take_fault_fd(FaultPoint::Write, fd)) return injected(FaultPoint::Write);
    // The kernel takes at most IOV_MAX buffers a call and may write less than
    // asked: go on from where each call stopped.
    std::vector<iovec> rest(buffers.begin(), buffers.end());
    std::size_t first = 0;
    while (first < rest.size()) {
        // Example: 2500 buffers with IOV_MAX 1024 go out in calls of 1024, 1024 and 452, if each
        // call writes all it is given.
        const int count = static_cast<int>(std::min<std::size_t>(rest.size() - first, IOV_MAX));
        const ssize_t n = ::pwritev(fd, rest.data() + first, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) return fail_errno(EIO);  // no progress: asking again would spin
        offset += static_cast<std::uint64_t>(n);
        // Skips the buffers written whole; e.g. lengths 10, 20, 30 and n = 25 skip the first (left
        // becomes 15), and the second is then advanced to its last 5 bytes.
        auto left = static_cast<std::size_t>(n);
        while (first < rest.size() && left >= rest[first].iov_len) left -= rest[first++].iov_len;
        // rest is a copy of the caller's iovecs, so advancing a partly written buffer leaves
        // theirs unchanged.
        if (left > 0) {
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
            rest[first].iov_len -= left;
        }
    }
    return {};
}

Status sys_rename(const std::string& from, const std::string& to) {
    // The pass names the destination path, the one the file is renamed into place at.
    if (take_fault(FaultPoint::Rename, to)) return injected(FaultPoint::Rename);
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
    return {};
}

// Returns 0 or the error number instead of a Status, and an injected failure gives fault_errno's
// number the same way.
int sys_mkdir(const std::string& path, mode_t mode) {
    if (take_fault(FaultPoint::Mkdir, path)) return fault_errno(FaultPoint::Mkdir);
    return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace tessello
