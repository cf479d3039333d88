#pragma once

// The parameters an inference graph has found again by name, kept where one lookup reaches them.
// A search builds every step from the same few dozen names; each walk through the parameter
// table touches a bucket, a node, the name's bytes and the parameter, all swept out of the caches
// by the weights of the step before. An entry holds for as long as its table is unchanged.

#include "common/shape.h"
#include "common/types.h"
#include "graph/chainable.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace valtren {

class Parameters;

// A parameter's name as up to three pieces (a layer's prefix, the kind, a suffix), put together
// only when a lookup misses: a step asks for each of its parameters by such a name.
struct ParamName {
  std::string_view first, middle, last;

  std::size_t size() const { return first.size() + middle.size() + last.size(); }
  std::string joined() const;
};

class FoundParams {
public:
  // The parameter remembered under nameSpace::name, when its table has not changed since and the
  // request is one that found it: the same shape and fixedness, and the table's type when the type
  // is specified. Null otherwise.
  Expr find(const std::string& nameSpace,
            const ParamName& name,
            const Shape& shape,
            Type elementType,
            bool typeSpecified,
            bool fixed) const;
  // Names too long or shapes of more axes than an entry holds are not kept.
  void remember(const std::string& nameSpace,
                const std::string& name,
                const Expr& p,
                const Parameters& table,
                bool fixed);
  void clear();

private:
  static constexpr std::size_t kKeyBytes = 46;
  static constexpr std::size_t kAxes = 4;
  struct Entry {
    std::uint8_t spaceLength = 0, nameLength = 0;
    char key[kKeyBytes];
    std::uint8_t axes = 0;
    bool fixed = false;
    int dims[kAxes];
    Type tableType = Type::float32;
    std::uint64_t hash = 0;
    const Parameters* table = nullptr;
    std::uint64_t version = 0;
    Expr p;
  };
  // In the order they were first asked for, which is the order every step asks again: the entry
  // after the last one found is tried first, and consecutive lookups read consecutive memory.
  std::vector<Entry> entries_;
  // Open addressing over entries_, index + 1 (0 empty), for any other order.
  std::vector<std::uint32_t> slots_;
  mutable std::size_t next_ = 0;

  static std::uint64_t hashOf(const std::string& nameSpace, const ParamName& name);
  static bool matches(const Entry& e, const std::string& nameSpace, const ParamName& name);
  // The entry under that key, or entries_.size().
  std::size_t indexOf(const std::string& nameSpace, const ParamName& name, std::uint64_t hash) const;
  void insertSlot(std::size_t index);
};

}  // namespace valtren
