#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "oxel/core/non_copyable.h"

namespace oxel::dom {

inline bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// How many times `price_level_count` can be halved before it reaches 1 (log2 for a power of two);
// 0, with a check line, for 0.
uint64_t GetTreeDepth(uint64_t price_level_count);

// A complete binary tree of counters over the 2^depth price levels of one range. A leaf counts the
// orders of its level; an inner node counts the non-empty levels below it. So the best non-empty level
// (the leftmost) and the next one after any level are found in at most two walks of `depth` steps.
// Leaves are numbered 0 to 2^depth - 1 from left to right; leaf i counts level i.
//
// The nodes live in one array in breadth-first order (the root at 1, the children of node n at 2n and
// 2n + 1, leaf i at 2^depth + i), so a walk follows no pointers and the counters of a 1024-level range
// fit in 8 KiB. Thread safety: none.
class NodeCollection : core::NonCopyable {
 public:
  // Called once per leaf while the tree is built, left to right; false makes the tree invalid.
  using OnLeafNodeCallback = std::function<bool(uint64_t leaf_index)>;
  static constexpr uint64_t kNone = ~uint64_t{0};

  static constexpr uint64_t MaxTreeDepth() { return 16; }

  // A tree of depth 2 to MaxTreeDepth(); anything else, a missing callback or no memory leaves it
  // invalid with a check line.
  NodeCollection(uint64_t tree_depth, const OnLeafNodeCallback& on_leaf_node_callback);

  bool IsValid() const { return valid_; }
  bool IsEmpty() const { return !counts_ || counts_[kRoot] == 0; }

  // One more order at level `leaf_index`.
  void OnOrderAdded(uint64_t leaf_index) {
    uint64_t node = leaf_count_ + leaf_index;
    if (counts_[node]++ != 0) return;
    for (node >>= 1; node != 0; node >>= 1) ++counts_[node];
  }
  // One order less at level `leaf_index`, which counts at least one.
  void OnOrderRemoved(uint64_t leaf_index) {
    uint64_t node = leaf_count_ + leaf_index;
    if (--counts_[node] != 0) return;
    for (node >>= 1; node != 0; node >>= 1) --counts_[node];
  }
  uint32_t GetOrderCount(uint64_t leaf_index) const { return counts_[leaf_count_ + leaf_index]; }

  // The best non-empty level, or kNone when every level is empty.
  uint64_t GetTopOfBook() const;
  // The next non-empty level after `leaf_index`, or kNone when none follows in this tree.
  uint64_t GetNextBest(uint64_t leaf_index) const;

 private:
  static constexpr uint64_t kRoot = 1;

  // The leftmost non-empty leaf below `node`, which counts at least one.
  uint64_t GetTopOfBook(uint64_t node) const;

  bool valid_ = false;
  uint64_t tree_depth_ = 0;
  uint64_t leaf_count_ = 0;
  // Index 0 is unused.
  std::unique_ptr<uint32_t[]> counts_;
};

}  // namespace oxel::dom
