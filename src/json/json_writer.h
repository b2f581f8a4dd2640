#pragma once
// The compact JSON writer: no white space, object keys in byte order (as
// JsonObject keeps them), and one fixed text for every value, so that equal
// values always give equal text.
//
// - Strings: '"' and '\' are escaped with a backslash, the bytes 0x08, 0x09,
//   0x0A, 0x0C and 0x0D as \b \t \n \f \r, every other byte below 0x20 as
//   \u00xx (lower-case hex); every other byte, '/' and 0x7F and non-ASCII
//   included, is written as it is.
// - Integers in plain decimal.
// - Floats (f32 vector components and f64 numbers) as the shortest digits
//   that read back to the same value, laid out in plain notation when the
//   decimal exponent E of the first digit lies in [-6, 12] for f32 and
//   [-5, 15] for f64 ("0.000123", "1234.5", "100.0"), otherwise as "1.5e-7" /
//   "1e+13"; zeros as "0.0" / "-0.0"; NaN and infinities as null.
//
// Writing cannot fail. The writers append to `out`; write_json (through
// JsonWriter::value) recurses once per level of nesting, as deep as the value
// (the reader's values nest at most 127 deep).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/json_value.h"

namespace tessello {

void write_json(const JsonValue& value, std::string& out);
// The compact text of value.
std::string to_json_text(const JsonValue& value);

// A value's compact text, as write_json writes it. A JsonValue stands for its
// text wherever a JsonText is wanted; text made elsewhere must be exactly what
// write_json would write for the value it reads as.
struct JsonText {
    JsonText(const JsonValue& value) : text(to_json_text(value)) {}  // NOLINT: implicit by design
    explicit JsonText(std::string compact) : text(std::move(compact)) {}
    std::string text;
};

// The texts of single strings and numbers, as a value of their kind is written.
void write_json_string(std::string_view s, std::string& out);
void write_json_u64(std::uint64_t n, std::string& out);
void write_json_i64(std::int64_t n, std::string& out);
void write_json_f32(float x, std::string& out);
void write_json_f64(double x, std::string& out);

// One value's compact text written piece by piece, for values not held as a
// JsonValue: a record whose keys follow a fixed order, an object of another
// language. It puts the ',' between items and members and the ':' after a
// key; write_json writes through it. Members come out in the order they are
// given, so the text is the one write_json writes for the value the pieces
// make when an object's keys are given in byte order without repeats (as
// JsonObject keeps them). The caller closes what it opens; nothing is
// checked. Writes append to the string given at construction.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void null() { scalar("null"); }
    void boolean(bool b) { scalar(b ? "true" : "false"); }
    void unsigned_int(std::uint64_t n) {
        separate();
        write_json_u64(n, out_);
    }
    void signed_int(std::int64_t n) {
        separate();
        write_json_i64(n, out_);
    }
    void float32(float x) {
        separate();
        write_json_f32(x, out_);
    }
    void float64(double x) {
        separate();
        write_json_f64(x, out_);
    }
    void string(std::string_view s) {
        separate();
        write_json_string(s, out_);
    }
    // A whole value, as write_json writes it.
    void value(const JsonValue& v);

    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void begin_object() { open('{'); }
    // The key of the next member; its value follows.
    void key(std::string_view name) {
        separate();
        write_json_string(name, out_);
        out_ += ':';
        after_value_ = false;
    }
    void end_object() { close('}'); }

private:
    // Before a value or a key: a comma when a value came before it at its level.
    void separate() {
        if (after_value_) out_ += ',';
        after_value_ = true;
    }
    void scalar(std::string_view text) {
        separate();
        out_ += text;
    }
    void open(char bracket) {
        separate();
        out_ += bracket;
        after_value_ = false;
    }
    void close(char bracket) {
        out_ += bracket;
        after_value_ = true;
    }

    std::string& out_;
    bool after_value_ = false;
};

}  // namespace tessello
