#pragma once

// The closures of one forward or backward run of a node; built afresh every run, never kept.
// Every node of every step builds one, nearly always of one to three closures: those live in
// place, so a list costs no allocation (a longer one moves to the heap).

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace valtren {

class NodeOps {
public:
  typedef std::function<void()> Op;
  static constexpr std::size_t kInline = 3;

  NodeOps() = default;
  NodeOps(std::initializer_list<Op> ops) {
    for(const auto& op : ops)
      push_back(op);
  }
  NodeOps(NodeOps&& other) noexcept { *this = std::move(other); }
  NodeOps& operator=(NodeOps&& other) noexcept {
    for(std::size_t i = 0; i < kInline; ++i)
      inline_[i] = std::move(other.inline_[i]);
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    other.clear();
    return *this;
  }
  NodeOps(const NodeOps&) = delete;
  NodeOps& operator=(const NodeOps&) = delete;

  void push_back(Op op) {
    if(size_ < kInline) {
      inline_[size_++] = std::move(op);
      return;
    }
    if(size_ == kInline) {
      heap_.reserve(2 * kInline);
      for(auto& kept : inline_)
        heap_.push_back(std::move(kept));
    }
    heap_.push_back(std::move(op));
    ++size_;
  }

  void clear() {
    for(auto& op : inline_)
      op = nullptr;
    heap_.clear();
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Op& operator[](std::size_t i) const { return data()[i]; }
  Op& operator[](std::size_t i) { return data()[i]; }
  const Op* begin() const { return data(); }
  const Op* end() const { return data() + size_; }
  Op* begin() { return data(); }
  Op* end() { return data() + size_; }

private:
  const Op* data() const { return size_ <= kInline ? inline_ : heap_.data(); }
  Op* data() { return size_ <= kInline ? inline_ : heap_.data(); }

  Op inline_[kInline];
  std::vector<Op> heap_;  // all of them, once there are more than kInline
  std::size_t size_{0};
};

}  // namespace valtren
