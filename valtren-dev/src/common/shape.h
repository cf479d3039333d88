#pragma once

// Dimension list of tensors, items and graph nodes: outermost first, the contiguous axis last.

#include <fmt/core.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

namespace valtren {

struct Slice {
  static constexpr int END = INT_MAX;  // "to the end of the axis"

  int begin = 0;
  int end = END;
  int stride = 1;

  Slice() = default;
  Slice(int begin_, int end_, int stride_ = 1) : begin(begin_), end(end_), stride(stride_) {}

  bool operator==(const Slice& other) const {
    return begin == other.begin && end == other.end && stride == other.stride;
  }
  bool operator!=(const Slice& other) const { return !(*this == other); }
};

class Shape {
  // The dimensions in place up to kInline of them (every tensor of the engine), on the heap
  // beyond: a graph builds and copies shapes for every node of every step, and each copy of a
  // vector was an allocation.
  class Dims {
  public:
    static constexpr std::size_t kInline = 8;

    Dims() = default;
    Dims(const int* from, std::size_t n) { assign(from, n); }

    std::size_t size() const { return size_; }
    int* data() { return size_ <= kInline ? inline_ : heap_.data(); }
    const int* data() const { return size_ <= kInline ? inline_ : heap_.data(); }
    int& operator[](std::size_t i) { return data()[i]; }
    int operator[](std::size_t i) const { return data()[i]; }

    void assign(const int* from, std::size_t n) {
      if(n <= kInline) {
        heap_.clear();
        std::copy(from, from + n, inline_);
      } else {
        heap_.assign(from, from + n);
      }
      size_ = n;
    }
    void resize(std::size_t n, int value) {
      if(n <= kInline) {
        if(size_ > kInline)
          std::copy(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(n), inline_);
        heap_.clear();
        for(std::size_t i = size_; i < n; ++i)
          inline_[i] = value;
      } else {
        if(size_ <= kInline)
          heap_.assign(inline_, inline_ + size_);
        heap_.resize(n, value);
      }
      size_ = n;
    }

    bool operator==(const Dims& other) const {
      return size_ == other.size_ && std::equal(data(), data() + size_, other.data());
    }

  private:
    int inline_[kInline] = {};
    std::vector<int> heap_;  // used only beyond kInline dimensions
    std::size_t size_{0};
  };

public:
  Shape() : dims_(kOne, 1) {}
  Shape(std::initializer_list<int> dims) : dims_(dims.begin(), dims.size()) {}
  explicit Shape(const std::vector<int>& dims) : dims_(dims.data(), dims.size()) {}

  std::size_t size() const { return dims_.size(); }
  void resize(std::size_t n) { dims_.resize(n, 1); }

  // Negative indices count from the last axis; out of range aborts. Inline: graph building reads
  // dimensions of every node of every step.
  int& dim(int i) {
    int n = static_cast<int>(size());
    int j = i < 0 ? i + n : i;
    if(j < 0 || j >= n)
      dimOutOfRange(i);
    return dims_[static_cast<std::size_t>(j)];
  }
  int dim(int i) const { return const_cast<Shape*>(this)->dim(i); }
  int& operator[](int i) { return dim(i); }
  int operator[](int i) const { return dim(i); }
  void set(int i, int value) { dim(i) = value; }
  int back() const { return dim(-1); }

  // Product of the dimensions. A negative dimension, or a product beyond INT_MAX (the range
  // tensors, offsets and row counts are counted in), aborts instead of wrapping.
  int elements() const {
    // Positive dimensions with a product within int, in line: every node of every step asks.
    // Before each product it is at most INT_MAX, so the 64-bit product cannot wrap.
    const int* d = dims_.data();
    std::int64_t product = 1;
    for(std::size_t i = 0, n = dims_.size(); i < n; ++i)
      if(d[i] <= 0 || (product *= d[i]) > INT_MAX)
        return elementsOfAnyDims();
    return static_cast<int>(product);
  }

  // Product of the dimensions after axis i, checked as elements(). i unchecked: in [-size, size).
  std::int64_t stride(int i) const;
  int axis(int i) const { return i < 0 ? i + static_cast<int>(size()) : i; }
  Slice normalizeSlice(Slice slice, int axis) const;
  void coordinates(int index, std::vector<int>& out) const;

  std::string toString() const;

  int* data() { return dims_.data(); }
  const int* data() const { return dims_.data(); }
  int* begin() { return dims_.data(); }
  int* end() { return dims_.data() + dims_.size(); }
  const int* begin() const { return dims_.data(); }
  const int* end() const { return dims_.data() + dims_.size(); }
  std::vector<int> dims() const { return std::vector<int>(begin(), end()); }

  bool operator==(const Shape& other) const { return dims_ == other.dims_; }
  bool operator!=(const Shape& other) const { return !(*this == other); }

  // The common shape of tensors, nodes (anything with ->shape()) or shapes, aligned on the last axis.
  template <class List> static Shape broadcast(const List& list) {
    std::size_t rank = 0;
    for(const auto& member : list)
      rank = std::max(rank, shapeOf(member).size());
    Shape result = ones(rank);
    for(const auto& member : list)
      result.broadcastWith(shapeOf(member));
    return result;
  }
  static Shape broadcast(std::initializer_list<Shape> list) { return broadcast<std::initializer_list<Shape>>(list); }

private:
  [[noreturn]] __attribute__((noinline)) void dimOutOfRange(int i) const;
  // elements() for shapes with a zero, a negative dimension or too many elements.
  __attribute__((noinline)) int elementsOfAnyDims() const;
  static Shape ones(std::size_t rank);
  void broadcastWith(const Shape& other);

  static const Shape& shapeOf(const Shape& shape) { return shape; }
  template <class Handle> static const Shape& shapeOf(const Handle& handle) { return handle->shape(); }

  static constexpr int kOne[1] = {1};
  Dims dims_;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape);

}  // namespace valtren

// Formatted out of line, so that this header needs only the core of the formatting library.
template <> struct fmt::formatter<valtren::Shape> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const valtren::Shape& shape, fmt::format_context& ctx) const;
};
