#pragma once

// Element type codes shared by tensors, model files and kernels: the low byte is the width of one
// element in bytes, the bits above say what kind of number (or packed layout) it is.

#include "common/float16.h"

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace valtren {

enum class TypeKind : std::size_t {
  signedIntKind = 0x0100,
  unsignedIntKind = 0x0200,
  floatKind = 0x0400,
  packedKind = 0x0800,
  avx2Kind = 0x1000,
  avx512Kind = 0x2000,
  // Prepared for the integer products; such a tensor carries a float32 multiplier after its values.
  kwantmulKind = 0x4000,
};

enum class Type : std::size_t {
  int8 = 0x0101,
  int16 = 0x0102,
  int32 = 0x0104,
  int64 = 0x0108,

  uint8 = 0x0201,
  uint16 = 0x0202,
  uint32 = 0x0204,
  uint64 = 0x0208,

  float16 = 0x0402,
  float32 = 0x0404,
  float64 = 0x0408,

  packed16 = 0x0802,
  packed8avx2 = 0x1801,
  packed8avx512 = 0x2801,

  kwantmul8 = 0x4101,
  kwantmul16 = 0x4102,
};

inline std::size_t hasKind(Type type, TypeKind kind) {
  return static_cast<std::size_t>(type) & static_cast<std::size_t>(kind);
}
inline std::size_t elementSize(Type type) { return static_cast<std::size_t>(type) & 0xFF; }

inline bool isSignedIntType(Type type) { return hasKind(type, TypeKind::signedIntKind) != 0; }
inline bool isUnsignedIntType(Type type) { return hasKind(type, TypeKind::unsignedIntKind) != 0; }
inline bool isFloatType(Type type) { return hasKind(type, TypeKind::floatKind) != 0; }
inline bool isPackedType(Type type) { return hasKind(type, TypeKind::packedKind) != 0; }
inline bool isKwantmulType(Type type) { return hasKind(type, TypeKind::kwantmulKind) != 0; }
inline bool isFloat16Type(Type type) { return type == Type::float16; }

// The name of a code; empty for a value that is not one of the codes above.
const char* typeToName(Type type);
std::string toString(Type type);
std::ostream& operator<<(std::ostream& out, Type type);

// Exact, case-sensitive; anything else aborts.
Type typeFromString(const std::string& name);

// Name and code of the native element types; declared for the arithmetic types only.
template <typename T> std::string typeName();
template <typename T> Type typeOf();

#define VALTREN_NATIVE_TYPE(native, code)                        \
  template <> inline std::string typeName<native>() { return #code; } \
  template <> inline Type typeOf<native>() { return Type::code; }

VALTREN_NATIVE_TYPE(std::int8_t, int8)
VALTREN_NATIVE_TYPE(std::int16_t, int16)
VALTREN_NATIVE_TYPE(std::int32_t, int32)
VALTREN_NATIVE_TYPE(std::int64_t, int64)
VALTREN_NATIVE_TYPE(std::uint8_t, uint8)
VALTREN_NATIVE_TYPE(std::uint16_t, uint16)
VALTREN_NATIVE_TYPE(std::uint32_t, uint32)
VALTREN_NATIVE_TYPE(std::uint64_t, uint64)
VALTREN_NATIVE_TYPE(valtren::float16, float16)
VALTREN_NATIVE_TYPE(float, float32)
VALTREN_NATIVE_TYPE(double, float64)

#undef VALTREN_NATIVE_TYPE

namespace detail {
[[noreturn]] void typeMismatch(const std::string& requested, Type actual);
}

// Run before reinterpreting memory of the given type as T.
template <typename T> void matchOrAbort(Type type) {
  if(type != typeOf<T>())
    detail::typeMismatch(typeName<T>(), type);
}

template <typename ReturnType> struct NumericLimits {
  ReturnType max;
  ReturnType lowest;

  NumericLimits(Type type) { setLimits(type); }
  void setLimits(Type type);
};

template <> void NumericLimits<float>::setLimits(Type type);

}  // namespace valtren

// Formatted out of line, so that this header needs only the core of the formatting library.
template <> struct fmt::formatter<valtren::Type> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(valtren::Type type, fmt::format_context& ctx) const;
};
