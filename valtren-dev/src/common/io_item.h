#pragma once

// One named, typed, shaped tensor of a model file, and the conventions around item lists.

#include "common/shape.h"
#include "common/types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace valtren {
namespace io {

struct Item {
  std::vector<char> bytes;     // own copy of the data
  const char* ptr{nullptr};    // data owned elsewhere, used when mapped
  bool mapped{false};
  std::string name;
  Shape shape;
  Type type{Type::float32};

  const char* data() const { return mapped ? ptr : bytes.data(); }

  // Bytes that shape and type call for; the packed integer layouts add their float32 multiplier.
  std::size_t size() const;

  // Supported for T = float and T = float16; other sources abort.
  template <typename T> void convertTo();
};

template <> void Item::convertTo<float>();
template <> void Item::convertTo<float16>();

bool isNpz(const std::string& fileName);
bool isBin(const std::string& fileName);

// Model configuration travels as an int8 item holding its NUL-terminated text.
void appendTextItem(const std::string& text, const std::string& name, std::vector<Item>& items);
// Leaves `node` unchanged when no item has that name. `modelFile` names the items' file in a
// refusal of the text (see loadYaml).
void getYamlFromModel(YAML::Node& node,
                      const std::string& name,
                      const std::vector<Item>& items,
                      const std::string& modelFile = "the model");

}  // namespace io
}  // namespace valtren
