#pragma once
// FileReplacement: the file that new contents for a path are written to,
// chosen so that an earlier file at the path is never left damaged where it
// can be helped, and the new one is durable once committed.
//
// - Nothing at the path, or a regular file of this process's user with no
//   other link: the contents go to a TempFile beside it (base/temp_file.h),
//   which takes the old file's group and permission bits; commit() syncs it,
//   renames it over the path and syncs the directory. Until then, and after
//   any failure, the path holds what it held and the file beside is removed
//   when the FileReplacement is released.
// - Anything else is opened in place and truncated, as a plain create would
//   (mode 0666 before the umask, close-on-exec): a symbolic link (written
//   through; the link stays a link), a file with other links (they all see
//   the new contents) or of another owner (it keeps its owner), a device, a
//   FIFO, and a regular file in a directory that cannot take a new name
//   (no permission, read-only, name too long). commit() then syncs a regular
//   file and leaves other kinds alone.
// - Opening fails with the error a plain create of the path would give
//   (missing directory, no permission, ...).
// Not thread-safe: one owner writes and commits it.
#include <optional>
#include <string>

#include "base/store_error.h"
#include "base/temp_file.h"
#include "base/unique_fd.h"

namespace tessello {

class FileReplacement {
public:
    static Result<FileReplacement> open(const std::string& path);

    int fd() const { return beside_ ? beside_->fd() : in_place_.get(); }
    bool in_place() const { return !beside_; }
    // Makes what was written the path's contents, durably (see above).
    Status commit();

private:
    // The path opened as a plain create opens it: created or truncated.
    static Result<FileReplacement> in_place_of(const std::string& path);
    explicit FileReplacement(TempFile beside) : beside_(std::move(beside)) {}
    explicit FileReplacement(UniqueFd in_place) : in_place_(std::move(in_place)) {}

    std::optional<TempFile> beside_;
    UniqueFd in_place_;
};

}  // namespace tessello
