/*
 * Builds StoreError values through named constructors and renders each kind's single message.
 * io_errno turns an operating-system error number into text and keeps the number, so callers can
 * still test os_error. The three numeric kinds keep two counts instead of text. fmt_store_error
 * formats those kinds from their counts, and every other kind as a fixed prefix followed by its
 * payload; message() is that formatting into a new string.
 */
#include "base/store_error.h"

#include <cstring>

namespace tessello {

// The text holds both the description and the number, e.g. description D and err 5 give "D (os
// error 5)"; os_error_ is set after construction because no constructor takes it.
StoreError StoreError::io_errno(int err) {
    std::string text = os_error_description(err);
    text += " (os error ";
    text += std::to_string(err);
    text += ')';
    StoreError error(Io, std::move(text));
    error.os_error_ = err;
    return error;
}

// os_error stays 0 here, so a caller that tests the error number (FileReplacement::open does)
// finds none.
StoreError StoreError::io_message(std::string message) {
    return StoreError(Io, std::move(message));
}

StoreError StoreError::dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    return StoreError(DimensionMismatch, expected, got);
}

StoreError StoreError::dimensions_too_large(std::uint64_t maximum, std::uint64_t got) {
    return StoreError(DimensionsTooLarge, maximum, got);
}

StoreError StoreError::invalid_dimensions(std::uint64_t expected, std::uint64_t got) {
    return StoreError(InvalidDimensions, expected, got);
}

StoreError StoreError::text(Kind kind, std::string text) {
    return StoreError(kind, std::move(text));
}

std::string StoreError::message() const {
    std::string out;
    fmt_store_error(*this, out);
    return out;
}

namespace {

void two_numbers(std::string& sink, const char* head, const char* mid, std::uint64_t a,
                 std::uint64_t b) {
    sink += head;
    sink += std::to_string(a);
    sink += mid;
    sink += std::to_string(b);
}

// The default gives an empty prefix; it covers the three numeric kinds, which fmt_store_error
// handles before calling this.
const char* text_prefix(StoreError::Kind kind) {
    switch (kind) {
        case StoreError::Io: return "I/O error: ";
        case StoreError::Database: return "Database error: ";
        case StoreError::InvalidInput: return "Invalid input: ";
        case StoreError::InvalidFormat: return "Invalid format: ";
        case StoreError::Deserialization: return "Deserialization error: ";
        case StoreError::RecordNotFound: return "Record not found: ";
        case StoreError::CollectionNotFound: return "Collection not found: ";
        case StoreError::CollectionExists: return "Collection already exists: ";
        case StoreError::Corruption: return "Data corruption: ";
        case StoreError::Serialization: return "Serialization error: ";
        case StoreError::Transaction: return "Transaction error: ";
        case StoreError::Lock: return "Lock error: ";
        default: return "";
    }
}

}  // namespace

// Appends rather than assigns, so a caller can build a longer text around it; e.g.
// dimension_mismatch(128, 64) appends "Dimension mismatch: expected 128, got 64".
void fmt_store_error(const StoreError& e, std::string& sink) {
    switch (e.kind()) {
        case StoreError::DimensionMismatch:
            two_numbers(sink, "Dimension mismatch: expected ", ", got ", e.allowed_dimensions(), e.given_dimensions());
            return;
        case StoreError::DimensionsTooLarge:
            two_numbers(sink, "Dimensions too large: maximum is ", ", got ", e.allowed_dimensions(),
                        e.given_dimensions());
            return;
        case StoreError::InvalidDimensions:
            two_numbers(sink, "Invalid dimensions: expected ", ", got ", e.allowed_dimensions(), e.given_dimensions());
            return;
        default:
            sink += text_prefix(e.kind());
            sink += e.payload();
            return;
    }
}

// The returned pointer may point into buf, so the text is copied into a string before buf goes out
// of scope.
std::string os_error_description(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text);
}

}  // namespace tessello
