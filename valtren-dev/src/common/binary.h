#pragma once

// The engine's binary model file: a fixed header, a table of item headers, names, shapes, padding
// up to a 256-byte boundary, then the data blocks back to back. All integers little-endian.

#include "common/io_item.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace valtren {
namespace io {
namespace binary {

struct Header {
  std::uint64_t nameLength;   // including the stored NUL
  std::uint64_t type;
  std::uint64_t shapeLength;  // number of dimensions
  std::uint64_t dataLength;   // bytes of the data block
};

// Writes beside the target first, so a failed save keeps any earlier file of that name.
void writeItems(const std::string& fileName, const std::vector<Item>& items);

void loadItems(const std::string& fileName, std::vector<Item>& items);

// Reads a complete image of `length` bytes; every item gets its own copy of its data whatever
// `mapped` says, so the image may be released afterwards. A damaged image aborts.
void loadItems(const void* image, std::size_t length, std::vector<Item>& items, bool mapped = false);

}  // namespace binary
}  // namespace io
}  // namespace valtren
