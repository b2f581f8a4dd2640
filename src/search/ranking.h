#pragma once
// The order of every ranking of scores: the better score first (higher for
// Cosine and Dot, lower for L2), a NaN after every number. Equal scores (-0
// and +0 among them, and NaN with NaN) are equivalent, so a stable sort keeps
// their given order. The order is a strict weak order whatever the input, so
// a NaN cannot upset a sort or a heap. Everything here is inline: it sits in
// the innermost loops of the scans and walks.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessello {

inline bool score_ranks_before(float a, float b, bool higher_is_better) {
    if (a != a) return false;
    if (b != b) return true;
    return higher_is_better ? a > b : a < b;
}

// score_ranks_before on two scored items (anything with a float `score`):
// the order of a best-first sort, and of a heap whose top is the worst.
struct BestFirst {
    bool higher_is_better;

    template <class T>
    bool operator()(const T& a, const T& b) const {
        return score_ranks_before(a.score, b.score, higher_is_better);
    }
};

// Sorts scored items best first, equal scores in their given order: the one
// outcome of a stable sort by BestFirst. Up to `insertion_max` items are
// sorted by insertion in place, which allocates nothing and is quick on lists
// that are mostly in order already; longer lists go to the library's stable
// sort, which takes a buffer.
template <class T>
void sort_best_first(std::vector<T>& items, bool higher_is_better, std::size_t insertion_max) {
    const BestFirst before{higher_is_better};
    if (items.size() > insertion_max) {
        std::stable_sort(items.begin(), items.end(), before);
        return;
    }
    for (std::size_t i = 1; i < items.size(); ++i) {
        const T moving = items[i];
        std::size_t j = i;
        // Only past the items it strictly ranks before: equals keep their order.
        for (; j > 0 && before(moving, items[j - 1]); --j) items[j] = items[j - 1];
        items[j] = moving;
    }
}

}  // namespace tessello
