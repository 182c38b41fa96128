/*
 * Builds the counter tree and answers best-level queries by walking it down from the root or up
 * from a leaf.
 */
#include "node_collection.h"

#include <new>

#include "oxel/core/logger.h"

namespace oxel::dom {

uint64_t GetTreeDepth(uint64_t price_level_count) {
  if (OXEL_CHECK_FAILED(!price_level_count)) return 0;
  uint64_t depth = 0;
  // Rounds down: 1024 gives 10 and 1000 gives 9.
  while (price_level_count > 1) {
    price_level_count >>= 1;
    ++depth;
  }
  return depth;
}

NodeCollection::NodeCollection(uint64_t tree_depth, const OnLeafNodeCallback& on_leaf_node_callback)
    : tree_depth_(tree_depth) {
  if (OXEL_CHECK_FAILED(tree_depth_ <= 1 || tree_depth > MaxTreeDepth())) return;
  if (OXEL_CHECK_FAILED(!on_leaf_node_callback)) return;
  leaf_count_ = uint64_t{1} << tree_depth_;
  // Leaves fill the upper half of the array; the parentheses zero every counter.
  counts_.reset(new (std::nothrow) uint32_t[2 * leaf_count_]());
  if (OXEL_CHECK_FAILED(!counts_)) return;
  for (uint64_t leaf_index = 0; leaf_index < leaf_count_; ++leaf_index) {
    if (!on_leaf_node_callback(leaf_index)) return;
  }
  valid_ = true;
}

uint64_t NodeCollection::GetTopOfBook() const {
  if (IsEmpty()) return kNone;
  return GetTopOfBook(kRoot);
}

uint64_t NodeCollection::GetTopOfBook(uint64_t node) const {
  while (node < leaf_count_) {
    node <<= 1;
    if (counts_[node] == 0) ++node;  // the left child is empty: the right one is not
  }
  return node - leaf_count_;
}

uint64_t NodeCollection::GetNextBest(uint64_t leaf_index) const {
  uint64_t node = leaf_count_ + leaf_index;
  uint64_t non_empty_below = counts_[node] != 0 ? 1 : 0;
  // With depth 2 and orders at levels 0 and 3, the search from level 0 starts at node 4. Node 2
  // counts 1, the same, so it climbs; the root counts 2, so the walk descends from node 3 to node
  // 7, level 3.
  for (; node > kRoot; node >>= 1) {
    // A left child whose parent counts more than it holds: its right sibling has a non-empty level.
    if ((node & 1) == 0 && counts_[node >> 1] != non_empty_below) return GetTopOfBook(node + 1);
    non_empty_below = counts_[node >> 1];
  }
  return kNone;
}

}  // namespace oxel::dom
