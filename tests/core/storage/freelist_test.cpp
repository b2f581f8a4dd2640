/*
 * Exercises FreeList, an ordered list of free slot numbers in which push_if_absent appends a slot
 * not yet listed and take_last removes the newest slot that is not held back. hold lists a slot
 * without making it takeable until release, and remove drops listed slots. encode_freelist and
 * decode_freelist give the stored byte form. persist_freelist and load_freelist move a list
 * through the KvStore table kFreelistTable under kFreelistKey. Persisting can add extra slots and
 * leave some out while the list in memory stays as it was.
 */
#include "storage/freelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/temp_dir.h"

namespace tessello {
namespace {

using testing::TempDir;

TEST(FreeListTest, LastInFirstOut) {
    FreeList list;
    EXPECT_TRUE(list.push_if_absent(4));
    EXPECT_TRUE(list.push_if_absent(9));
    EXPECT_TRUE(list.contains(4));
    EXPECT_EQ(list.take_last(), 9u);
    EXPECT_FALSE(list.contains(9));
    EXPECT_EQ(list.take_last(), 4u);
    // An empty list answers nullopt rather than an error.
    EXPECT_EQ(list.take_last(), std::nullopt);
}

TEST(FreeListTest, ASlotIsPushedOnlyWhenAbsentAndKeepsItsPlace) {
    FreeList list;
    for (std::uint64_t s : {5, 2, 7}) EXPECT_TRUE(list.push_if_absent(s));
    // A slot already listed is refused and keeps its place, so the order stays 5, 2, 7.
    EXPECT_FALSE(list.push_if_absent(2));
    EXPECT_EQ(list.entries(), (std::vector<std::uint64_t>{5, 2, 7}));
    // Taken and given back: listed again, at the end.
    EXPECT_EQ(list.take_last(), 7u);
    EXPECT_TRUE(list.push_if_absent(7));
    EXPECT_EQ(list.entries(), (std::vector<std::uint64_t>{5, 2, 7}));
}

TEST(FreeListTest, ALoadedListKeepsOnlyTheLastCopyOfARepeatedSlot) {
    // Only the last copy of each slot survives: the first 4 and the first 9 are dropped, leaving 4
    // (third), 7 (fourth) and 9 (fifth).
    FreeList list(std::vector<std::uint64_t>{4, 9, 4, 7, 9});
    EXPECT_EQ(list.entries(), (std::vector<std::uint64_t>{4, 7, 9}));
    EXPECT_FALSE(list.push_if_absent(9));
    // Taken in the order the stored list gives its slots first, each once.
    EXPECT_EQ(list.take_last(), 9u);
    EXPECT_EQ(list.take_last(), 7u);
    EXPECT_EQ(list.take_last(), 4u);
    EXPECT_EQ(list.take_last(), std::nullopt);
    EXPECT_TRUE(list.push_if_absent(4));
}

// The list against a plain model of it (each slot with its held-back flag,
// in list order; a take walks back to the newest slot not held back) over
// long random runs of every operation, with many slots held back at once as
// beside a long export: every answer, the order and the slots that may be
// taken agree throughout.
TEST(FreeListTest, AgreesWithAPlainModelOverRandomRuns) {
    // Slots are kept in list order, each with a flag telling whether it is held back.
    struct Model {
        std::vector<std::pair<std::uint64_t, bool>> slots;  // slot, held back
        auto find(std::uint64_t s) {
            return std::find_if(slots.begin(), slots.end(), [&](const auto& e) { return e.first == s; });
        }
    };
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        FreeList list;
        Model model;
        // Odd seeds draw from 64 slots so that repeats are frequent; even seeds draw from 4096,
        // where they are rare.
        const std::uint64_t range = seed % 2 ? 64 : 4096;
        for (int step = 0; step < 4000; ++step) {
            const std::uint64_t slot = rng() % range;
            // Cases 2 and 3 both hold, so holds come twice as often as other operations and many
            // slots stay held back at once.
            switch (rng() % 6) {
                case 0: {
                    std::optional<std::uint64_t> want;
                    // Walks back from the newest entry, skipping held slots; a list whose every
                    // slot is held answers nullopt.
                    for (auto it = model.slots.rbegin(); it != model.slots.rend(); ++it)
                        if (!it->second) {
                            want = it->first;
                            // std::next(it).base() is the forward iterator to the same element the
                            // reverse iterator points at.
                            model.slots.erase(std::next(it).base());
                            break;
                        }
                    ASSERT_EQ(list.take_last(), want);
                    break;
                }
                case 1: {
                    const bool absent = model.find(slot) == model.slots.end();
                    if (absent) model.slots.emplace_back(slot, false);
                    ASSERT_EQ(list.push_if_absent(slot), absent);
                    break;
                }
                case 2:
                case 3: {
                    const bool absent = model.find(slot) == model.slots.end();
                    if (absent) model.slots.emplace_back(slot, true);
                    ASSERT_EQ(list.hold(slot), absent);
                    break;
                }
                case 4: {
                    auto it = model.find(slot);
                    // Release of an unlisted slot appends it as takeable, and release of a held
                    // slot clears its flag; both report true. Release of a slot that is already
                    // takeable reports false.
                    bool became = true;
                    if (it == model.slots.end())
                        model.slots.emplace_back(slot, false);
                    else if (it->second)
                        it->second = false;
                    else
                        became = false;
                    ASSERT_EQ(list.release(slot), became);
                    break;
                }
                default: {
                    // The two slots may be equal; the second lookup then finds nothing, so a slot
                    // listed once is counted once.
                    const std::vector<std::uint64_t> gone{slot, rng() % range};
                    std::size_t listed = 0;
                    for (std::uint64_t s : gone)
                        if (auto it = model.find(s); it != model.slots.end()) {
                            model.slots.erase(it);
                            ++listed;
                        }
                    ASSERT_EQ(list.remove(gone), listed);
                }
            }
            std::vector<std::uint64_t> order;
            for (const auto& [s, held] : model.slots) order.push_back(s);
            ASSERT_EQ(list.entries(), order) << "step " << step;
            ASSERT_EQ(list.size(), order.size());
            // Whether the step's slot is takeable is checked after every operation, not only after
            // holds and releases.
            ASSERT_EQ(list.takeable(slot), model.find(slot) != model.slots.end() && !model.find(slot)->second);
        }
    }
}

TEST(FreeListTest, StoredForm) {
    // The form is an 8-byte little-endian count followed by 8 bytes per slot, here 2, then 4, then
    // 9.
    const std::vector<std::uint8_t> expected = {2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                                                9, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encode_freelist({4, 9}), expected);
    auto with_tail = expected;
    with_tail.push_back(0xAA);
    // Bytes past the counted slots are ignored.
    EXPECT_EQ(*decode_freelist(with_tail), (std::vector<std::uint64_t>{4, 9}));
    EXPECT_EQ(*decode_freelist({}), std::vector<std::uint64_t>{});
    // 12 bytes hold the count and only half of the first slot, so decoding fails.
    auto cut = decode_freelist(Bytes(expected.data(), 12));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "Serialization error: io error: unexpected end of file");
    // A huge count must not make the decoder reserve memory it cannot fill.
    const std::vector<std::uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1};
    EXPECT_FALSE(decode_freelist(huge));
}

class FreeListStoreTest : public ::testing::Test {
protected:
    // The store is opened with the freelist table declared.
    void SetUp() override { db = std::move(*KvStore::open(dir / "meta.redb", {kFreelistTable})); }
    Result<FreeList> load() {
        auto r = begin_read_txn(*db);
        return load_freelist(*r);
    }
    void put_raw(std::string_view key, std::vector<std::uint8_t> value) {
        auto w = begin_write_txn(*db);
        ASSERT_TRUE(w->put(kFreelistTable, key, value));
        ASSERT_TRUE(w->commit());
    }
    TempDir dir;
    std::unique_ptr<KvStore> db;
};

// No table, a table without the key, and an empty value each load as an empty list.
TEST_F(FreeListStoreTest, MissingTableKeyOrEmptyValueLoadEmpty) {
    EXPECT_EQ(load()->size(), 0u);
    put_raw("other", {1});
    EXPECT_EQ(load()->size(), 0u);
    put_raw(kFreelistKey, {});
    EXPECT_EQ(load()->size(), 0u);
}

TEST_F(FreeListStoreTest, PersistThenLoadKeepsOrder) {
    FreeList list;
    for (std::uint64_t s : {7, 3, 11}) list.push_if_absent(s);
    {
        auto w = begin_write_txn(*db);
        ASSERT_TRUE(persist_freelist(list, *w));
        ASSERT_TRUE(w->commit());
    }
    auto loaded = load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->entries(), (std::vector<std::uint64_t>{7, 3, 11}));
    EXPECT_EQ(loaded->take_last(), 11u);
}

TEST_F(FreeListStoreTest, PersistingWithASlotWritesItAtTheEndOnceAndLeavesTheList) {
    FreeList list(std::vector<std::uint64_t>{7, 3});
    // Each case persists the same list {7, 3}. It gives the extra slots to store and what the
    // table then holds.
    const struct {
        std::vector<std::uint64_t> also;
        std::vector<std::uint64_t> stored;
    } cases[] = {
        {{}, {7, 3}},
        {{5}, {7, 3, 5}},
        {{7}, {7, 3}},  // listed already: not written twice
        // Several at once: in their order, each once, none listed already.
        {{5, 3, 9, 5}, {7, 3, 5, 9}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> appended;
        {
            auto w = begin_write_txn(*db);
            ASSERT_TRUE(persist_freelist(list, *w, c.also, &appended));
            ASSERT_TRUE(w->commit());
        }
        EXPECT_EQ(load()->entries(), c.stored);
        // The appended slots are exactly what follows the list's two entries in storage.
        EXPECT_EQ(appended, std::vector<std::uint64_t>(c.stored.begin() + 2, c.stored.end()));
        // Persisting leaves the list in memory untouched, even after several cases.
        EXPECT_EQ(list.entries(), (std::vector<std::uint64_t>{7, 3}));
    }
}

// A held slot taken back by the record it was held for leaves the stored
// list in the commit that names it again, wherever it stands, and the list
// in memory once that commit is in.
TEST_F(FreeListStoreTest, ASlotLeftOutIsNeitherStoredNorListedOnceRemoved) {
    FreeList list(std::vector<std::uint64_t>{7, 3, 11});
    // Slot 4 is held: it is listed but not takeable, while 5 is not listed at all.
    EXPECT_TRUE(list.hold(4));
    EXPECT_TRUE(list.takeable(3));
    EXPECT_FALSE(list.takeable(4));
    EXPECT_FALSE(list.takeable(5));
    {
        auto w = begin_write_txn(*db);
        const std::vector<std::uint64_t> also{5}, without{3, 4};
        // The without set keeps 3 (in the middle of the list) and held 4 out of storage, while 5
        // is added at the end.
        ASSERT_TRUE(persist_freelist(list, *w, also, nullptr, without));
        ASSERT_TRUE(w->commit());
    }
    EXPECT_EQ(load()->entries(), (std::vector<std::uint64_t>{7, 11, 5}));
    EXPECT_EQ(list.entries(), (std::vector<std::uint64_t>{7, 3, 11, 4}));
    const std::vector<std::uint64_t> gone{4, 3, 8};
    // Slots 4 and 3 are listed and 8 is not, so 2 are removed; removing 3 again finds nothing.
    EXPECT_EQ(list.remove(gone), 2u);
    EXPECT_EQ(list.remove(std::vector<std::uint64_t>{3}), 0u);
    EXPECT_EQ(list.entries(), (std::vector<std::uint64_t>{7, 11}));
    EXPECT_EQ(list.take_last(), 11u);
    EXPECT_TRUE(list.push_if_absent(3));
}

// A held slot is listed, and so stored by every later persist, but not
// handed out until it is released.
TEST_F(FreeListStoreTest, AHeldSlotIsStoredButNotTakenUntilReleased) {
    FreeList list(std::vector<std::uint64_t>{7});
    EXPECT_TRUE(list.hold(4));
    // Hold refuses a slot already listed, even one that is takeable.
    EXPECT_FALSE(list.hold(7));
    EXPECT_TRUE(list.push_if_absent(9));
    EXPECT_FALSE(list.push_if_absent(4));
    {
        auto w = begin_write_txn(*db);
        ASSERT_TRUE(persist_freelist(list, *w));
        ASSERT_TRUE(w->commit());
    }
    // The held slot 4 is stored in its list position.
    EXPECT_EQ(load()->entries(), (std::vector<std::uint64_t>{7, 4, 9}));
    EXPECT_EQ(list.take_last(), 9u);
    EXPECT_EQ(list.take_last(), 7u);
    // Only held 4 remains, so nothing can be taken.
    EXPECT_EQ(list.take_last(), std::nullopt);
    EXPECT_TRUE(list.contains(4));

    EXPECT_TRUE(list.release(4));
    // A second release of 4 finds it takeable already and reports false.
    EXPECT_FALSE(list.release(4));
    EXPECT_TRUE(list.release(2));  // not listed: appended, as a push would
    EXPECT_EQ(list.entries(), (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(list.take_last(), 2u);
    EXPECT_EQ(list.take_last(), 4u);
}

TEST_F(FreeListStoreTest, ShortValueFailsToLoad) {
    // The count says 2, but only half of the first slot follows.
    put_raw(kFreelistKey, {2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0});
    auto loaded = load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), StoreError::Serialization);
}

}  // namespace
}  // namespace tessello
