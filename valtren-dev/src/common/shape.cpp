#include "common/shape.h"

#include "common/logging.h"

#include <climits>
#include <fmt/format.h>

#include <cstdint>
#include <ostream>

namespace valtren {

void Shape::dimOutOfRange(int i) const {
  int n = static_cast<int>(size());
  if(i >= 0)
    abortAt("valtren::Shape::dim", __FILE__, __LINE__, "Index {} is out of bounds, shape {} has {} dimension", i,
            *this, n);
  abortAt("valtren::Shape::dim", __FILE__, __LINE__, "Negative index {} is out of bounds, shape {} has {} dimension",
          i, *this, n);
}

namespace {

// The product of the dimensions in 64 bits, or -1 when a dimension is negative or the product
// leaves the int range that tensors and offsets are counted in.
std::int64_t checkedProduct(const int* dims, std::size_t n, std::size_t from) {
  std::int64_t product = 1;
  bool overflow = false;
  for(std::size_t i = from; i < n; ++i) {
    if(dims[i] < 0)
      return -1;
    if(dims[i] == 0)
      return 0;
    product *= dims[i];
    if(product > INT_MAX) {  // later dims are positive or zero; a zero still empties the shape
      overflow = true;
      product = 1;
    }
  }
  return overflow ? -1 : product;
}

// The count as text, for any shape: "?" where it is not a count at all.
std::string countText(const int* dims, std::size_t n) {
  std::int64_t product = 1;
  for(std::size_t i = 0; i < n; ++i) {
    int d = dims[i];
    if(d < 0)
      return "?";
    if(d != 0 && product > INT64_MAX / d)
      product = -1;  // beyond 64 bits; a later zero still empties the shape
    else if(product >= 0 || d == 0)
      product *= d;
  }
  return product < 0 ? "?" : std::to_string(product);
}

}  // namespace

int Shape::elementsOfAnyDims() const {
  std::int64_t product = checkedProduct(dims_.data(), dims_.size(), 0);
  if(product < 0)
    abortAt("valtren::Shape::elements", __FILE__, __LINE__,
            "Shape {} has a negative dimension or more than {} elements", *this, INT_MAX);
  return static_cast<int>(product);
}

std::int64_t Shape::stride(int i) const {
  int n = static_cast<int>(size());
  int k = i < 0 ? i + n : i;
  std::int64_t s = checkedProduct(dims_.data(), dims_.size(), static_cast<std::size_t>(k + 1));
  if(s < 0)
    abortAt("valtren::Shape::stride", __FILE__, __LINE__,
            "Shape {} has a negative dimension or more than {} elements", *this, INT_MAX);
  return s;
}

Slice Shape::normalizeSlice(Slice slice, int axis) const {
  int d = dim(axis);
  if(slice.begin < 0)
    slice.begin += d;
  if(slice.end == Slice::END)
    slice.end = d;
  else if(slice.end < 0)
    slice.end += d;
  return slice;
}

void Shape::coordinates(int index, std::vector<int>& out) const {
  out.resize(size());
  for(int k = 0; k < static_cast<int>(size()); ++k)
    out[k] = static_cast<int>((index / stride(k)) % dims_[k]);
}

std::string Shape::toString() const {
  std::string text = "shape=";
  for(std::size_t i = 0; i < dims_.size(); ++i) {
    if(i > 0)
      text += "x";
    text += std::to_string(dims_[i]);
  }
  // Also for a shape elements() refuses: this text is part of that refusal.
  text += " size=" + countText(dims_.data(), dims_.size());
  return text;
}

Shape Shape::ones(std::size_t rank) {
  Shape shape;
  shape.dims_.resize(rank, 1);
  return shape;
}

void Shape::broadcastWith(const Shape& other) {
  int n = static_cast<int>(other.size());
  for(int k = -1; k >= -n; --k) {
    int r = dim(k), v = other.dim(k);
    if(r != v && r != 1 && v != 1)
      abortAt("valtren::Shape::broadcast", __FILE__, __LINE__, "Shapes {} and {} cannot be broadcasted", *this, other);
    dim(k) = std::max(r, v);
  }
}

std::ostream& operator<<(std::ostream& out, const Shape& shape) { return out << shape.toString(); }

}  // namespace valtren

fmt::format_context::iterator fmt::formatter<valtren::Shape>::format(const valtren::Shape& shape, fmt::format_context& ctx) const {
  return fmt::formatter<fmt::string_view>::format(shape.toString(), ctx);
}
