#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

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
// Thread safety: none.
class NodeCollection : core::NonCopyable {
 public:
  struct Node {
    uint64_t count = 0;
    uint64_t leaf_index = 0;
    Node* left = nullptr;
    Node* right = nullptr;
    Node* parent = nullptr;
  };
  // Called once per leaf while the tree is built, left to right; false makes the tree invalid.
  using OnLeafNodeCallback = std::function<bool(uint64_t leaf_index, Node& leaf)>;

  static constexpr uint64_t MaxTreeDepth() { return 16; }

  // A tree of depth 2 to MaxTreeDepth(); anything else, a missing callback or no memory leaves it
  // invalid with a check line.
  NodeCollection(uint64_t tree_depth, const OnLeafNodeCallback& on_leaf_node_callback);

  bool IsValid() const { return valid_; }
  bool IsEmpty() const { return !root_ || root_->count == 0; }

  // One more order at the level of `leaf`.
  static void OnOrderAdded(Node& leaf);
  // One order less at the level of `leaf`, which counts at least one.
  static void OnOrderRemoved(Node& leaf);

  // The leaf of the best non-empty level, or null when every level is empty.
  const Node* GetTopOfBook() const;
  // The leaf of the next non-empty level after `leaf`, or null when none follows in this tree.
  static const Node* GetNextBest(const Node& leaf);

 private:
  static const Node* GetTopOfBook(const Node* node);
  Node* TakeNode();
  void ConstructTree(Node& node, uint64_t depth);

  bool valid_ = false;
  uint64_t tree_depth_ = 0;
  Node* root_ = nullptr;
  std::unique_ptr<Node[]> node_storage_;
  std::span<Node> nodes_;
  OnLeafNodeCallback on_leaf_node_callback_;
  uint64_t nodes_used_ = 0;
  uint64_t leaves_numbered_ = 0;
};

}  // namespace oxel::dom
