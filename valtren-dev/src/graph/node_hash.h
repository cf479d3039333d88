#pragma once

// Hashing used for node memoisation: 64-bit FNV-1a over little-endian bytes, folded into a running
// hash with the golden-ratio mix. Node classes with members beyond their children fold each
// member in with hashCombine(h, hashValue(member)).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace valtren {
namespace hashing {

constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnvPrime = 0x100000001b3ULL;

inline std::uint64_t fnv1a(const void* data, std::size_t length) {
  std::uint64_t h = fnvOffsetBasis;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for(std::size_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= fnvPrime;
  }
  return h;
}

// The bytes of an integer, least significant first, whatever the host order.
template <typename T> inline std::uint64_t fnv1aLittleEndian(T value) {
  auto v = static_cast<std::uint64_t>(value);
  unsigned char bytes[sizeof(T)];
  for(std::size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  return fnv1a(bytes, sizeof(T));
}

inline std::uint64_t hashValue(std::uint64_t v) { return fnv1aLittleEndian<std::uint64_t>(v); }
inline std::uint64_t hashValue(std::int64_t v) { return fnv1aLittleEndian<std::uint64_t>(static_cast<std::uint64_t>(v)); }
inline std::uint64_t hashValue(std::uint32_t v) { return fnv1aLittleEndian<std::uint32_t>(v); }
inline std::uint64_t hashValue(std::int32_t v) { return fnv1aLittleEndian<std::uint32_t>(static_cast<std::uint32_t>(v)); }
inline std::uint64_t hashValue(bool v) { return fnv1aLittleEndian<std::uint8_t>(v ? 1 : 0); }
// -0.0 and +0.0 compare equal, so they hash alike.
inline std::uint64_t hashValue(float v) {
  if(v == 0.f)
    v = 0.f;
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return fnv1aLittleEndian<std::uint32_t>(bits);
}
inline std::uint64_t hashValue(const std::string& s) { return fnv1a(s.data(), s.size()); }
inline std::uint64_t hashValue(const void* p) {
  return fnv1aLittleEndian<std::uint64_t>(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)));
}

inline std::uint64_t combine(std::uint64_t h, std::uint64_t v) {
  return h ^ (v + 0x9e3779b9ULL + (h << 6) + (h >> 2));
}

template <typename T> inline void hashCombine(std::size_t& h, const T& member) {
  h = static_cast<std::size_t>(combine(h, hashValue(member)));
}

}  // namespace hashing
}  // namespace valtren
