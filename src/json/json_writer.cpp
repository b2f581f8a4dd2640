/*
 * Turns values into compact JSON text. Strings are escaped byte by byte and integers written
 * through std::to_chars. Floats take the shortest round-trip digits in scientific form, which
 * lay_out_float then lays out as plain or exponent notation. JsonWriter::value walks a JsonValue
 * recursively, calling the same typed writer calls and begin/end pairs a caller would use, so
 * write_json and to_json_text give the text that building the value piece by piece gives.
 */
#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace tessello {

namespace {

// Lays out a finite non-zero float from its shortest round-trip digits, which
// std::to_chars gives in scientific form ("-1.2345e+03"). Plain notation is
// used for decimal exponents in [min_plain, max_plain].
void lay_out_float(std::string_view scientific, int min_plain, int max_plain, std::string& out) {
    std::size_t i = 0;
    if (scientific[0] == '-') {
        out += '-';
        i = 1;
    }
    const std::size_t e = scientific.find('e');
    char digits[32];
    int n = 0;
    for (; i < e; ++i)
        if (scientific[i] != '.') digits[n++] = scientific[i];
    while (n > 1 && digits[n - 1] == '0') --n;  // shortest digits carry no trailing zero

    int exponent = 0;
    const char* exp_first = scientific.data() + e + 1;
    // std::from_chars refuses a leading '+', so it is stepped over; a '-' is read as part of the
    // exponent.
    if (*exp_first == '+') ++exp_first;
    std::from_chars(exp_first, scientific.data() + scientific.size(), exponent);

    std::string_view d(digits, static_cast<std::size_t>(n));
    // Outside the plain range: digits 15 with exponent -7 for an f32 (range from -6) give 1.5e-7.
    if (exponent < min_plain || exponent > max_plain) {
        out += d[0];
        if (n > 1) {
            out += '.';
            out.append(d.substr(1));
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        out += std::to_string(exponent < 0 ? -exponent : exponent);
    } else if (exponent < 0) {
        // Digits 123 with exponent -4 give "0.", three zeros, then 123: 0.000123.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(d);
    } else if (exponent <= n - 2) {
        out.append(d.substr(0, static_cast<std::size_t>(exponent) + 1));
        out += '.';
        out.append(d.substr(static_cast<std::size_t>(exponent) + 1));
    } else {
        // The point falls at or past the last digit: digit 1 with exponent 2 pads 2 - 1 + 1 = 2
        // zeros and gives 100.0.
        out.append(d);
        out.append(static_cast<std::size_t>(exponent - n + 1), '0');
        out += ".0";
    }
}

template <class Float>
void write_float(Float x, int min_plain, int max_plain, std::string& out) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // Zero is written here, keeping its sign, so lay_out_float only ever sees non-zero digits.
    if (x == 0) {
        out += std::signbit(x) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Scientific format without a precision gives the shortest digits that read back to the same
    // value.
    auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    lay_out_float(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)), min_plain, max_plain, out);
}

}  // namespace

void write_json_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes 0x20 and above other than '"' and '\' pass through untouched, 0x7F and UTF-8 bytes
        // included.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The bytes since the last escape are copied in one append before each escape instead of
        // one at a time.
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

void write_json_u64(std::uint64_t n, std::string& out) {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, result.ptr);
}

void write_json_i64(std::int64_t n, std::string& out) {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, result.ptr);
}

void write_json_f32(float x, std::string& out) { write_float(x, -6, 12, out); }

void write_json_f64(double x, std::string& out) { write_float(x, -5, 15, out); }

void JsonWriter::value(const JsonValue& v) {
    switch (v.kind()) {
        case JsonValue::Kind::Null: null(); return;
        case JsonValue::Kind::Bool: boolean(v.as_bool()); return;
        case JsonValue::Kind::Unsigned: unsigned_int(v.as_unsigned()); return;
        case JsonValue::Kind::Signed: signed_int(v.as_signed()); return;
        case JsonValue::Kind::Float: float64(v.as_float()); return;
        case JsonValue::Kind::String: string(v.as_string()); return;
        case JsonValue::Kind::Array:
            begin_array();
            for (const JsonValue& item : v.as_array()) value(item);
            end_array();
            return;
        case JsonValue::Kind::Object:
            begin_object();
            for (const auto& [name, member] : v.as_object()) {
                key(name);
                value(member);
            }
            end_object();
            return;
    }
}

void write_json(const JsonValue& value, std::string& out) { JsonWriter(out).value(value); }

std::string to_json_text(const JsonValue& value) {
    std::string out;
    out.reserve(128);
    write_json(value, out);
    return out;
}

}  // namespace tessello
