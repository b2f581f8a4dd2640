#include "base/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_io.h"

namespace tessello {

namespace {

// Failures of a new name in the directory that writing in place avoids.
bool directory_refuses_names(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG;
}

// Gives the new file the old one's group and permission bits; false when the
// group cannot be given (the user is not in it).
bool take_over_attributes(int fd, const struct stat& old) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return false;
    if (now.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) return false;
    // After the group: changing it may clear set-id bits.
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

Result<FileReplacement> FileReplacement::in_place_of(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail_errno(errno);
    return FileReplacement(std::move(fd));
}

Result<FileReplacement> FileReplacement::open(const std::string& path) {
    // A path without a last name is no file to put anything beside.
    if (path.empty() || path.back() == '/') return in_place_of(path);
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0) {
        // Whatever the create would say about it, it says.
        if (errno != ENOENT) return in_place_of(path);
        // Nothing there yet. A failure beside it (a missing directory) is
        // reported as the create in place reports it.
        if (auto temp = TempFile::create(path)) return FileReplacement(std::move(*temp));
        return in_place_of(path);
    }
    const bool ours = S_ISREG(link.st_mode) && link.st_nlink == 1 && link.st_uid == ::geteuid();
    if (!ours) return in_place_of(path);
    // The old file must be one this process may write, as it had to be when
    // it was truncated in place: a read-only export stays refused. Without
    // following links and without blocking, in case it was swapped meanwhile.
    UniqueFd old(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!old.valid() || ::fstat(old.get(), &opened) != 0 || opened.st_dev != link.st_dev ||
        opened.st_ino != link.st_ino) {
        old.reset();
        return in_place_of(path);
    }
    auto temp = TempFile::create(path);
    if (temp && take_over_attributes(temp->fd(), opened)) return FileReplacement(std::move(*temp));
    if (!temp && !directory_refuses_names(temp.error().os_error())) return fail(temp.error());
    // The directory takes no new name, or the new file could not look like
    // the old one: the old file is written in place.
    if (::ftruncate(old.get(), 0) != 0) return fail_errno(errno);
    const int flags = ::fcntl(old.get(), F_GETFL);
    if (flags < 0 || ::fcntl(old.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(errno);
    return FileReplacement(std::move(old));
}

Status FileReplacement::commit() {
    if (beside_) return beside_->commit();
    struct stat st;
    if (::fstat(in_place_.get(), &st) != 0) return fail_errno(errno);
    if (!S_ISREG(st.st_mode)) return {};
    return sys_fsync(in_place_.get());
}

}  // namespace tessello
