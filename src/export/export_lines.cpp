/*
 * Parses one line of an export file back into an ExportHeader or an ExportRecord, and words every
 * fault as "invalid type: …, expected …", "invalid value", "invalid length", "missing field" or
 * "duplicate field". Each line type is a fixed table of Fields, and read_struct walks the line's
 * object or array, handing each value to its field's reader. The readers build on typed helpers
 * (read_unsigned, read_string_field, read_floats, read_optional_u64) that peek at the first
 * character and pass a value of the wrong kind to wrong_kind to be described. All of them share
 * one JsonReader per line, so each reader must consume exactly its own value before the next key
 * or item is read.
 */
#include "export/export_lines.h"

#include <array>
#include <cstdio>
#include <functional>
#include <limits>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace tessello {

namespace {

using Fail = std::unexpected<JsonError>;

// How a found value is named in "invalid type" messages.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Other control characters and DEL are written as their hexadecimal code in
                // braces, with no padding.
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string float_text(double x) {
    std::string out;
    write_json_f64(x, out);
    // The shortest form, with no sign before a positive exponent.
    if (auto e = out.find("e+"); e != std::string::npos) out.erase(e + 1, 1);
    return out;
}

std::string describe_number(const JsonValue& v) {
    switch (v.kind()) {
        case JsonValue::Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
        case JsonValue::Kind::Signed: return "integer `" + std::to_string(v.as_signed()) + "`";
        // Any kind other than the two integer kinds is treated as a float here; callers pass only
        // numbers.
        default: return "floating point `" + float_text(v.as_float()) + "`";
    }
}

std::string invalid_type(const std::string& found, std::string_view expected) {
    return "invalid type: " + found + ", expected " + std::string(expected);
}

// A value of the wrong kind where `expected` was wanted: scalars are read
// whole and the fault is placed after them; containers are named at their
// opening bracket without being read.
Fail wrong_kind(JsonReader& in, std::string_view expected) {
    auto next = in.peek();
    // A line that ends where a value should start is reported at the next position, not as a wrong
    // type.
    if (!next) return Fail(in.error_at_next("EOF while parsing a value"));
    if (*next == '[') return Fail(in.error_here(invalid_type("sequence", expected)));
    if (*next == '{') return Fail(in.error_here(invalid_type("map", expected)));
    if (*next == 'n' || *next == 't' || *next == 'f' || *next == '"' || *next == '-' ||
        (*next >= '0' && *next <= '9')) {
        // A scalar is read whole so that its text can be quoted in the message; the fault is then
        // placed after it.
        auto value = in.read_value();
        if (!value) return Fail(std::move(value.error()));
        std::string found;
        if (value->is_null())
            found = "null";
        else if (value->kind() == JsonValue::Kind::Bool)
            found = value->as_bool() ? "boolean `true`" : "boolean `false`";
        else if (value->is_string())
            found = "string " + debug_string(value->as_string());
        else
            found = describe_number(*value);
        return Fail(in.error_here(invalid_type(found, expected)));
    }
    // Any other first character cannot start a JSON value at all.
    return Fail(in.error_at_next("expected value"));
}

bool starts_number(std::optional<unsigned char> c) { return c && (*c == '-' || (*c >= '0' && *c <= '9')); }

JsonResult<std::uint64_t> read_unsigned(JsonReader& in, std::uint64_t max, std::string_view name) {
    if (!starts_number(in.peek())) return wrong_kind(in, name);
    auto n = in.read_number();
    if (!n) return Fail(std::move(n.error()));
    // A float is a wrong type even when it is whole, so 3.0 is refused where a u64 is expected.
    if (n->kind() == JsonValue::Kind::Float)
        return Fail(in.error_here(invalid_type(describe_number(*n), name)));
    // A negative integer or one above max is the right type with a wrong value: for max = 2^32−1,
    // the number 4294967296 gives "invalid value: integer `4294967296`, expected u32".
    if (n->kind() == JsonValue::Kind::Signed || n->as_unsigned() > max)
        return Fail(in.error_here("invalid value: " + describe_number(*n) + ", expected " + std::string(name)));
    return n->as_unsigned();
}

JsonResult<std::uint64_t> read_u64(JsonReader& in) {
    return read_unsigned(in, std::numeric_limits<std::uint64_t>::max(), "u64");
}

JsonResult<std::optional<std::uint64_t>> read_optional_u64(JsonReader& in) {
    // Only a null yields nothing; an integer goes on to read_u64 as usual.
    if (auto next = in.peek(); next && *next == 'n') {
        auto v = in.read_value();
        if (!v) return Fail(std::move(v.error()));
        if (v->is_null()) return std::optional<std::uint64_t>{};
    }
    auto n = read_u64(in);
    if (!n) return Fail(std::move(n.error()));
    return std::optional<std::uint64_t>(*n);
}

JsonResult<std::string> read_string_field(JsonReader& in) {
    // Only a value opening with a quote is read as a string; numbers and other values are not
    // converted.
    if (auto next = in.peek(); !next || *next != '"') return wrong_kind(in, "a string");
    return in.read_string();
}

JsonResult<std::vector<float>> read_floats(JsonReader& in) {
    if (auto next = in.peek(); !next || *next != '[') return wrong_kind(in, "a sequence");
    // Each successful enter_nested is paired with the leave_nested after the closing bracket.
    if (auto r = in.enter_nested(); !r) return Fail(std::move(r.error()));
    in.advance();
    std::vector<float> out;
    bool first = true;
    for (;;) {
        // first is passed along so that next_item can tell the first element, which has no comma
        // before it, from later ones.
        auto more = in.next_item(first);
        if (!more) return Fail(std::move(more.error()));
        if (!*more) break;
        if (auto next = in.peek(); next && *next == 'n') {
            // The export writes a NaN or an infinity as null; it reads back
            // as NaN, and the import counts the record as failed. In JSON
            // only null begins with 'n': anything else is the reader's error.
            auto null = in.read_value();
            if (!null) return Fail(std::move(null.error()));
            out.push_back(std::numeric_limits<float>::quiet_NaN());
            continue;
        }
        if (!starts_number(in.peek())) return wrong_kind(in, "f32");
        auto n = in.read_number();
        if (!n) return Fail(std::move(n.error()));
        // The number is read at double precision and then narrowed, so a value beyond float range
        // becomes an infinity.
        out.push_back(static_cast<float>(n->number_as_f64()));
    }
    if (auto r = in.end_array(); !r) return Fail(std::move(r.error()));
    in.leave_nested();
    return out;
}

// One field of a line type: its name and how to read its value into the result.
template <class T>
struct Field {
    const char* name;
    std::function<JsonResult<void>(JsonReader&, T&)> read;
    // An optional field may be left out of the object form; the array form always needs all N
    // values.
    bool optional;
};

template <class T, std::size_t N>
JsonResult<T> read_struct(std::string_view text, const char* struct_name, const std::array<Field<T>, N>& fields) {
    JsonReader in(text);
    const std::string expected_struct = std::string("struct ") + struct_name;
    T out{};
    auto next = in.peek();
    // Both the object form and the array form are accepted; anything else is reported as a wrong
    // type against "struct <name>".
    if (!next || (*next != '{' && *next != '[')) return wrong_kind(in, expected_struct);
    if (auto r = in.enter_nested(); !r) return Fail(std::move(r.error()));
    in.advance();
    bool first = true;
    if (*next == '[') {
        // In the array form, values are taken in the table's order, so element i goes to
        // fields[i].
        for (std::size_t i = 0; i < N; ++i) {
            auto more = in.next_item(first);
            if (!more) return Fail(std::move(more.error()));
            if (!*more) {
                // Too few values: the fault is placed after the closing bracket.
                if (auto r = in.end_array(); !r) return Fail(std::move(r.error()));
                return Fail(in.error_here("invalid length " + std::to_string(i) + ", expected " + expected_struct +
                                          " with " + std::to_string(N) + " elements"));
            }
            if (auto r = fields[i].read(in, out); !r) return Fail(std::move(r.error()));
        }
        // After N values the array must close, so an extra element is refused by end_array.
        if (auto r = in.end_array(); !r) return Fail(std::move(r.error()));
    } else {
        std::array<bool, N> seen{};
        for (;;) {
            auto key = in.next_key(first);
            if (!key) return Fail(std::move(key.error()));
            if (!*key) break;
            std::size_t i = 0;
            while (i < N && **key != fields[i].name) ++i;
            // A repeated known key is refused before its value is read.
            if (i < N && seen[i]) {
                in.peek();
                return Fail(in.error_here(std::string("duplicate field `") + fields[i].name + "`"));
            }
            if (auto r = in.read_colon(); !r) return Fail(std::move(r.error()));
            if (i == N) {
                // Keys of no field are read and dropped.
                if (auto v = in.read_value(); !v) return Fail(std::move(v.error()));
                continue;
            }
            seen[i] = true;
            if (auto r = fields[i].read(in, out); !r) return Fail(std::move(r.error()));
        }
        if (auto r = in.end_object(); !r) return Fail(std::move(r.error()));
        // Missing fields are checked only after the whole object has been read, in table order, so
        // the first missing required field is the one reported; absent optional fields keep the
        // value-initialized default of out.
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && !fields[i].optional)
                return Fail(in.error_here(std::string("missing field `") + fields[i].name + "`"));
    }
    in.leave_nested();
    // Nothing but what read_end accepts may follow the value on the line.
    if (auto r = in.read_end(); !r) return Fail(std::move(r.error()));
    return out;
}

template <class T, class V>
JsonResult<void> assign(JsonResult<V> value, T& target) {
    // The value is moved into the target only on success; on failure the error is passed on and
    // the target is left unchanged.
    if (!value) return Fail(std::move(value.error()));
    target = std::move(*value);
    return {};
}

}  // namespace

JsonResult<ExportHeader> parse_export_header(std::string_view text) {
    using H = ExportHeader;
    // The table is static, built once on the first call and shared by every call after it.
    static const std::array<Field<H>, 6> fields = {{
        {"version",
         [](JsonReader& in, H& h) {
             // The version is read against the u32 limit, so a larger number fails as an invalid
             // value rather than being truncated by the cast below.
             auto v = read_unsigned(in, std::numeric_limits<std::uint32_t>::max(), "u32");
             if (!v) return JsonResult<void>(Fail(std::move(v.error())));
             h.version = static_cast<std::uint32_t>(*v);
             return JsonResult<void>();
         },
         false},
        {"collection", [](JsonReader& in, H& h) { return assign(read_string_field(in), h.collection); }, false},
        {"dimensions", [](JsonReader& in, H& h) { return assign(read_u64(in), h.dimensions); }, false},
        {"metric", [](JsonReader& in, H& h) { return assign(read_string_field(in), h.metric); }, false},
        {"record_count", [](JsonReader& in, H& h) { return assign(read_u64(in), h.record_count); }, false},
        {"exported_at", [](JsonReader& in, H& h) { return assign(read_u64(in), h.exported_at); }, false},
    }};
    return read_struct(text, "ExportHeader", fields);
}

JsonResult<ExportRecord> parse_export_record(std::string_view text) {
    using R = ExportRecord;
    // metadata takes any JSON value unchecked, while created_at and ttl may be absent or null.
    static const std::array<Field<R>, 5> fields = {{
        {"id", [](JsonReader& in, R& r) { return assign(read_string_field(in), r.id); }, false},
        {"vector", [](JsonReader& in, R& r) { return assign(read_floats(in), r.vector); }, false},
        {"metadata", [](JsonReader& in, R& r) { return assign(in.read_value(), r.metadata); }, false},
        {"created_at", [](JsonReader& in, R& r) { return assign(read_optional_u64(in), r.created_at); }, true},
        {"ttl", [](JsonReader& in, R& r) { return assign(read_optional_u64(in), r.ttl); }, true},
    }};
    return read_struct(text, "ExportRecord", fields);
}

}  // namespace tessello
