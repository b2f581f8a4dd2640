/*
 * Exercises the collection registry: the byte codec for one collection's config, and the save,
 * load, delete and list calls made through transactions on a key-value table. The codec tests pin
 * the exact encoding of one small config and the exact decoder message for each kind of damage.
 * The fixture opens a fresh store for each test and wraps every save in its own committed write
 * transaction. Some tests write entries raw with put, bypassing the codec, to show that bad stored
 * bytes come back as serialization errors and are left in place.
 */
#include "storage/registry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "support/temp_dir.h"

namespace tessello {
namespace {

using testing::TempDir;

// The config has three dimensions, the dot metric and no HNSW settings. kAbcBytes is its 32-byte
// encoding, and byte 31 is the one that turns to 1 once HNSW settings are added.
CollectionConfig abc() { return CollectionConfig{"abc", 3, Metric::Dot, 0, std::nullopt}; }

const std::vector<std::uint8_t> kAbcBytes = {0x03, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63, 0x03, 0, 0, 0, 0,
                                             0,    0, 0, 1, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0};

TEST(CollectionConfigCodecTest, EncodesTheDocumentedBytes) {
    EXPECT_EQ(encode_collection_config(abc()), kAbcBytes);
    auto with_hnsw = abc();
    with_hnsw.hnsw = HnswConfig{16, 32, 16, 200, 50, 1.0 / std::log(16.0), 7};
    auto bytes = encode_collection_config(with_hnsw);
    // 32 bytes of the plain config plus the 56 bytes that the HNSW parameters take, as the HNSW
    // codec test below shows.
    EXPECT_EQ(bytes.size(), 88u);
    EXPECT_EQ(bytes[31], 1);
    auto back = decode_collection_config(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "abc");
    ASSERT_TRUE(back->hnsw);
    EXPECT_TRUE(same_hnsw_config(*back->hnsw, *with_hnsw.hnsw));
}

// Decoding reads only as far as the config needs, so trailing bytes neither fail the decode nor
// change any field.
TEST(CollectionConfigCodecTest, ExtraBytesAreIgnored) {
    auto bytes = kAbcBytes;
    bytes.insert(bytes.end(), {1, 2, 3});
    auto c = decode_collection_config(bytes);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "abc");
    EXPECT_EQ(c->dimensions, 3u);
    EXPECT_EQ(c->metric, Metric::Dot);
    EXPECT_FALSE(c->hnsw);
}

TEST(CollectionConfigCodecTest, DecoderMessages) {
    // Each case damages kAbcBytes in one way: with overwrites a single byte, and cut keeps only a
    // prefix of the given length.
    auto with = [](std::size_t at, std::uint8_t v) {
        auto b = kAbcBytes;
        b[at] = v;
        return b;
    };
    auto cut = [](std::size_t n) { return std::vector<std::uint8_t>(kAbcBytes.begin(), kAbcBytes.begin() + n); };
    auto tagged = kAbcBytes;
    tagged[31] = 1;
    tagged.resize(32 + 55);  // one byte short of the HNSW parameters
    // Byte 19 holds the metric, which must be 0 to 2, and byte 31 is the HNSW tag, which must be 0
    // or 1. with(9, 0xC3) puts a lone lead byte at the second name byte, so the message names
    // index 1 of the name. 0xF0 at the third name byte starts a sequence that the name ends
    // inside.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* text;
    } cases[] = {
        {"metric 3", with(19, 3), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"tag 2", with(31, 2), "tag for enum is not valid, found 2"},
        {"cut to 10 bytes", cut(10), "io error: "},
        {"cut in length", cut(5), "io error: unexpected end of file"},
        {"cut in dimensions", cut(12), "io error: unexpected end of file"},
        {"cut in metric", cut(21), "io error: unexpected end of file"},
        {"cut in created_at", cut(29), "io error: unexpected end of file"},
        {"cut before tag", cut(31), "io error: unexpected end of file"},
        {"cut in hnsw", tagged, "io error: unexpected end of file"},
        {"bad utf8", with(9, 0xC3), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"incomplete utf8", with(10, 0xF0), "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
    };
    // Every case must fail, and each message is compared whole after the common prefix is added.
    for (const auto& c : cases) {
        auto r = decode_collection_config(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), std::string("Serialization error: ") + c.text) << c.name;
    }
}

TEST(HnswConfigCodecTest, FiftySixBytesKeptBitForBit) {
    const HnswConfig c{1, 2, 3, 4, 5, std::bit_cast<double>(0x7FF8000000001234ull), 0xFFFFFFFFFFFFFFFFull};
    std::vector<std::uint8_t> out;
    ByteWriter w(out);
    write_hnsw_config(c, w);
    ASSERT_EQ(out.size(), 56u);
    out.insert(out.end(), {9, 9, 9, 9});
    ByteReader in(out);
    auto back = decode_hnsw_config(in);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_hnsw_config(*back, c));
    EXPECT_EQ(in.remaining(), 4u);
    ByteReader short_in(Bytes(out.data(), 55));
    EXPECT_EQ(decode_hnsw_config(short_in).error().message(),
              "Serialization error: io error: unexpected end of file");
}

class RegistryTest : public ::testing::Test {
protected:
    // Each test gets an empty store file in its own temporary directory, with the collections
    // table named when the store is opened.
    void SetUp() override { db = std::move(*KvStore::open(dir / "meta.redb", {kCollectionsTable})); }
    void save(const CollectionConfig& c) {
        auto w = begin_write_txn(*db);
        // Each save commits at once, so it is visible to the read transaction that a later load
        // begins.
        ASSERT_TRUE(save_collection_config(*w, c));
        ASSERT_TRUE(w->commit());
    }
    std::optional<CollectionConfig> load(std::string_view name) {
        auto r = begin_read_txn(*db);
        // The registry gives nullopt for an absent name. This helper assumes the lookup itself did
        // not fail.
        return *load_collection_config(*r, name);
    }
    TempDir dir;
    std::unique_ptr<KvStore> db;
};

// Loading and listing on a store with nothing committed give empty results, not errors.
TEST_F(RegistryTest, NewRegistryIsEmptyUntilTheFirstCommit) {
    EXPECT_FALSE(load("abc"));
    EXPECT_TRUE(list_collection_names(*db)->empty());
    save(abc());
    ASSERT_TRUE(load("abc"));
    EXPECT_EQ(*list_collection_names(*db), std::vector<std::string>{"abc"});
}

TEST_F(RegistryTest, NamesAreExactBytesListedInByteOrder) {
    for (const char* n : {"b", "\xc3\xa9t\xc3\xa9", "Zeta", "abc", "ABC"}) {
        auto c = abc();
        c.name = n;
        save(c);
    }
    // Names sort by raw bytes: uppercase ASCII comes before lowercase, and the name starting with
    // byte 0xC3 comes after every ASCII name. There is no case folding, so "Abc" finds nothing.
    EXPECT_EQ(*list_collection_names(*db),
              (std::vector<std::string>{"ABC", "Zeta", "abc", "b", "\xc3\xa9t\xc3\xa9"}));
    EXPECT_FALSE(load("Abc"));
}

TEST_F(RegistryTest, SaveReplacesAndDeleteReports) {
    save(abc());
    auto other = abc();
    other.dimensions = 9;
    // A second save under the same name overwrites the first one.
    save(other);
    EXPECT_EQ(load("abc")->dimensions, 9u);
    auto w = begin_write_txn(*db);
    // Delete reports whether a key was present, so it returns false for a name that was never
    // saved.
    EXPECT_FALSE(*delete_collection_config(*w, "nope"));
    EXPECT_TRUE(*delete_collection_config(*w, "abc"));
    ASSERT_TRUE(w->commit());
    EXPECT_FALSE(load("abc"));
}

TEST_F(RegistryTest, UndecodableEntryIsReportedNotRepaired) {
    auto w = begin_write_txn(*db);
    auto bytes = kAbcBytes;
    // Metric byte 7 is outside 0 to 2, so this entry cannot be decoded.
    bytes[19] = 7;
    ASSERT_TRUE(w->put(kCollectionsTable, "abc", bytes));
    ASSERT_TRUE(w->commit());
    auto r = begin_read_txn(*db);
    auto c = load_collection_config(*r, "abc");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), StoreError::Serialization);
    // The broken entry stays in the table and still appears when names are listed.
    EXPECT_EQ(*list_collection_names(*db), std::vector<std::string>{"abc"});
}

TEST_F(RegistryTest, KeyThatIsNotUtf8IsAnErrorNotACrash) {
    auto w = begin_write_txn(*db);
    ASSERT_TRUE(w->put(kCollectionsTable, "ok", kAbcBytes));
    ASSERT_TRUE(w->put(kCollectionsTable, "bad\xff", kAbcBytes));
    ASSERT_TRUE(w->commit());
    auto names = list_collection_names(*db);
    ASSERT_FALSE(names);
    // Index 3 is the 0xFF after "bad". One bad key fails the whole listing even though the other
    // key is valid.
    EXPECT_EQ(names.error().message(),
              "Serialization error: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 3");
}

}  // namespace
}  // namespace tessello
