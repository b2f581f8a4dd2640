/*
 * Creates a file beside a target under a random hidden name, commits it over the target by sync
 * and rename, and sweeps away leftovers. create opens the target's directory, then draws names
 * until an exclusive open succeeds. commit uses both descriptors. The destructor unlinks the file
 * as long as its name is kept, which commit's rename clears. remove_temp_files matches the prefix
 * and suffix that create builds.
 */
#include "base/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/random_bytes.h"
#include "base/sys_io.h"

namespace tessello {

namespace {

constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kRandomBytes = 8;

// The target's directory ("" for the current one) and its last component.
std::pair<std::string, std::string> split(std::string_view target) {
    // "a/b" gives {"a", "b"}, "/x" gives {"/", "x"}, and "x" gives {"", "x"}.
    const auto slash = target.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(target)};
    std::string dir(target.substr(0, slash));
    if (dir.empty()) dir = "/";
    return {std::move(dir), std::string(target.substr(slash + 1))};
}

std::string prefix_of(std::string_view name) { return "." + std::string(name) + "."; }

// Each of the 8 bytes becomes two lowercase hex digits, high nibble first, so the result has 16
// characters.
Result<std::string> random_hex() {
    std::uint8_t bytes[kRandomBytes];
    if (auto st = fill_random(bytes, sizeof bytes); !st) return fail(st.error());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace

Result<TempFile> TempFile::create(std::string target) {
    const auto [dir, name] = split(target);
    std::string prefix = prefix_of(name);
    // A name near the file system's limit keeps a shorter stem of itself.
    const std::size_t room = NAME_MAX - 2 * kRandomBytes - kSuffix.size();
    // room leaves space for the 16 hex digits and ".tmp". A trimmed prefix is cut to room - 1
    // characters, and its dot is put back.
    if (prefix.size() > room) prefix = prefix.substr(0, room - 1) + ".";
    UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return fail_errno(errno);
    // For the root directory, "/" is not doubled.
    const std::string stem = (dir.empty() ? std::string() : dir == "/" ? dir : dir + "/") + prefix;
    // Attempts 0 through 16 make 17 draws. Any error other than EEXIST ends the loop at once.
    for (int attempt = 0;; ++attempt) {
        auto hex = random_hex();
        if (!hex) return fail(hex.error());
        std::string path = stem + *hex + std::string(kSuffix);
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid()) return TempFile(std::move(target), std::move(path), std::move(dir_fd), std::move(fd));
        // Taken by chance (or by someone who guessed it): draw again.
        if (errno != EEXIST || attempt == 16) return fail_errno(errno);
    }
}

// Emptying the other's name keeps its destructor from unlinking the file that now belongs to this
// object.
TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)),
      name_(std::exchange(other.name_, {})),
      dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)) {}

TempFile::~TempFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
}

Status TempFile::commit() {
    if (auto st = sys_fsync(fd_.get()); !st) return st;
    if (auto st = sys_rename(name_, target_); !st) return st;
    // The name is cleared before the directory sync, so a failed sync leaves the renamed target in
    // place.
    name_.clear();
    // The new entry lives in the directory: only its sync makes it durable.
    return sys_fsync_dir_fd(dir_.get());
}

void remove_temp_files(std::string_view target) {
    const auto [dir, name] = split(target);
    const std::string prefix = prefix_of(name);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view entry_name = entry->d_name;
        // The length test requires at least one character between prefix and suffix.
        if (entry_name.size() > prefix.size() + kSuffix.size() && entry_name.starts_with(prefix) &&
            entry_name.ends_with(kSuffix))
            (void)::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace tessello
