/*
 * Remembers parameters by namespace and name, so that a repeated request need not go through the
 * parameter table. A lookup tries the entry after the last hit, then probes the hash slots;
 * remembering a parameter fills an entry and, for a new key, a slot. Both move the cursor next_,
 * which a const lookup changes too. Entries are overwritten in place or dropped all at once, so
 * the indices held in slots stay right.
 */
#include "graph/found_params.h"

#include "graph/parameters.h"

#include <cstring>
#include <limits>

namespace valtren {

std::string ParamName::joined() const {
  std::string name;
  name.reserve(size());
  name.append(first).append(middle).append(last);
  return name;
}

std::uint64_t FoundParams::hashOf(const std::string& nameSpace, const ParamName& name) {
  // FNV-1a over the namespace, a separator and the name: the key is never put together.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    // Read as unsigned char, a byte of 0x80 or more does not sign-extend into the upper bits of h.
    for(unsigned char c : s)
      h = (h ^ c) * 1099511628211ull;
  };
  mix(nameSpace);
  // Keeps "ab" with "c" apart from "a" with "bc". The name's own pieces get no separator: remember
  // passes a name whole and find passes it cut up, and both must hash alike.
  h = (h ^ 0xffu) * 1099511628211ull;
  mix(name.first);
  mix(name.middle);
  mix(name.last);
  return h;
}

namespace {

// Whether the n bytes at a and b are the same: names of a few dozen bytes, where a call to the
// library's comparison for each of a lookup's four pieces cost more than the comparing.
inline bool sameBytes(const char* a, const char* b, std::size_t n) {
  auto word = [](const char* p) {
    // Copied, not cast: the pieces of a key start at any offset, so the words may be unaligned.
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if(n >= 8) {
    std::size_t i = 0;
    // Leaves one to eight bytes for the final read. With n = 20 it compares the words at 0 and 8,
    // then bytes 12 to 19 follow; with n = 8 it does not run.
    for(; i + 8 < n; i += 8)
      if(word(a + i) != word(b + i))
        return false;
    return word(a + n - 8) == word(b + n - 8);  // the last eight, overlapping the ones before
  }
  for(std::size_t i = 0; i < n; ++i)
    if(a[i] != b[i])
      return false;
  return true;
}

}  // namespace

bool FoundParams::matches(const Entry& e, const std::string& nameSpace, const ParamName& name) {
  if(e.spaceLength != nameSpace.size() || e.nameLength != name.size())
    return false;
  const char* key = e.key;
  for(std::string_view piece : {std::string_view(nameSpace), name.first, name.middle, name.last}) {
    if(!sameBytes(key, piece.data(), piece.size()))
      return false;
    key += piece.size();
  }
  return true;
}

std::size_t FoundParams::indexOf(const std::string& nameSpace, const ParamName& name, std::uint64_t hash) const {
  if(slots_.empty())
    return entries_.size();
  const std::size_t mask = slots_.size() - 1;
  // An empty slot ends the probe, and there is always one: insertSlot keeps at least half of them
  // free.
  for(std::size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const std::size_t index = slots_[i] - 1;
    if(entries_[index].hash == hash && matches(entries_[index], nameSpace, name))
      return index;
  }
  return entries_.size();
}

Expr FoundParams::find(const std::string& nameSpace,
                       const ParamName& name,
                       const Shape& shape,
                       Type elementType,
                       bool typeSpecified,
                       bool fixed) const {
  std::size_t index = next_;
  if(index >= entries_.size() || !matches(entries_[index], nameSpace, name))
    index = indexOf(nameSpace, name, hashOf(nameSpace, name));
  if(index == entries_.size())
    return nullptr;
  // The cursor moves on even when the request is turned down below, since the position in the
  // order was still right.
  next_ = index + 1;
  const Entry& e = entries_[index];
  // The table is held by a bare pointer and read here, so it must outlive its entries.
  if(e.version != e.table->version() || e.fixed != fixed || (typeSpecified && e.tableType != elementType)
     || shape.size() != e.axes)
    return nullptr;
  for(std::size_t a = 0; a < e.axes; ++a)
    if(shape[a] != e.dims[a])
      return nullptr;
  return e.p;
}

void FoundParams::remember(const std::string& nameSpace,
                           const std::string& name,
                           const Expr& p,
                           const Parameters& table,
                           bool fixed) {
  const Shape& shape = p->shape();
  if(nameSpace.size() + name.size() > kKeyBytes || shape.size() > kAxes
     || entries_.size() >= std::numeric_limits<std::uint32_t>::max() / 2)
    return;
  const ParamName key{name, {}, {}};
  const std::uint64_t hash = hashOf(nameSpace, key);
  std::size_t index = indexOf(nameSpace, key, hash);
  // A known key keeps its entry and slot, and only the parameter's details are refreshed.
  if(index == entries_.size()) {
    entries_.emplace_back();
    Entry& e = entries_.back();
    e.hash = hash;
    e.spaceLength = static_cast<std::uint8_t>(nameSpace.size());
    e.nameLength = static_cast<std::uint8_t>(name.size());
    std::memcpy(e.key, nameSpace.data(), nameSpace.size());
    std::memcpy(e.key + nameSpace.size(), name.data(), name.size());
    insertSlot(index);
  }
  Entry& e = entries_[index];
  e.axes = static_cast<std::uint8_t>(shape.size());
  for(std::size_t a = 0; a < shape.size(); ++a)
    e.dims[a] = shape[a];
  e.fixed = fixed;
  e.tableType = table.getElementType();
  e.table = &table;
  e.version = table.version();
  e.p = p;
  next_ = index + 1;
}

void FoundParams::insertSlot(std::size_t index) {
  // The new entry is already counted. The 33rd finds 64 slots too few (66 > 64) and gets 256, the
  // first doubling to reach 132. The calls that refill the slots cannot grow them again.
  if(2 * entries_.size() > slots_.size()) {
    std::size_t size = 64;
    while(size < 4 * entries_.size())
      size *= 2;
    slots_.assign(size, 0);
    for(std::size_t i = 0; i + 1 < entries_.size(); ++i)
      insertSlot(i);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = entries_[index].hash & mask;
  while(slots_[i] != 0)
    i = (i + 1) & mask;
  slots_[i] = static_cast<std::uint32_t>(index + 1);
}

void FoundParams::clear() {
  entries_.clear();
  slots_.clear();
  next_ = 0;
}

}  // namespace valtren
