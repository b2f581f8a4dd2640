/*
 * Reads an export file line by line. The first line must parse as a header whose version is at
 * most 1 and whose dimension equals the collection's. Each later non-blank line, trimmed of
 * Unicode white space, is parsed as a record and handed to a RecordReplacer. The replacer is
 * finished on every exit once it exists, whether a read error, a parse error or the end of the
 * file stops the loop. Only the end of the file goes on to flush the pending buffer and return the
 * replacer's stored and failed counts with the elapsed time.
 */
#include "export/import.h"

#include "base/buffered_file.h"
#include "base/clock.h"
#include "collection/flush.h"
#include "collection/replace_records.h"
#include "export/export_lines.h"

namespace tessello {

namespace {

// ASCII tab through carriage return and space, plus the listed non-ASCII code points; anything
// else, a zero-width character included, stays in the line.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The code point starting at s[i] of valid UTF-8, and its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    // The lead byte alone gives the length (0xF0 and up is 4 bytes, 0xE0 and up 3, other non-ASCII
    // 2), with no check, so s must hold a whole valid character from i.
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    std::uint32_t cp = b & (0xFF >> (len + 1));
    // Each continuation byte adds six bits: E2 80 A8 gives 0x2, then 0x80, then (0x80 << 6) | 0x28
    // = 0x2028, which is white space.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(decode_at(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

Result<ImportStats> import_collection(Collection& core, std::string_view path) {
    const std::uint64_t start = monotonic_ms();
    auto reader = LineReader::open(path);
    if (!reader) return fail(reader.error());
    auto first = reader->next_line();
    if (!first) return fail(first.error());
    // At end of file the header parser gets empty text, so an empty file is reported as a bad
    // header.
    auto header = parse_export_header(first->value_or(""));
    if (!header) return fail(StoreError::Deserialization, "Invalid export header: " + header.error().message());
    if (header->version > 1)
        return fail(StoreError::InvalidFormat, "Export version " + std::to_string(header->version) +
                                                   " is newer than supported version 1");
    if (header->dimensions != core.config.dimensions)
        return fail(StoreError::invalid_dimensions(core.config.dimensions, header->dimensions));

    // Each record replaces what the collection holds under its identifier,
    // a batch of lines per commit; the lines read before an error stay stored.
    RecordReplacer replacer(core);
    std::uint64_t line_number = 1;
    for (;;) {
        auto line = reader->next_line();
        if (!line) {
            replacer.finish();
            return fail(line.error());
        }
        // A read that succeeds with no line is the end of the file.
        if (!*line) break;
        ++line_number;
        const std::string_view text = trim_unicode_space(**line);
        if (text.empty()) continue;
        auto record = parse_export_record(text);
        if (!record) {
            replacer.finish();
            return fail(StoreError::Deserialization, "Invalid record at line " + std::to_string(line_number) + ": " +
                                                         record.error().message());
        }
        // The record takes the time it is stored as its creation time.
        replacer.add(Replacement{std::move(record->id), std::move(record->vector), std::move(record->metadata),
                                 record->ttl});
    }
    replacer.finish();
    // A flush failure is returned although every record is already handed to the replacer.
    if (auto st = flush_pending(core); !st) return fail(st.error());
    ImportStats stats;
    stats.imported = replacer.stored();
    stats.failed = replacer.failed();
    stats.duration_ms = elapsed_ms(start);
    return stats;
}

}  // namespace tessello
