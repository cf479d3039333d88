#pragma once

// YAML scalar text of a floating-point option value: one digit more than the type guarantees
// (7 significant digits for float, 16 for double), and the YAML spellings of infinity and NaN.

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

namespace valtren {
namespace cli {

template <class T>
std::string floatOptionText(T value) {
  static_assert(std::is_floating_point_v<T>, "for float and double");
  if(std::isnan(value))
    return ".nan";
  if(std::isinf(value))
    return value > 0 ? ".inf" : "-.inf";
  std::ostringstream out;
  out.precision(std::numeric_limits<T>::digits10 + 1);
  out << value;
  return out.str();
}

}  // namespace cli
}  // namespace valtren
