#include "common/shape.h"

#include "common/logging.h"

#include <fmt/format.h>

#include <cstdint>
#include <ostream>

namespace valtren {

int& Shape::dim(int i) {
  int n = static_cast<int>(size());
  if(i >= 0) {
    if(i >= n)
      abortAt("valtren::Shape::dim", __FILE__, __LINE__, "Index {} is out of bounds, shape {} has {} dimension", i,
              *this, n);
    return dims_[i];
  }
  if(i < -n)
    abortAt("valtren::Shape::dim", __FILE__, __LINE__, "Negative index {} is out of bounds, shape {} has {} dimension",
            i, *this, n);
  return dims_[n + i];
}

int Shape::dim(int i) const { return const_cast<Shape*>(this)->dim(i); }

int Shape::elements() const {
  std::uint32_t product = 1;
  for(int d : dims_)
    product *= static_cast<std::uint32_t>(d);
  return static_cast<int>(product);
}

int Shape::stride(int i) const {
  int n = static_cast<int>(size());
  int k = i < 0 ? i + n : i;
  int s = 1;
  for(int j = n - 1; j > k; --j)
    s *= dims_[j];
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
    out[k] = (index / stride(k)) % dims_[k];
}

std::string Shape::toString() const {
  std::string text = "shape=";
  for(std::size_t i = 0; i < dims_.size(); ++i) {
    if(i > 0)
      text += "x";
    text += std::to_string(dims_[i]);
  }
  text += " size=" + std::to_string(elements());
  return text;
}

Shape Shape::ones(std::size_t rank) { return Shape(std::vector<int>(rank, 1)); }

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
