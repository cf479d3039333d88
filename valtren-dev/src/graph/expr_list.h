#pragma once

// A node's children: a list of handles that keeps up to four of them in place (nearly every node
// has one to four), so building a node costs no allocation for its children. Longer lists move
// to the heap.

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace valtren {

template <class Handle> class SmallHandleList {
public:
  static constexpr std::size_t kInline = 4;

  SmallHandleList() = default;
  SmallHandleList(std::initializer_list<Handle> handles) { append(handles.begin(), handles.size()); }
  SmallHandleList(const std::vector<Handle>& handles) { append(handles.data(), handles.size()); }
  SmallHandleList(const SmallHandleList& other) { append(other.data(), other.size()); }
  SmallHandleList& operator=(const SmallHandleList& other) {
    if(this != &other) {
      clear();
      append(other.data(), other.size());
    }
    return *this;
  }
  ~SmallHandleList() = default;

  void push_back(Handle handle) {
    if(size_ < kInline) {
      inline_[size_++] = std::move(handle);
      return;
    }
    if(size_ == kInline) {
      heap_.reserve(2 * kInline);
      for(auto& kept : inline_)
        heap_.push_back(std::move(kept));  // leaves the in-place slot empty
    }
    heap_.push_back(std::move(handle));
    ++size_;
  }

  // Lets go of every handle at once.
  void clear() {
    for(std::size_t i = 0; i < kInline && i < size_; ++i)
      inline_[i] = nullptr;
    heap_.clear();
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Handle& operator[](std::size_t i) { return data()[i]; }
  const Handle& operator[](std::size_t i) const { return data()[i]; }
  Handle& front() { return data()[0]; }
  Handle& back() { return data()[size_ - 1]; }
  const Handle& front() const { return data()[0]; }
  const Handle& back() const { return data()[size_ - 1]; }
  Handle* begin() { return data(); }
  Handle* end() { return data() + size_; }
  const Handle* begin() const { return data(); }
  const Handle* end() const { return data() + size_; }

  std::vector<Handle> toVector() const { return std::vector<Handle>(begin(), end()); }

private:
  Handle* data() { return size_ <= kInline ? inline_ : heap_.data(); }
  const Handle* data() const { return size_ <= kInline ? inline_ : heap_.data(); }

  void append(const Handle* from, std::size_t n) {
    for(std::size_t i = 0; i < n; ++i)
      push_back(from[i]);
  }

  Handle inline_[kInline];
  std::vector<Handle> heap_;  // all of them, once there are more than kInline
  std::size_t size_{0};
};

}  // namespace valtren
