#include "node_collection.h"

#include <new>

#include "oxel/log/logger.h"

namespace oxel::dom {

uint64_t GetTreeDepth(uint64_t price_level_count) {
  if (OXEL_CHECK_FAILED(!price_level_count)) return 0;
  uint64_t depth = 0;
  while (price_level_count > 1) {
    price_level_count >>= 1;
    ++depth;
  }
  return depth;
}

NodeCollection::NodeCollection(uint64_t tree_depth, const OnLeafNodeCallback& on_leaf_node_callback)
    : tree_depth_(tree_depth), on_leaf_node_callback_(on_leaf_node_callback) {
  if (OXEL_CHECK_FAILED(tree_depth_ <= 1 || tree_depth > MaxTreeDepth())) return;
  if (OXEL_CHECK_FAILED(!on_leaf_node_callback)) return;
  const uint64_t node_count = (uint64_t{1} << (tree_depth_ + 1)) - 1;
  node_storage_.reset(new (std::nothrow) Node[node_count]);
  if (node_storage_) nodes_ = std::span<Node>(node_storage_.get(), node_count);
  if (OXEL_CHECK_FAILED(nodes_.empty())) return;
  root_ = TakeNode();
  if (OXEL_CHECK_FAILED(!root_)) return;
  valid_ = true;
  ConstructTree(*root_, 0);
}

NodeCollection::Node* NodeCollection::TakeNode() {
  return nodes_used_ < nodes_.size() ? &nodes_[nodes_used_++] : nullptr;
}

// Nodes are taken from the array in order: a node's two children together, then the whole left
// subtree before the right one.
void NodeCollection::ConstructTree(Node& node, uint64_t depth) {
  if (!valid_) return;
  if (depth == tree_depth_) {
    node.leaf_index = leaves_numbered_++;
    if (!on_leaf_node_callback_(node.leaf_index, node)) valid_ = false;
    return;
  }
  Node* left = TakeNode();
  Node* right = TakeNode();
  if (OXEL_CHECK_FAILED(!left || !right)) {
    valid_ = false;
    return;
  }
  left->parent = right->parent = &node;
  node.left = left;
  node.right = right;
  ConstructTree(*left, depth + 1);
  ConstructTree(*right, depth + 1);
}

void NodeCollection::OnOrderAdded(Node& leaf) {
  if (leaf.count != 0) {
    ++leaf.count;
    return;
  }
  for (Node* node = &leaf; node; node = node->parent) ++node->count;
}

void NodeCollection::OnOrderRemoved(Node& leaf) {
  if (leaf.count != 1) {
    --leaf.count;
    return;
  }
  for (Node* node = &leaf; node; node = node->parent) --node->count;
}

const NodeCollection::Node* NodeCollection::GetTopOfBook() const {
  if (!root_ || root_->count == 0) return nullptr;
  return GetTopOfBook(root_);
}

const NodeCollection::Node* NodeCollection::GetTopOfBook(const Node* node) {
  while (node && node->left) node = node->left->count != 0 ? node->left : node->right;
  if (OXEL_CHECK_FAILED(!node)) return nullptr;
  return node;
}

const NodeCollection::Node* NodeCollection::GetNextBest(const Node& leaf) {
  const Node* node = &leaf;
  uint64_t non_empty_below = leaf.count != 0 ? 1 : 0;
  while (const Node* parent = node->parent) {
    // The parent counts more than this side holds: the right sibling has a non-empty level.
    if (parent->left == node && parent->count != non_empty_below) return GetTopOfBook(parent->right);
    node = parent;
    non_empty_below = node->count;
  }
  return nullptr;
}

}  // namespace oxel::dom
