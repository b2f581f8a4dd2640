// Writes the seed corpus of every fuzz target: small valid inputs made by the
// system's own encoders and writers, and edge cases next to them (fields at
// their limits, bytes after the last field, a value cut short, a bad tag or
// variant, an absurd length). Each target's seeds go to <root>/<target>/ as
// files named "seed-*"; files of other names (regression inputs) are left
// alone. Run through tests/fuzz/make-corpus; the output is committed.
//
// Usage: fuzz_seeds <corpus root>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "search/hnsw/insert.h"
#include "search/hnsw/persist.h"
#include "storage/freelist.h"
#include "storage/kv_store.h"
#include "storage/record.h"
#include "storage/records_table.h"
#include "storage/registry.h"
#include "storage/vectors.h"

using namespace tessello;
using tessello::fuzz::fuzz_check;

namespace {

using ByteVec = std::vector<std::uint8_t>;
// The largest u64, used for fields at their limits and for absurd lengths and counts.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Corpus root from the command line. main sets it before any seeding function runs, and seed()
// builds every path from it.
std::filesystem::path g_root;

// Creates the target's directory when it is missing, so targets can be seeded in any order, and
// writes the bytes under a seed- prefixed name.
void seed(const char* target, const std::string& name, const ByteVec& bytes) {
    const std::filesystem::path dir = g_root / target;
    std::filesystem::create_directories(dir);
    fuzz::write_file(dir / ("seed-" + name), bytes);
}

// The text's bytes exactly, with no terminating zero.
void seed_text(const char* target, const std::string& name, std::string_view text) {
    seed(target, name, ByteVec(text.begin(), text.end()));
}

// Takes its first argument by value and appends the second, for example to give a valid encoding
// with bytes after its end.
ByteVec cat(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Drops the last drop bytes; drop must not exceed the size.
ByteVec cut(ByteVec a, std::size_t drop) {
    a.resize(a.size() - drop);
    return a;
}

// Eight bytes of v, written as ByteWriter writes a u64, to forge a length or count prefix by hand.
ByteVec u64_bytes(std::uint64_t v) {
    ByteVec out;
    ByteWriter(out).u64(v);
    return out;
}

// ---- stored values ----------------------------------------------------------

void records() {
    const Record plain{"doc-1", 0, R"({"a":1})", 1700000000, std::nullopt, RecordState::Active};
    // An id with a two-byte UTF-8 character, an optional field set to 99 and the Pending state.
    const Record full{"id-\xC3\xBC", 3, R"({"n":-2.5,"tags":["x","y"]})", 17, 99, RecordState::Pending};
    const Record empty{"", 0, "", 0, std::nullopt, RecordState::Tombstone};
    // A 40-byte id and every number at kMax64.
    const Record limits{std::string(40, 'k'), kMax64, "null", kMax64, kMax64, RecordState::Active};
    seed("record", "active", encode_record(plain));
    seed("record", "pending-expiry", encode_record(full));
    seed("record", "tombstone-empty", encode_record(empty));
    seed("record", "limits", encode_record(limits));
    seed("record", "trailing-bytes", cat(encode_record(plain), {0xAA, 0xBB, 0xCC}));
    // Two bytes short of the whole encoding, so decoding runs out inside its last fields.
    seed("record", "cut-in-state", cut(encode_record(full), 2));
    ByteVec bad_state = encode_record(plain);
    // The byte four from the end of plain's encoding, which the seed's name takes as the state,
    // set to 3.
    bad_state[bad_state.size() - 4] = 3;
    seed("record", "state-3", bad_state);
    ByteVec bad_tag = encode_record(plain);
    // The byte five from the end, which the seed's name takes as a tag, set to 2.
    bad_tag[bad_tag.size() - 5] = 2;
    seed("record", "tag-2", bad_tag);
    ByteVec bad_utf8 = encode_record(Record{"ab", 1, "{}", 2, std::nullopt, RecordState::Active});
    // With the id's length as an 8-byte prefix, as the huge-id-length seed writes it, byte 9 is
    // the id's second byte, so the id ends in a lone lead byte.
    bad_utf8[9] = 0xC3;  // a lead byte with no continuation
    seed("record", "id-not-utf8", bad_utf8);
    // The declared length exceeds the three bytes that follow by almost 2^64, and adding it to a
    // read position would wrap around.
    seed("record", "huge-id-length", cat(u64_bytes(kMax64 - 3), {'a', 'b', 'c'}));
}

void collection_configs() {
    const CollectionConfig flat{"docs", 384, Metric::Cosine, 1700000000, std::nullopt};
    // The multiplier 1/ln 16 is about 0.36.
    const CollectionConfig graph{"vecs", 8, Metric::L2, 5, HnswConfig{16, 32, 16, 200, 50, 1.0 / std::log(16.0), 0}};
    // An empty name, kMax64 in several fields, zeros, and a NaN multiplier.
    const CollectionConfig odd{"", kMax64, Metric::Dot, kMax64,
                               HnswConfig{0, kMax64, 1, 0, kMax64, std::numeric_limits<double>::quiet_NaN(), 7}};
    seed("collection_config", "flat", encode_collection_config(flat));
    seed("collection_config", "hnsw", encode_collection_config(graph));
    seed("collection_config", "limits-nan-multiplier", encode_collection_config(odd));
    seed("collection_config", "trailing-bytes", cat(encode_collection_config(graph), {1, 2, 3, 4}));
    // Nine bytes off the end, inside the HNSW part.
    seed("collection_config", "cut-in-hnsw", cut(encode_collection_config(graph), 9));
    ByteVec bad_metric = encode_collection_config(flat);
    // Index 20 comes after the 8-byte length prefix, the 4 bytes of "docs" and the 8-byte field
    // holding 384, where the metric lies.
    bad_metric[8 + 4 + 8] = 3;
    seed("collection_config", "metric-3", bad_metric);
    ByteVec bad_tag = encode_collection_config(flat);
    // flat has no HnswConfig, so its last byte is the tag of that absent optional; it is set to 2
    // here.
    bad_tag.back() = 2;
    seed("collection_config", "tag-2", bad_tag);
}

void freelists() {
    // A value with no bytes at all, unlike no-entries, which is the encoding of an empty list.
    seed("freelist", "empty-value", {});
    seed("freelist", "no-entries", encode_freelist({}));
    seed("freelist", "three", encode_freelist({1, 2, 3}));
    // A repeated entry, the largest u64 and zero, out of order.
    seed("freelist", "repeats-and-max", encode_freelist({5, 5, kMax64, 0}));
    seed("freelist", "trailing-bytes", cat(encode_freelist({9}), {0xFF, 0xFF}));
    // Three bytes short, so the second entry is cut.
    seed("freelist", "cut-entry", cut(encode_freelist({1, 2}), 3));
    // A count of kMax64 followed by only one 8-byte entry.
    seed("freelist", "huge-count", cat(u64_bytes(kMax64), u64_bytes(4)));
}

// ---- the vector file --------------------------------------------------------

ByteVec read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 64-byte header with the given fields and the checksum its version uses.
ByteVec header(std::uint32_t magic, std::uint16_t version, std::uint32_t dims, std::uint64_t slots) {
    // Zero-filled to kVectorsHeaderSize, so every byte after the checksum stays zero.
    ByteVec h(kVectorsHeaderSize, 0);
    // Writes the n low bytes of v, least significant first.
    auto put = [&](std::size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // Layout: magic at 0, version at 4, dimensions at 6, slot count at 10, and at 18 the checksum
    // over bytes 0 to 17.
    put(0, magic, 4);
    put(4, version, 2);
    put(6, dims, 4);
    put(10, slots, 8);
    // Passing the version gives each seed the checksum that header_checksum yields for its own
    // version.
    put(18, header_checksum(std::span<const std::uint8_t, 18>(h.data(), 18), version), 4);
    return h;
}

void vector_files() {
    const std::filesystem::path path = fuzz::scratch_dir() / "seed-vectors.bin";
    // A real file of 3 dimensions with three written slots, the second one marked deleted, synced
    // before its bytes are read.
    auto store = create_vector_store(path, 3);
    fuzz_check(store.has_value(), "create a vector file");
    for (int i = 0; i < 3; ++i) {
        auto slot = store->append_slot();
        fuzz_check(slot.has_value(), "append a slot");
        const float v[3] = {1.0f * i, -0.5f, 2.25f};
        fuzz_check(store->write_slot(*slot, v).has_value(), "write a slot");
    }
    fuzz_check(store->mark_deleted(1).has_value(), "mark a slot deleted");
    fuzz_check(store->sync_vectors().has_value(), "sync the vector file");
    const ByteVec file = read_file(path);
    // The header plus three slots of 3 floats at 12 bytes each, 36 bytes.
    const std::size_t used = kVectorsHeaderSize + 3 * 12;
    // The slots in use and no spare room, so the seed stays small.
    seed("vectors_header", "three-slots", ByteVec(file.begin(), file.begin() + used));
    seed("vectors_header", "header-only", header(kVectorsMagic, 2, 3, 0));
    // One slot of 2 dimensions is 8 bytes, so 8 bytes follow the header.
    seed("vectors_header", "version-1", cat(header(kVectorsMagic, 1, 2, 1), ByteVec(8, 0x3F)));
    // The header claims 3 slots of 4 dimensions, 48 bytes, but only 16 follow.
    seed("vectors_header", "truncated", cat(header(kVectorsMagic, 2, 4, 3), ByteVec(16, 0)));
    seed("vectors_header", "wrong-magic", header(0x12345678, 2, 3, 0));
    seed("vectors_header", "version-3", header(kVectorsMagic, 3, 3, 0));
    seed("vectors_header", "zero-dimensions", header(kVectorsMagic, 2, 0, 0));
    seed("vectors_header", "too-many-dimensions", header(kVectorsMagic, 2, 65537, 0));
    // kMax64 / 2 slots of one 4-byte float come to about 2^65 bytes, more than a u64 can hold.
    seed("vectors_header", "huge-slot-count", cat(header(kVectorsMagic, 2, 1, kMax64 / 2), ByteVec(4, 0)));
    ByteVec bad_sum = header(kVectorsMagic, 2, 3, 0);
    // Flips the lowest bit of the checksum's first byte, leaving every field valid.
    bad_sum[18] ^= 0x01;
    seed("vectors_header", "bad-checksum", bad_sum);
    // The real file's first 20 bytes, shorter than a header.
    seed("vectors_header", "short", ByteVec(file.begin(), file.begin() + 20));
}

// ---- the index file ---------------------------------------------------------

// The image of a graph built by the system's own insert over n vectors of
// dims dimensions; a level multiplier well above the usual gives it layers.
ByteVec graph_image(std::uint64_t n, std::uint64_t dims, const HnswConfig& config, Metric metric) {
    // One scratch file per n. Every call below passes a different n, so no two calls share a file.
    const std::filesystem::path path = fuzz::scratch_dir() / ("seed-graph-" + std::to_string(n) + ".bin");
    auto store = create_vector_store(path, dims);
    fuzz_check(store.has_value(), "create a vector file");
    std::vector<LiveEntry> entries;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto slot = store->append_slot();
        fuzz_check(slot.has_value(), "append a slot");
        std::vector<float> v(dims);
        for (std::uint64_t d = 0; d < dims; ++d) v[d] = std::sin(static_cast<float>(i * dims + d));
        fuzz_check(store->write_slot(*slot, v).has_value(), "write a slot");
        entries.push_back(LiveEntry{*slot, "id-" + std::to_string(i)});
    }
    HnswIndex index(empty_graph(config), metric);
    // The vectors go through the system's own insert; the graph is then flattened and encoded
    // without the checksum the file adds.
    insert_nodes(index, entries, *store);
    return encode_hnsw_body(flatten_graph(index.graph));
}

ByteVec with_crc(ByteVec body) {
    // zlib's CRC-32 of the whole body from the initial value 0, appended least significant byte
    // first.
    const auto crc = static_cast<std::uint32_t>(crc32_z(0L, body.data(), body.size()));
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return body;
}

void index_files() {
    // The target appends the checksum itself: its inputs are images.
    const HnswConfig usual{16, 32, 16, 200, 50, 1.0 / std::log(16.0), 0};
    // tall's multiplier of 1.5 against usual's 1/ln 16, about 0.36.
    const HnswConfig tall{2, 4, 2, 8, 4, 1.5, 0};
    // A graph with no nodes.
    seed("hnsw_index", "empty", encode_hnsw_body(flatten_graph(empty_graph(usual))));
    seed("hnsw_index", "one-node", graph_image(1, 2, usual, Metric::Cosine));
    seed("hnsw_index", "twelve-nodes-layers", graph_image(12, 3, tall, Metric::L2));
    seed("hnsw_index", "forty-nodes", graph_image(40, 2, HnswConfig{4, 8, 4, 16, 8, 0.7, 0}, Metric::Dot));
    ByteVec trailing = graph_image(5, 2, tall, Metric::L2);
    // Eight zero bytes after the end of a valid image.
    trailing.insert(trailing.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    seed("hnsw_index", "trailing-bytes", trailing);
    // A whole file, checksum included, for the loader's own size and checksum checks.
    seed("hnsw_index", "whole-file", with_crc(graph_image(3, 2, usual, Metric::Cosine)));
    ByteVec bad_version = graph_image(2, 2, usual, Metric::L2);
    // Byte 4, which the seed's name takes as the version, set to 2.
    bad_version[4] = 2;
    seed("hnsw_index", "version-2", bad_version);
    seed("hnsw_index", "cut", cut(graph_image(6, 2, tall, Metric::L2), 5));
}

// ---- the key-value file -----------------------------------------------------

void kv_files() {
    const std::filesystem::path dir = fuzz::scratch_dir() / "seed-kv";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "meta.redb";
    {
        // A new file holding the records, freelist and collections tables. The store lives in this
        // block, so it is gone before the file's bytes are read for the seed.
        auto store = KvStore::open(path, {kRecordsTable, kFreelistTable, kCollectionsTable}, std::size_t{64} << 20);
        fuzz_check(store.has_value(), "open a key-value file");
        // One write transaction fills all three tables; the first failing put is returned as its
        // Status.
        const Status st = write_transaction(**store, [](WriteTxn& txn) -> Status {
            for (int i = 0; i < 6; ++i) {
                // Six records: the odd ones get 200 in the optional field, and rec-5 is the only
                // tombstone.
                const Record r{"rec-" + std::to_string(i),
                               static_cast<std::uint64_t>(i),
                               R"({"i":)" + std::to_string(i) + "}",
                               100,
                               i % 2 ? std::optional<std::uint64_t>(200) : std::nullopt,
                               i == 5 ? RecordState::Tombstone : RecordState::Active};
                if (auto put = put_record(txn, r); !put) return put;
            }
            // The freelist holds 5, the second field of the tombstoned rec-5.
            const auto list = encode_freelist({5});
            if (auto put = txn.put(kFreelistTable, kFreelistKey, list); !put) return put;
            return save_collection_config(
                txn, CollectionConfig{"docs", 3, Metric::Cosine, 100, HnswConfig{16, 32, 16, 200, 50, 0.36, 0}});
        });
        fuzz_check(st.has_value(), "fill a key-value file");
    }
    seed("kv_file", "three-tables", read_file(path));
    // A zero-byte file.
    seed("kv_file", "empty-file", {});
}

// ---- text readers -----------------------------------------------------------

void json_texts() {
    seed_text("json", "object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":-0.5e-3})");
    // Both sides of the u64 maximum and the i64 minimum, negative zero, values near the largest
    // and smallest double magnitudes, and exponents in both forms.
    seed_text("json", "number-limits",
              R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,-0,0.0,1e308,5e-324,1.5e-7,1e+13])");
    seed_text("json", "escapes", R"(["\"\\\/\b\f\n\r\t","\u00e9\ud83d\ude00","\u0000"])");
    seed_text("json", "utf8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]");
    seed_text("json", "white-space", " \t\r\n{ \"k\" : [ 1 , 2 ] }\n ");
    // Repeated keys at the top level and inside a nested object.
    seed_text("json", "duplicate-keys", R"({"k":1,"k":[2],"a":{"k":3,"k":4}})");
    // 127 and 128 levels of nested arrays, one level apart.
    seed_text("json", "nesting-127", std::string(127, '[') + std::string(127, ']'));
    seed_text("json", "nesting-128", std::string(128, '[') + std::string(128, ']'));
    // A high surrogate with no low one after it.
    seed_text("json", "lone-surrogate", R"(["\ud800"])");
    seed_text("json", "trailing-comma", "[1,2,]");
    // A number past the double range.
    seed_text("json", "out-of-range", "[1e400]");
    seed_text("json", "scalar", "\"just a string\"");
}

void export_lines() {
    seed_text("export_line", "header",
              R"({"version":1,"collection":"docs","dimensions":3,"metric":"cosine","record_count":2,"exported_at":1700000000})");
    // The header's six fields as an array, in the order the fuzz target writes them.
    seed_text("export_line", "header-array", R"([1,"docs",3,"l2",0,0])");
    seed_text("export_line", "record",
              R"({"id":"a","vector":[0.1,-2.5,1e-7],"metadata":{"k":"v"},"created_at":1700000000})");
    seed_text("export_line", "record-ttl",
              R"({"id":"b","vector":[1.0,0.0,-0.0],"metadata":null,"created_at":5,"ttl":0})");
    // Array form; 3.4028235e+38 is the largest finite f32, and 1.0e-45 rounds to the smallest
    // subnormal f32.
    seed_text("export_line", "record-array", R"(["c",[3.4028235e+38,1.0e-45,2],[1,{"x":[]}],null,10])");
    // A null component and 1e39, past the f32 range.
    seed_text("export_line", "record-null", R"({"id":"n","vector":[null,1e39,-2],"metadata":{}})");
    // An unknown key placed before the known ones.
    seed_text("export_line", "record-unknown-key", R"({"extra":[1,2],"id":"d","vector":[],"metadata":{}})");
    seed_text("export_line", "duplicate-field", R"({"id":"e","id":"f","vector":[1],"metadata":{}})");
    seed_text("export_line", "missing-field", R"({"id":"g","metadata":{}})");
    seed_text("export_line", "short-array", R"(["h",[1]])");
    // The version is 4294967296, which is 2^32.
    seed_text("export_line", "version-too-big", R"({"version":4294967296,"collection":"x","dimensions":1,"metric":"dot","record_count":0,"exported_at":0})");
    // Fields of the wrong kinds: a number id, a string vector, a negative created_at and a
    // fractional ttl.
    seed_text("export_line", "wrong-kinds", R"({"id":7,"vector":"x","metadata":{},"created_at":-1,"ttl":1.5})");
}

void where_filters() {
    seed_text("parse_where", "equal", R"({"a":1,"b":"x","c":null})");
    seed_text("parse_where", "range", R"({"n":{"$gt":5,"$lte":10.5}})");
    seed_text("parse_where", "lists", R"({"tag":{"$in":["x","y"]},"k":{"$nin":[1,2.0,-3]}})");
    // $in given a string instead of a list, beside an $eq.
    seed_text("parse_where", "list-operator-without-list", R"({"tag":{"$in":"x","$eq":"y"}})");
    seed_text("parse_where", "unknown-operators", R"({"a":{"$regex":"x","$exists":true}})");
    // Plain nested values, an operator inside an array, and an empty object.
    seed_text("parse_where", "nested-plain", R"({"a":{"b":1},"c":[1,{"$eq":2}],"d":{}})");
    // Operators whose operands are objects, arrays or strings.
    seed_text("parse_where", "operator-operands", R"({"a":{"$eq":{"$ne":1}},"b":{"$ne":[]},"c":{"$lt":"m","$gte":"a"}})");
    seed_text("parse_where", "empty", "{}");
    // An array at the top level instead of an object.
    seed_text("parse_where", "not-an-object", "[{\"a\":1}]");
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is accepted; anything else prints usage and exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    records();
    collection_configs();
    freelists();
    vector_files();
    index_files();
    kv_files();
    json_texts();
    export_lines();
    where_filters();
    return 0;
}
