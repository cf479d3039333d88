/*
 * Works on single items: their size, conversion between float and half, and text stored as int8
 * data. The size follows from type and shape, while an owned item's bytes may differ from it, so
 * code that reads the data checks the real length first. appendTextItem() stores text with a
 * closing NUL, and getYamlFromModel() finds such an item by name and parses the text up to that
 * NUL.
 */
#include "common/io_item.h"

#include "common/logging.h"
#include "common/yaml_load.h"

#include <yaml-cpp/yaml.h>

#include <cstring>

namespace valtren {
namespace io {

// Gives the size that type and shape call for, not the bytes held. A float32 item of shape {2, 3}
// needs 24 bytes; types accepted by isKwantmulType() need one float more.
std::size_t Item::size() const {
  std::size_t bytesNeeded = elementSize(type) * static_cast<std::size_t>(shape.elements());
  return isKwantmulType(type) ? bytesNeeded + sizeof(float) : bytesNeeded;
}

namespace {

template <typename From, typename To> To convertValue(From value);
template <> float convertValue<float, float>(float value) { return value; }
template <> float convertValue<float16, float>(float16 value) { return float16::toFloat(value); }
template <> float16 convertValue<float, float16>(float value) { return float16::fromFloat(value); }
template <> float16 convertValue<float16, float16>(float16 value) { return value; }

// Rebuilds the data in a new buffer and leaves the item owning it. Six floats turned into halves
// go from 24 bytes to 12. Even with equal types, a mapped item becomes an owned copy and bytes
// beyond the shape's need are dropped.
template <typename From, typename To> void convertItem(Item& item) {
  std::size_t count = item.size() / sizeof(From);
  // Readers keep stored lengths, so an item may hold fewer bytes than its shape says.
  std::size_t available = item.mapped ? item.size() : item.bytes.size();
  ABORT_IF(count * sizeof(From) > available, "Item '{}' holds {} bytes but its {} and type {} need {}", item.name,
           available, item.shape, item.type, count * sizeof(From));
  std::vector<char> converted(count * sizeof(To), 0);
  const char* source = item.data();
  for(std::size_t i = 0; i < count; ++i) {
    From value;
    // Copied through memcpy because the data may not be aligned for From.
    std::memcpy(&value, source + i * sizeof(From), sizeof(From));
    To result = convertValue<From, To>(value);
    std::memcpy(converted.data() + i * sizeof(To), &result, sizeof(To));
  }
  // Replaced only after the loop, since source may point into the old bytes.
  item.bytes = std::move(converted);
  item.mapped = false;
  item.ptr = nullptr;
  item.type = typeOf<To>();
}

}  // namespace

template <> void Item::convertTo<float>() {
  if(type == Type::float32)
    convertItem<float, float>(*this);
  else if(type == Type::float16)
    convertItem<float16, float>(*this);
  else
    abortAt("valtren::io::Item::convertTo", __FILE__, __LINE__, "convert from type {} not implemented", type);
}

template <> void Item::convertTo<float16>() {
  if(type == Type::float32)
    convertItem<float, float16>(*this);
  else if(type == Type::float16)
    convertItem<float16, float16>(*this);
  else
    abortAt("valtren::io::Item::convertTo", __FILE__, __LINE__, "convert from type {} not implemented", type);
}

static bool hasEnding(const std::string& name, const char* ending) {
  std::size_t n = std::strlen(ending);
  return name.size() >= n && name.compare(name.size() - n, n, ending) == 0;
}

bool isNpz(const std::string& fileName) { return hasEnding(fileName, ".npz"); }
bool isBin(const std::string& fileName) { return hasEnding(fileName, ".bin"); }

void appendTextItem(const std::string& text, const std::string& name, std::vector<Item>& items) {
  Item item;
  item.name = name;
  // The extra element is the closing NUL, so shape and bytes agree: "abc" gets shape {4} and four
  // bytes.
  item.shape = Shape({static_cast<int>(text.size() + 1)});
  item.type = Type::int8;
  item.bytes.assign(text.begin(), text.end());
  item.bytes.push_back('\0');
  items.push_back(std::move(item));
}

// Parses the first item with the given name and ignores later ones. If none matches, node is left
// untouched, so a caller can set a default beforehand.
void getYamlFromModel(YAML::Node& node,
                      const std::string& name,
                      const std::vector<Item>& items,
                      const std::string& modelFile) {
  for(const auto& item : items) {
    if(item.name != name)
      continue;
    // The text ends at its NUL or, in a damaged file, at the end of the item's bytes.
    std::size_t length = item.mapped ? item.size() : item.bytes.size();
    const char* text = item.data();
    // An item without bytes skips the search, as its data pointer may be null; it yields an empty
    // text.
    const void* nul = length > 0 ? std::memchr(text, '\0', length) : nullptr;
    if(nul)
      length = static_cast<const char*>(nul) - text;
    node = loadYaml(std::string(text, length), modelFile + " (" + name + ")");
    return;
  }
}

}  // namespace io
}  // namespace valtren
