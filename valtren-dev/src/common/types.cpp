/*
 * Translates element type codes to names and back through one table, and gives the float range of
 * the native types. Stream output, toString and fmt formatting all go through typeToName, so they
 * agree on the spelling. An unlisted code yields an empty name, while an unlisted name aborts.
 */
#include "common/types.h"

#include "common/logging.h"

#include <fmt/format.h>

#include <cfloat>
#include <cstring>
#include <limits>
#include <ostream>

namespace valtren {

namespace {

struct NamedType {
  const char* name;
  Type type;
};

// Both lookups scan this table from the top. A type missing here prints as nothing and cannot be
// parsed by name.
constexpr NamedType kTypes[] = {
    {"int8", Type::int8},         {"int16", Type::int16},           {"int32", Type::int32},
    {"int64", Type::int64},       {"uint8", Type::uint8},           {"uint16", Type::uint16},
    {"uint32", Type::uint32},     {"uint64", Type::uint64},         {"float16", Type::float16},
    {"float32", Type::float32},   {"float64", Type::float64},       {"packed16", Type::packed16},
    {"packed8avx2", Type::packed8avx2}, {"packed8avx512", Type::packed8avx512},
    {"kwantmul8", Type::kwantmul8}, {"kwantmul16", Type::kwantmul16},
};

}  // namespace

const char* typeToName(Type type) {
  for(const auto& entry : kTypes)
    if(entry.type == type)
      return entry.name;
  return "";
}

std::string toString(Type type) { return typeToName(type); }

std::ostream& operator<<(std::ostream& out, Type type) { return out << typeToName(type); }

Type typeFromString(const std::string& name) {
  for(const auto& entry : kTypes)
    if(name == entry.name)
      return entry.type;
  ABORT("Unknown type {}", name);
}

namespace detail {
void typeMismatch(const std::string& requested, Type actual) {
  abortAt("valtren::matchOrAbort", __FILE__, __LINE__, "Requested type ({}) and underlying type ({}) do not match",
          requested, actual);
}
}  // namespace detail

template <> void NumericLimits<float>::setLimits(Type type) {
  // The argument serves only to carry the type; its value is ignored. For int8 the result is 127
  // and -128. Wide integer limits are rounded to the nearest float: the int32 maximum 2147483647
  // becomes 2147483648.
  auto set = [this](auto native) {
    using T = decltype(native);
    max = static_cast<float>(std::numeric_limits<T>::max());
    lowest = static_cast<float>(std::numeric_limits<T>::lowest());
  };
  switch(type) {
    case Type::int8: set(std::int8_t()); break;
    case Type::int16: set(std::int16_t()); break;
    case Type::int32: set(std::int32_t()); break;
    case Type::int64: set(std::int64_t()); break;
    case Type::uint8: set(std::uint8_t()); break;
    case Type::uint16: set(std::uint16_t()); break;
    case Type::uint32: set(std::uint32_t()); break;
    case Type::uint64: set(std::uint64_t()); break;
    // float64 limits are clamped to what the float32 result can hold.
    case Type::float32:
    case Type::float64:
      max = FLT_MAX;
      lowest = -FLT_MAX;
      break;
    case Type::float16:
      abortAt("valtren::NumericLimits<float>::setLimits", __FILE__, __LINE__, "Broken type {}", type);
    // The packed and kwantmul codes land here too, even though the table has names for them.
    default:
      abortAt("valtren::NumericLimits<float>::setLimits", __FILE__, __LINE__, "Unknown type {}", type);
  }
}

}  // namespace valtren

// Delegating to the string formatter lets width and alignment work as they do for text.
fmt::format_context::iterator fmt::formatter<valtren::Type>::format(valtren::Type type, fmt::format_context& ctx) const {
  return fmt::formatter<fmt::string_view>::format(valtren::typeToName(type), ctx);
}
