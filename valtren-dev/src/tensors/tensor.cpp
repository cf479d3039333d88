/*
 * Reads, fills, copies and prints tensors whose element type is known only at run time. Untyped
 * entry points switch on the stored type, mostly through withPlainType, and call the templated
 * member for the matching native type. Checks of type, shape and size come before the write they
 * guard, and a mismatch aborts. Fills and typed copies touch the bytes only for CPU tensors. Model
 * items carry raw bytes, so loading and saving share dataBytes as their one measure of size. The
 * template bodies live here, which is why the instances other files link to are listed at the end.
 */
#include "tensors/tensor.h"

#include "common/logging.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <type_traits>

namespace valtren {

// May delete the tensor, so the caller must not touch the pointer afterwards unless it holds
// another reference.
void intrusivePtrRelease(TensorBase* tensor) {
  if(--tensor->references_ == 0)
    delete tensor;
}

namespace {

// Calls f with a value of the native type of a plain element type. Half precision has no
// arithmetic instance here ("Broken type"); packed and integer-product layouts have none at all.
template <class F> auto withPlainType(Type type, const char* function, int line, F&& f) {
  // Only the type of f's argument matters; callers recover it with decltype. The return type is
  // deduced, so f must return the same type in every case, which is why the lambdas that yield a
  // value spell theirs out.
  switch(type) {
    case Type::int8: return f(std::int8_t());
    case Type::int16: return f(std::int16_t());
    case Type::int32: return f(std::int32_t());
    case Type::int64: return f(std::int64_t());
    case Type::uint8: return f(std::uint8_t());
    case Type::uint16: return f(std::uint16_t());
    case Type::uint32: return f(std::uint32_t());
    case Type::uint64: return f(std::uint64_t());
    case Type::float32: return f(float());
    case Type::float64: return f(double());
    case Type::float16: abortAt(function, __FILE__, line, "Broken type {}", type);
    default: abortAt(function, __FILE__, line, "Unknown type {}", type);
  }
}

// static_cast<To>, except that a floating value outside To's integer range saturates and NaN
// becomes 0 (the plain cast is undefined there). Values in range convert as the cast does.
template <typename To, typename From> To convertValue(From value) {
  // Only floating to integer needs care. Other pairs take the plain cast, so the integer 300
  // becomes 44 as uint8, while 300.0f saturates to 255.
  if constexpr(std::is_floating_point<From>::value && std::is_integral<To>::value) {
    if(std::isnan(value))
      return To(0);
    // As From, max rounds up to a power of two where it is not exact; lowest is always exact.
    constexpr From upper = static_cast<From>(std::numeric_limits<To>::max());
    constexpr From lower = static_cast<From>(std::numeric_limits<To>::lowest());
    // The comparison has to include equality: for float to int32, upper is 2147483648, one more
    // than the largest int32, and that value must not reach the cast.
    if(value >= upper)
      return std::numeric_limits<To>::max();
    if(value <= lower)
      return std::numeric_limits<To>::lowest();
  }
  return static_cast<To>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reads

template <typename T> T TensorBase::getConverted(std::size_t i) {
  // Reads the element in its stored type and converts afterwards, so 3.7 in a float32 tensor read
  // as int32 gives 3.
  return withPlainType(type_, "valtren::TensorBase::get", __LINE__, [&](auto native) -> T {
    using U = decltype(native);
    return convertValue<T>(get<U>(i));
  });
}

// Unlike getConverted this never converts: the bytes are copied as they are, so T must be exactly
// the stored type.
template <typename T> void TensorBase::get(std::vector<T>& out) {
  if(type_ != typeOf<T>())
    abortAt("valtren::TensorBase::get", __FILE__, __LINE__, "Requested type ({}) and underlying type ({}) do not match",
            typeName<T>(), type_);
  // The size is set for every device. Off the CPU no bytes follow, and a vector that came in empty
  // then holds value-initialised elements.
  out.resize(size());
  if(onCpu() && !out.empty())
    std::memcpy(out.data(), data(), out.size() * sizeof(T));
}

// Counts elements, not axes, so a [1, 1] tensor passes as well.
template <typename T> T TensorBase::scalar() {
  if(size() != 1)
    abortAt("valtren::TensorBase::scalar", __FILE__, __LINE__, "Tensor is not a scalar");
  return get<T>(0);
}

// Reads in the stored type and then narrows to float, so large integers can lose digits: 16777217
// comes back as 16777216.
float TensorBase::scalar() {
  return withPlainType(type_, "valtren::TensorBase::scalar", __LINE__, [&](auto native) -> float {
    using U = decltype(native);
    return static_cast<float>(scalar<U>());
  });
}

// ---------------------------------------------------------------------------------------------
// Fill and write

template <typename T> void TensorBase::fill(T value) {
  // Writes value in T's own layout, so T has to be the stored type; set converts before it calls
  // this.
  if(onCpu())
    std::fill_n(data<T>(), size(), value);
}

// Converts once, before the loop, with the saturation of convertValue: set(300.0f) on a uint8
// tensor fills it with 255.
template <typename T> void TensorBase::set(T value) {
  withPlainType(type_, "valtren::TensorBase::set", __LINE__, [&](auto native) {
    using U = decltype(native);
    fill<U>(convertValue<U>(value));
  });
}

// The range must be contiguous and cover the tensor exactly; neither a partial write nor a
// conversion is offered.
template <typename T> void TensorBase::set(const T* begin, const T* end) {
  auto count = static_cast<std::size_t>(end - begin);
  if(count != static_cast<std::size_t>(static_cast<std::int64_t>(shape_.elements())))
    abortAt("valtren::TensorBase::set", __FILE__, __LINE__, "Vector size ({}) and underlying shape ({}, {}) do not match",
            count, shape_, memory_->size());
  matchOrAbort<T>(type_);
  if(onCpu() && count != 0)
    std::memcpy(data(), begin, count * sizeof(T));
}

// ---------------------------------------------------------------------------------------------
// Model items

std::size_t TensorBase::dataBytes() {
  // Types accepted by isKwantmulType carry one extra float besides their elements: ten one-byte
  // elements make 14 bytes. Loading and saving both count it, so a saved item fits when loaded
  // back.
  std::size_t bytes = elementSize(type_) * size();
  return isKwantmulType(type_) ? bytes + sizeof(float) : bytes;
}

// Accepts only an item that matches in type, shape and exact byte count. A float32 tensor of [2,
// 3] takes 24 bytes and refuses 20 or 28, even if its block holds 256.
void TensorBase::set(const io::Item& item) {
  if(item.type != type_)
    abortAt("valtren::TensorBase::set", __FILE__, __LINE__, "Tensor type {} and item type {} do not match", type_,
            item.type);
  if(item.shape != shape_)
    abortAt("valtren::TensorBase::set", __FILE__, __LINE__, "Tensor shape {} and item shape {} do not match", shape_,
            item.shape);
  std::size_t itemBytes = item.bytes.size();
  if(itemBytes > memory_->size())
    abortAt("valtren::TensorBase::set", __FILE__, __LINE__, "Item data size {} too large for memory {}", itemBytes,
            memory_->size());
  // The block may be larger than the tensor (alignment slack, or another tensor's bytes).
  if(itemBytes > dataBytes())
    abortAt("valtren::TensorBase::set", __FILE__, __LINE__, "Item data size {} too large for tensor data size {}",
            itemBytes, dataBytes());
  // A truncated model must not run on whatever the block held before.
  if(itemBytes < dataBytes())
    abortAt("valtren::TensorBase::set", __FILE__, __LINE__, "Item data size {} too small for tensor data size {}",
            itemBytes, dataBytes());
  if(itemBytes != 0)
    std::memcpy(data(), item.bytes.data(), itemBytes);
}

void TensorBase::toItem(io::Item& item, const std::string& name) {
  std::size_t bytes = dataBytes();
  // Only the tensor's own bytes: the rest of the block may hold anything.
  if(bytes > memory_->size())
    abortAt("valtren::TensorBase::toItem", __FILE__, __LINE__, "Tensor data size {} exceeds its memory {}", bytes,
            memory_->size());
  // Nothing in the item changes until the size check has passed. Name, shape, type and bytes are
  // then all replaced, whatever the item held before.
  item.name = name;
  item.shape = shape_;
  item.type = type_;
  item.bytes.resize(bytes);
  if(bytes != 0)
    std::memcpy(item.bytes.data(), data(), bytes);
}

// ---------------------------------------------------------------------------------------------
// Copy and sparse set

template <typename T> void TensorBase::copyFrom(Tensor in) {
  // Shapes must be equal, not merely of the same element count: [2, 3] does not copy into [3, 2].
  if(in->shape() != shape_)
    abortAt("valtren::TensorBase::copyFrom", __FILE__, __LINE__, "Can only copy tensors with equal shapes ({} != {})",
            in->shape(), shape_);
  if(in->type() != type_)
    abortAt("valtren::TensorBase::copyFrom", __FILE__, __LINE__, "Can only copy tensors with equal types ({} != {})",
            in->type(), type_);
  matchOrAbort<T>(type_);
  // Bytes move only when both sides are on the CPU. memcpy also requires that the two ranges do
  // not overlap.
  if(in->getDeviceId().type == DeviceType::cpu && onCpu() && in->size() != 0)
    std::memcpy(data(), in->data(), in->size() * sizeof(T));
}

void TensorBase::copyFrom(Tensor in) {
  // Choosing by this tensor's type is enough, because the typed copy aborts if the source differs.
  withPlainType(type_, "valtren::TensorBase::copyFrom", __LINE__, [&](auto native) {
    using U = decltype(native);
    copyFrom<U>(in);
  });
}

// Positions are flat element indices, not per-axis ones. Surplus values are ignored, and untouched
// elements keep what they had.
void TensorBase::setSparse(const std::vector<std::size_t>& positions, const std::vector<float>& values) {
  if(type_ != Type::float32)
    abortAt("valtren::TensorBase::setSparse", __FILE__, __LINE__,
            "Requested type ({}) and underlying type ({}) do not match", typeName<float>(), type_);
  // Positions come from callers' lists: check all of them before the first write.
  if(values.size() < positions.size())
    abortAt("valtren::TensorBase::setSparse", __FILE__, __LINE__, "Sparse set of {} positions has only {} values",
            positions.size(), values.size());
  std::size_t elements = size();
  for(std::size_t position : positions)
    if(position >= elements)
      abortAt("valtren::TensorBase::setSparse", __FILE__, __LINE__,
              "Sparse position {} is out of range for a tensor of {} elements", position, elements);
  // Comes after the checks, so bad positions abort on every device.
  if(!onCpu())
    return;
  float* out = data<float>();
  // Writes in list order, so for a repeated position the last value wins: positions {2, 2} with
  // values {1, 5} leave 5.
  for(std::size_t i = 0; i < positions.size(); ++i)
    out[positions[i]] = values[i];
}

// ---------------------------------------------------------------------------------------------
// Debug text

namespace {

template <typename T> double asDouble(T value) { return static_cast<double>(value); }
// Half precision goes through float16's own conversion to float first.
template <> double asDouble<float16>(float16 value) { return static_cast<double>(float16::toFloat(value)); }

// Integers are written as 64-bit integers of their signedness, floating values as double.
template <typename T> void writeValue(std::ostream& out, T value) {
  // Widening also makes 8-bit values print as numbers; a stream would write them as characters.
  if constexpr(std::is_floating_point<T>::value || std::is_same<T, float16>::value)
    out << asDouble(value);
  else if constexpr(std::is_signed<T>::value)
    out << static_cast<std::int64_t>(value);
  else
    out << static_cast<std::uint64_t>(value);
}

}  // namespace

template <typename T> std::string TensorBase::debug() {
  std::vector<T> values;
  get(values);

  std::vector<int> dims = shape_.dims();
  if(dims.empty())  // a shape without axes holds one element; show it as one row
    dims.push_back(1);
  int axes = static_cast<int>(dims.size());

  std::ostringstream out;
  // The address is cast to an integer because a stream would treat a uint8_t pointer as text and
  // read from it.
  out << shape_.toString() << " type=" << type_ << " device=" << getDeviceId().toString()
      << " ptr=" << reinterpret_cast<std::uintptr_t>(memory_->data()) << " bytes=" << memory_->size() << "\n";

  // Both settings last for the rest of the stream. Integer tensors therefore show a rounded norm
  // too: values 1 and 2 give 2, not 2.236.
  out << std::fixed << std::setprecision(isFloatType(type_) ? 8 : 0) << std::setfill(' ');

  // An empty tensor prints these start values. A NaN fails both comparisons and so leaves min and
  // max alone, but it turns the norm into NaN.
  double lowest = DBL_MAX, highest = -DBL_MAX, sum = 0.0;
  for(const T& value : values) {
    double x = asDouble(value);
    if(x > highest)
      highest = x;
    if(x < lowest)
      lowest = x;
    sum += x * x;
  }
  out << "min: " << lowest << " max: " << highest << " l2-norm: " << std::sqrt(sum) << "\n";

  std::vector<int> d(axes, 0);
  for(std::size_t i = 0; i < values.size(); ++i) {
    // Per-axis indices of element i, the last axis fastest.
    std::size_t rest = i;
    // For dims [2, 3, 4], element 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1 % 2 = 1, that is {1,
    // 1, 1}.
    for(int j = axes - 1; j >= 0; --j) {
      d[j] = static_cast<int>(rest % static_cast<std::size_t>(dims[j]));
      rest /= static_cast<std::size_t>(dims[j]);
    }

    bool shown = true;
    // Keeps the first and last five indices of each axis. An axis of 12 hides 5 and 6; one of 10
    // or fewer is shown whole.
    for(int j = 0; j < axes && shown; ++j)
      shown = d[j] < 5 || d[j] >= dims[j] - 5;
    if(!shown)
      continue;

    // A bracket opens for axis j only where it and all later axes are at 0; a blank keeps the
    // columns aligned otherwise. In a [2, 2] tensor the first row starts with "[[" and the second
    // with " [".
    if(d[axes - 1] == 0) {
      for(int j = 0; j < axes; ++j) {
        bool opens = true;
        for(int m = j; m < axes && opens; ++m)
          opens = d[m] == 0;
        out << (opens ? "[" : " ");
      }
      out << " ";
    }

    // The width applies to the next output only, so it is set again for each value.
    out << std::setw(12);
    writeValue(out, values[i]);
    out << " ";

    if(d[axes - 1] + 1 == dims[axes - 1]) {
      // Closes from the last axis outwards and stops at the first axis that has not reached its
      // end, so the final element closes them all.
      for(int j = axes - 1; j >= 0 && d[j] + 1 == dims[j]; --j)
        out << "]";
      out << "\n";
    }

    // Marks a gap after index 4 of an axis longer than 10. The walk moves outwards only while the
    // inner axis is at its end, so for [20, 3] the row marker follows element {4, 2}. A gap in the
    // last axis stays on the line; an outer one gets an indented line of its own.
    for(int j = axes - 1; j >= 0; --j) {
      if(d[j] == 4 && dims[j] > 10) {
        bool last = j == axes - 1;
        if(!last)
          out << std::string(j + 1, ' ');
        out << "... ";
        if(!last)
          out << "\n";
        break;
      }
      if(d[j] != dims[j] - 1)
        break;
    }
  }
  out << "\n";
  return out.str();
}

// Has its own switch because withPlainType refuses half precision, which can be printed.
std::string TensorBase::debug() {
  switch(type_) {
    case Type::int8: return debug<std::int8_t>();
    case Type::int16: return debug<std::int16_t>();
    case Type::int32: return debug<std::int32_t>();
    case Type::int64: return debug<std::int64_t>();
    case Type::uint8: return debug<std::uint8_t>();
    case Type::uint16: return debug<std::uint16_t>();
    case Type::uint32: return debug<std::uint32_t>();
    case Type::uint64: return debug<std::uint64_t>();
    case Type::float16: return debug<float16>();
    case Type::float32: return debug<float>();
    case Type::float64: return debug<double>();
    default: abortAt("valtren::TensorBase::debug", __FILE__, __LINE__, "Unknown type {}", type_);
  }
}

// ---------------------------------------------------------------------------------------------
// Instances: the ten arithmetic host types, half precision where the operation has it.

#define VALTREN_TENSOR_HOST_TYPE(T)                          \
  template T TensorBase::getConverted<T>(std::size_t);       \
  template void TensorBase::get<T>(std::vector<T>&);         \
  template T TensorBase::scalar<T>();                        \
  template void TensorBase::set<T>(T);                       \
  template void TensorBase::copyFrom<T>(Tensor);             \
  template std::string TensorBase::debug<T>();

// A host type missing from this list compiles in other files but finds no instance here to link
// to.
VALTREN_TENSOR_HOST_TYPE(std::int8_t)
VALTREN_TENSOR_HOST_TYPE(std::int16_t)
VALTREN_TENSOR_HOST_TYPE(std::int32_t)
VALTREN_TENSOR_HOST_TYPE(std::int64_t)
VALTREN_TENSOR_HOST_TYPE(std::uint8_t)
VALTREN_TENSOR_HOST_TYPE(std::uint16_t)
VALTREN_TENSOR_HOST_TYPE(std::uint32_t)
VALTREN_TENSOR_HOST_TYPE(std::uint64_t)
VALTREN_TENSOR_HOST_TYPE(float)
VALTREN_TENSOR_HOST_TYPE(double)

#undef VALTREN_TENSOR_HOST_TYPE

template void TensorBase::get<float16>(std::vector<float16>&);
template std::string TensorBase::debug<float16>();

// Writing from a pointer range is instantiated for these three element types only.
template void TensorBase::set<std::uint32_t>(const std::uint32_t*, const std::uint32_t*);
template void TensorBase::set<float>(const float*, const float*);
template void TensorBase::set<float16>(const float16*, const float16*);

}  // namespace valtren
