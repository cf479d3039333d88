#pragma once

// The nodes of the current build by hash, for merging equal nodes: an open-addressing table of
// (hash, node) pairs that keeps its slots when emptied. Every node of every decoding step passes
// through it, so inserting and clearing must not touch the heap once it has grown to the size of
// a step. Not owning; equal hashes may repeat.

#include <cstddef>
#include <vector>

namespace valtren {

template <class Node> class NodeTable {
public:
  // Calls visit(node) for each node stored under `hash` until it returns true; returns that
  // node, or null.
  template <class Visit> Node* find(std::size_t hash, const Visit& visit) const {
    if(count_ == 0)
      return nullptr;
    for(std::size_t i = hash & mask(); slots_[i].node; i = (i + 1) & mask())
      if(slots_[i].hash == hash && visit(slots_[i].node))
        return slots_[i].node;
    return nullptr;
  }

  void insert(std::size_t hash, Node* node) {
    // At most half full, so that a probe meets an empty slot soon.
    if(2 * (count_ + 1) > slots_.size())
      grow();
    place(hash, node);
    ++count_;
  }

  void clear() {
    if(count_ == 0)
      return;
    for(auto& slot : slots_)
      slot = Slot();
    count_ = 0;
  }

  std::size_t size() const { return count_; }

private:
  struct Slot {
    std::size_t hash{0};
    Node* node{nullptr};
  };

  std::size_t mask() const { return slots_.size() - 1; }

  void place(std::size_t hash, Node* node) {
    std::size_t i = hash & mask();
    while(slots_[i].node)
      i = (i + 1) & mask();
    slots_[i] = {hash, node};
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 256 : 2 * old.size(), Slot());
    for(const auto& slot : old)
      if(slot.node)
        place(slot.hash, slot.node);
  }

  std::vector<Slot> slots_;
  std::size_t count_{0};
};

}  // namespace valtren
