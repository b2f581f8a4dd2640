/*
 * Implements the buffered writer and the line reader. Writes gather in a string that is sent to
 * the file's descriptor only when the next piece would overflow 8192 bytes, and finish() flushes
 * and then commits the FileReplacement. The reader reads 8192-byte chunks into a string and hands
 * back one line per call, dropping the bytes it has already returned before each new read.
 */
#include "base/buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_io.h"
#include "base/utf8.h"

namespace tessello {

namespace {

Status check_path(std::string_view path) {
    // A C path ends at its first NUL, so the open would reach a different, shorter name.
    if (path.find('\0') != std::string_view::npos)
        return fail(StoreError::io_message("file name contained an unexpected NUL byte"));
    return {};
}

}  // namespace

Result<BufferedWriter> BufferedWriter::create(std::string_view path) {
    if (auto st = check_path(path); !st) return fail(st.error());
    auto file = FileReplacement::open(std::string(path));
    if (!file) return fail(file.error());
    BufferedWriter w(std::move(*file));
    w.buffer_.reserve(kFileBufferSize);
    return w;
}

Status BufferedWriter::write_all(std::string_view bytes) { return sys_write_all(file_.fd(), bytes); }

Status BufferedWriter::write(std::string_view bytes) {
    // With 8000 bytes buffered, a 500-byte write flushes the 8000 and then buffers the 500. A
    // 10000-byte write flushes and then goes straight to the file. A write of exactly 8192 bytes
    // into an empty buffer is buffered.
    if (buffer_.size() + bytes.size() > kFileBufferSize) {
        if (auto st = flush(); !st) return st;
        if (bytes.size() >= kFileBufferSize) return write_all(bytes);
    }
    buffer_.append(bytes);
    return {};
}

Status BufferedWriter::flush() {
    // The buffer is emptied before the write, so bytes that fail to write are never sent a second
    // time. clear() makes the moved-from string definitely empty.
    const std::string pending = std::move(buffer_);
    buffer_.clear();
    return write_all(pending);
}

Status BufferedWriter::finish() {
    if (auto st = flush(); !st) return st;
    return file_.commit();
}

void BufferedWriter::abandon() {
    // Only a file written in place keeps its partial contents, so flushing helps only there.
    if (file_.in_place()) (void)flush();
    buffer_.clear();
}

Result<LineReader> LineReader::open(std::string_view path) {
    if (auto st = check_path(path); !st) return fail(st.error());
    UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(errno);
    return LineReader(std::move(fd));
}

Result<std::optional<std::string>> LineReader::next_line() {
    for (;;) {
        const auto feed = buffer_.find('\n', start_);
        // At the end of the file, the leftover bytes with no line feed become the last line.
        if (feed != std::string::npos || (eof_ && start_ < buffer_.size())) {
            const std::size_t end = feed == std::string::npos ? buffer_.size() : feed + 1;
            std::string line = buffer_.substr(start_, end - start_);
            start_ = end;
            // start_ has already moved past the bad line, so the next call continues after it.
            if (utf8_error(line)) return fail(StoreError::io_message("stream did not contain valid UTF-8"));
            return std::optional<std::string>(std::move(line));
        }
        if (eof_) return std::optional<std::string>{};
        // Consumed bytes are dropped before each read, so the buffer holds only unreturned text.
        buffer_.erase(0, start_);
        start_ = 0;
        char chunk[kFileBufferSize];
        const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n < 0) {
            // An interrupted read is simply retried.
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0)
            eof_ = true;
        else
            buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace tessello
