#pragma once
// BufferedFile: a file written through an 8192-byte buffer, and one read a
// line at a time through a buffer of the same size. Both are opened
// close-on-exec; a path holding a NUL byte is refused as the file system
// would only see a part of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_replacement.h"
#include "base/store_error.h"
#include "base/unique_fd.h"

namespace tessello {

inline constexpr std::size_t kFileBufferSize = 8192;

// Writes the whole new contents of a path: beside an earlier file and
// renamed over it by finish(), or in place where that cannot be done
// (base/file_replacement.h). Released without finish(), it leaves the path
// as it was, except where it writes in place.
class BufferedWriter {
public:
    // Opens the file the contents go to (mode 0666 before the umask).
    static Result<BufferedWriter> create(std::string_view path);
    Status write(std::string_view bytes);
    // Writes out what is buffered, then makes the file the path's, durably.
    Status finish();
    // For a writer that failed and will not finish: in place, what is
    // buffered is written out (its error ignored), so the file keeps what
    // was written before the failure; beside, nothing more is written and
    // the file goes with the writer.
    void abandon();

private:
    explicit BufferedWriter(FileReplacement file) : file_(std::move(file)) {}
    // Writes out what is buffered.
    Status flush();
    Status write_all(std::string_view bytes);
    FileReplacement file_;
    std::string buffer_;
};

class LineReader {
public:
    static Result<LineReader> open(std::string_view path);
    // The next line with its line feed (the last one may have none), or
    // nothing at the end of the file. A line that is not UTF-8 is an error.
    Result<std::optional<std::string>> next_line();

private:
    explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
};

}  // namespace tessello
