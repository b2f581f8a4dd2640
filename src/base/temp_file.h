#pragma once
// TempFile: a new file built beside the path it is meant for and put in its
// place whole, so that a crash or a failure leaves either the old file at
// the path or the whole new one, never a part.
//
// - The file is created exclusively (O_EXCL, mode 0666 before the umask,
//   close-on-exec) in the target's directory under ".<name>.<random>.tmp",
//   the random part drawn from getrandom: nobody can plant a link under that
//   name beforehand to redirect the writes.
// - The directory is opened (for reading) first and kept open; a directory
//   that cannot be opened so fails the creation, since its entries could
//   not be synced.
// - commit() syncs the file, renames it over the target and syncs the
//   directory: when it returns, the target is the new file and survives a
//   power loss. A TempFile released before a successful rename removes its
//   file; after the rename nothing is removed.
// - A crash between creating and renaming leaves the file behind;
//   remove_temp_files takes such leftovers away in a directory the system
//   owns.
// Not thread-safe: one owner writes and commits it.
#include <string>
#include <string_view>

#include "base/store_error.h"
#include "base/unique_fd.h"

namespace tessello {

class TempFile {
public:
    static Result<TempFile> create(std::string target);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    // fsync of the file, rename over the target, fsync of the directory.
    // A failure of the first two keeps the file for the owner to drop; once
    // renamed it belongs to the target (a failed directory sync included).
    Status commit();
    // The open descriptor, for an owner that keeps using the file after commit.
    UniqueFd take_fd() { return std::move(fd_); }

private:
    TempFile(std::string target, std::string name, UniqueFd dir, UniqueFd fd)
        : target_(std::move(target)), name_(std::move(name)), dir_(std::move(dir)), fd_(std::move(fd)) {}
    std::string target_;
    std::string name_;  // empty once renamed (or moved from)
    UniqueFd dir_;
    UniqueFd fd_;
};

// Removes what interrupted TempFiles for target left in its directory (names
// ".<name>." ... ".tmp"). Only for a directory that this system owns and
// holds the lock of; best effort: what cannot be removed stays.
void remove_temp_files(std::string_view target);

}  // namespace tessello
