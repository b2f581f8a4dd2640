#pragma once
// GraphCandidate: a graph node with its score, the pair that every walk of
// the graph queues, keeps and sorts, and that its searches return. Scans of
// the records pair a score with a 64-bit position instead (ScoredIndex); a
// node number fits 32 bits, so this pair takes 8 bytes rather than 16 and
// the walks' heaps and lists stay half as large.
#include <cstdint>

namespace tessello {

struct GraphCandidate {
    std::uint32_t node;
    float score;

    bool operator==(const GraphCandidate&) const = default;
};

}  // namespace tessello
