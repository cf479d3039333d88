/*
 * Picks out float matrices by type, shape and name, and scales one to integers from -127 to 127.
 * quantised relies on what isProductWeight tests: two dimensions and float data.
 */
#include "product_weights.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace valtren {
namespace reference {

bool isProductWeight(const io::Item& item) {
  if(item.type != Type::float32 || item.shape.size() != 2)
    return false;
  auto at = item.name.rfind("_W");
  if(at == std::string::npos)
    return false;
  // The last "_W" counts and may end the name: "a_W" and "a_W_Wq" pass, "a_W_q" does not.
  for(std::size_t i = at + 2; i < item.name.size(); ++i)
    if(!std::islower(static_cast<unsigned char>(item.name[i])) && !std::isdigit(static_cast<unsigned char>(item.name[i])))
      return false;
  return true;
}

io::Item quantised(const io::Item& item) {
  std::size_t n = static_cast<std::size_t>(item.shape.elements());
  const float* w = reinterpret_cast<const float*>(item.bytes.data());
  float maxAbs = 0.f;
  for(std::size_t i = 0; i < n; ++i)
    maxAbs = std::max(maxAbs, std::fabs(w[i]));
  // A largest magnitude of 0.5 gives 254, so 0.25 becomes 63.5 and rounds to 64. An all-zero
  // matrix takes 1, which avoids dividing by zero.
  float multiplier = maxAbs > 0.f ? 127.f / maxAbs : 1.f;
  io::Item out;
  out.name = item.name;
  out.type = Type::kwantmul8;
  out.shape = item.shape;
  out.bytes.resize(n + sizeof(float));
  std::size_t rows = static_cast<std::size_t>(item.shape[0]), cols = static_cast<std::size_t>(item.shape[1]);
  for(std::size_t r = 0; r < rows; ++r)
    for(std::size_t c = 0; c < cols; ++c) {
      float q = std::nearbyint(w[r * cols + c] * multiplier);
      // Column c starts at c * rows: in a [2, 3] matrix element (0, 1) moves from index 1 to 2.
      out.bytes[c * rows + r] = static_cast<char>(static_cast<std::int8_t>(std::max(-127.f, std::min(127.f, q))));
    }
  std::memcpy(out.bytes.data() + n, &multiplier, sizeof(float));
  return out;
}

}  // namespace reference
}  // namespace valtren
