#pragma once

// Read-only view of a YAML option tree, built for lookups: scalars are typed once, map keys become
// 64-bit hashes, and every map places its children with a perfect hash of its own. A lookup is one
// pass over the key text, two short mixing passes, two array reads and one compare.

#include "common/logging.h"
#include "common/yaml_load.h"

#include <yaml-cpp/yaml.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace valtren {

// Owning, type-erased holder of one value. Readers that know what they stored use as<T>() directly.
class any_type {
public:
  struct base {
    virtual void destroy() = 0;                           // destroys and frees the holder
    virtual bool holds(const void* typeToken) const = 0;  // true when the held type has this token
    virtual base* clone() const = 0;

  protected:
    virtual ~base() = default;
  };

  template <class T>
  struct data final : base {
    template <class... Args>
    explicit data(Args&&... args) : value(std::forward<Args>(args)...) {}
    void destroy() override { delete this; }
    bool holds(const void* typeToken) const override { return typeToken == token<T>(); }
    base* clone() const override { return new data<T>(value); }
    T value;
  };

  // One distinct address per type within the process.
  template <class T>
  static const void* token() {
    static const char tag = 0;
    return &tag;
  }

  any_type() noexcept = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, any_type>>>
  any_type(T&& value) : content_(new data<std::decay_t<T>>(std::forward<T>(value))) {}
  any_type(const any_type& other) : content_(other.content_ ? other.content_->clone() : nullptr) {}
  any_type(any_type&& other) noexcept : content_(other.content_) { other.content_ = nullptr; }
  any_type& operator=(any_type other) noexcept {
    swap(other);
    return *this;
  }
  ~any_type() {
    if(content_)
      content_->destroy();
  }

  void swap(any_type& other) noexcept { std::swap(content_, other.content_); }
  bool empty() const noexcept { return content_ == nullptr; }
  template <class T>
  bool is() const noexcept {
    return content_ && content_->holds(token<T>());
  }

  // Unchecked access: the caller stored a T.
  template <class T>
  T& as() noexcept {
    assert(is<T>());
    return static_cast<data<T>*>(content_)->value;
  }
  template <class T>
  const T& as() const noexcept {
    assert(is<T>());
    return static_cast<const data<T>*>(content_)->value;
  }

private:
  base* content_ = nullptr;
};

// The 64-bit hash of an option key: FNV-1a with each byte taken as a signed 8-bit value.
constexpr uint64_t optionKeyHash(const char* key) noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;
  for(; *key; ++key) {
    h ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*key)));
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Hash-and-displace table over distinct 64-bit keys, power-of-two sizes, 32-bit displacements.
struct PerfectHashTable {
  uint32_t seed = 123456;
  uint64_t bucketCount = 0;
  uint64_t slotCount = 0;
  std::unique_ptr<uint32_t[]> displacements;
};

namespace detail {
constexpr uint32_t rotl32(uint32_t x, int r) noexcept { return (x << r) | (x >> (32 - r)); }
constexpr uint32_t phMix(uint32_t x, uint32_t h) noexcept {
  x *= 0xcc9e2d51u;
  x = rotl32(x, 15);
  x *= 0x1b873593u;
  h ^= x;
  h = rotl32(h, 13);
  return h * 5 + 0xe6546b64u;
}
constexpr uint32_t phFinish(uint32_t h) noexcept {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  return h ^ (h >> 16);
}
}  // namespace detail

// The mixing steps of the table: the bucket hash of a key, and its slot hash under displacement d.
constexpr uint32_t perfectHashBucketHash(uint64_t key, uint32_t seed) noexcept {
  return detail::phFinish(detail::phMix(static_cast<uint32_t>(key >> 32), detail::phMix(static_cast<uint32_t>(key), seed)));
}
constexpr uint32_t perfectHashSlotHash(uint32_t displacement, uint64_t key, uint32_t seed) noexcept {
  return detail::phFinish(detail::phMix(static_cast<uint32_t>(key >> 32),
                                        detail::phMix(static_cast<uint32_t>(key), detail::phMix(displacement, seed))));
}

// 0 on success, ERANGE when a size cannot be represented, EINVAL for repeated keys, ENOMEM when
// memory runs out. On failure the table is left empty.
int buildPerfectHash(PerfectHashTable& table, const uint64_t* keys, size_t count);

// The slot of a key; a key that was not built in still gets some slot below slotCount.
inline uint32_t perfectHashSlot(const PerfectHashTable& table, uint64_t key) noexcept {
  uint32_t bucket = perfectHashBucketHash(key, table.seed) & static_cast<uint32_t>(table.bucketCount - 1);
  return perfectHashSlotHash(table.displacements[bucket], key, table.seed)
         & static_cast<uint32_t>(table.slotCount - 1);
}

class PerfectHash {
public:
  explicit PerfectHash(const std::vector<uint64_t>& keys);
  PerfectHash(const uint64_t* keys, size_t count);
  PerfectHash(const PerfectHash&) = delete;
  PerfectHash& operator=(const PerfectHash&) = delete;

  uint32_t operator[](uint64_t key) const noexcept { return perfectHashSlot(table_, key); }
  size_t size() const noexcept { return table_.slotCount; }
  const PerfectHashTable& table() const noexcept { return table_; }

private:
  PerfectHashTable table_;
};

namespace detail {
// A map key as text; only scalar keys have one (a null key throws the library's bad conversion).
std::string yamlKeyText(const YAML::Node& key);
}  // namespace detail

class FastOpt {
public:
  enum class NodeKind : int32_t { Null = 0, Bool = 1, Int64 = 2, Float64 = 3, String = 4, Sequence = 5, Map = 6 };

  // What a failed lookup yields: a slot that is always empty.
  static const std::unique_ptr<FastOpt> emptySlot;

  // Nesting deeper than this is refused: an alias inside its own anchor would nest for ever.
  // Text read through loadYaml meets the same bound already, with its source named.
  static constexpr size_t kMaxDepth = kMaxYamlDepth;

  FastOpt() noexcept = default;  // a Null root
  // depth: how far below the root the node lies.
  explicit FastOpt(const YAML::Node& node, uint64_t keyHash = 0, size_t depth = 0);
  FastOpt(const FastOpt&) = delete;
  FastOpt& operator=(const FastOpt&) = delete;
  ~FastOpt() = default;

  // Exchanges everything but keyHash_.
  void swap(FastOpt& other) noexcept;

  // The child of a map for a key hash, or nullptr: one probe and one compare.
  const FastOpt* find(uint64_t keyHash) const noexcept {
    if(kind_ != NodeKind::Map || count_ == 0)
      return nullptr;
    const FastOpt* child = array_[(*ph_)[keyHash]].get();
    return child && child->keyHash_ == keyHash ? child : nullptr;
  }
  bool has(uint64_t keyHash) const noexcept { return find(keyHash) != nullptr; }
  bool has(const char* key) const noexcept { return has(optionKeyHash(key)); }

  // Map: child by key hash; sequence: child by position. Aborts when there is none.
  const FastOpt& operator[](uint64_t keyOrPosition) const;
  const FastOpt& operator[](const char* key) const { return (*this)[optionKeyHash(key)]; }
  const FastOpt& operator[](int position) const { return (*this)[static_cast<uint64_t>(static_cast<int64_t>(position))]; }

  const std::unique_ptr<FastOpt>& childAt(size_t position) const noexcept;
  const std::unique_ptr<FastOpt>& childForHash(uint64_t keyHash) const noexcept;

  NodeKind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == NodeKind::Null; }
  bool isScalar() const noexcept { return kind_ >= NodeKind::Bool && kind_ <= NodeKind::String; }
  bool isSequence() const noexcept { return kind_ == NodeKind::Sequence; }
  bool isMap() const noexcept { return kind_ == NodeKind::Map; }
  uint64_t keyHash() const noexcept { return keyHash_; }
  size_t size() const noexcept { return count_; }
  size_t slotCount() const noexcept { return array_.size(); }
  const PerfectHash* perfectHash() const noexcept { return ph_.get(); }

  // The typed value of a Bool (bool), Int64 (int64_t), Float64 (double) or String (std::string) node.
  template <class T>
  const T& value() const noexcept {
    return value_.as<T>();
  }
  // The scalar's text as the YAML tree held it; numbers read as text come back unchanged.
  const std::string& text() const noexcept { return kind_ == NodeKind::String ? value_.as<std::string>() : text_; }

  // Builders; each expects a fresh node.
  void makeNull();
  void makeScalar(const YAML::Node& node);
  void makeSequence(const std::vector<YAML::Node>& elements, size_t depth = 0);
  void makeMap(const std::map<uint64_t, YAML::Node>& nodesByHash, size_t depth = 0);

private:
  // Destroyed in reverse: children, then the table, then the value.
  any_type value_;
  std::string text_;  // original text of Bool, Int64 and Float64 nodes
  std::unique_ptr<PerfectHash> ph_;
  std::vector<std::unique_ptr<FastOpt>> array_;
  NodeKind kind_ = NodeKind::Null;
  uint64_t keyHash_ = 0;
  uint64_t count_ = 0;
};

namespace fastopt_helpers {

// One stored scalar form (bool, int64_t, double, std::string) to a target type.
template <class To, class From>
struct Convert {
  static To apply(const From& value) noexcept { return static_cast<To>(value); }
};

template <>
struct Convert<int, int64_t> {
  static int apply(const int64_t& v) noexcept { return static_cast<int32_t>(static_cast<uint32_t>(v)); }  // low 32 bits
};
// Out-of-range values saturate and NaN gives 0, so no read is undefined.
template <>
struct Convert<int, double> {
  static int apply(const double& v) noexcept {
    if(v != v)
      return 0;
    if(v >= 2147483648.0)
      return 2147483647;
    if(v <= -2147483649.0)
      return -2147483647 - 1;
    return static_cast<int>(v);
  }
};
template <>
struct Convert<uint64_t, int64_t> {
  static uint64_t apply(const int64_t& v) noexcept { return static_cast<uint64_t>(v); }
};
// Negative values wrap like negative integers do (-1 reads as all bits set).
template <>
struct Convert<uint64_t, double> {
  static uint64_t apply(const double& v) noexcept {
    if(v != v)
      return 0;
    if(v >= 18446744073709551616.0)
      return ~uint64_t(0);
    if(v >= 9223372036854775808.0)
      return static_cast<uint64_t>(v);
    if(v >= -9223372036854775808.0)
      return static_cast<uint64_t>(static_cast<int64_t>(v));
    return uint64_t(1) << 63;
  }
};
template <>
struct Convert<std::string, bool> {
  static std::string apply(const bool& v) { return v ? "1" : "0"; }
};
// There is no text-to-value conversion: whether a scalar is a number is settled when the view is built.
template <> struct Convert<bool, std::string> { [[noreturn]] static bool apply(const std::string& v); };
template <> struct Convert<int, std::string> { [[noreturn]] static int apply(const std::string& v); };
template <> struct Convert<float, std::string> { [[noreturn]] static float apply(const std::string& v); };
template <> struct Convert<uint64_t, std::string> { [[noreturn]] static uint64_t apply(const std::string& v); };

namespace detail {
template <class T>
T scalarAs(const FastOpt& node) {
  switch(node.kind()) {
    case FastOpt::NodeKind::Bool: return Convert<T, bool>::apply(node.value<bool>());
    case FastOpt::NodeKind::Int64: return Convert<T, int64_t>::apply(node.value<int64_t>());
    case FastOpt::NodeKind::Float64: return Convert<T, double>::apply(node.value<double>());
    default: return Convert<T, std::string>::apply(node.value<std::string>());
  }
}
}  // namespace detail

// A view node as T. Defined for bool, int, float, uint64_t (size_t), std::string and vectors of
// int, uint64_t, float and std::string.
template <class T>
struct As {
  static_assert(sizeof(T) == 0, "no option conversion for this type");
};

template <>
struct As<bool> {
  static bool apply(const FastOpt& node) {
    ABORT_UNLESS(node.isScalar(), "Node is not a scalar node");
    return detail::scalarAs<bool>(node);
  }
};
template <>
struct As<int> {
  static int apply(const FastOpt& node) {
    ABORT_UNLESS(node.isScalar(), "Node is not a scalar node");
    return detail::scalarAs<int>(node);
  }
};
template <>
struct As<float> {
  static float apply(const FastOpt& node) {
    ABORT_UNLESS(node.isScalar(), "Node is not a scalar node");
    return detail::scalarAs<float>(node);
  }
};
template <>
struct As<uint64_t> {
  static uint64_t apply(const FastOpt& node) {
    ABORT_UNLESS(node.isScalar(), "Node is not a scalar node");
    return detail::scalarAs<uint64_t>(node);
  }
};
// A number read as text is the text it was written as ("010", "1.10"); a bool reads as 1 or 0.
template <>
struct As<std::string> {
  static std::string apply(const FastOpt& node) {
    ABORT_UNLESS(node.isScalar(), "Node is not a scalar node");
    if(node.kind() == FastOpt::NodeKind::Bool)
      return Convert<std::string, bool>::apply(node.value<bool>());
    return node.text();
  }
};
template <> struct As<std::vector<int>> { static std::vector<int> apply(const FastOpt& node); };
template <> struct As<std::vector<uint64_t>> { static std::vector<uint64_t> apply(const FastOpt& node); };
template <> struct As<std::vector<float>> { static std::vector<float> apply(const FastOpt& node); };
template <> struct As<std::vector<std::string>> { static std::vector<std::string> apply(const FastOpt& node); };

}  // namespace fastopt_helpers
}  // namespace valtren
