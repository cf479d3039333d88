#pragma once

// Loading and saving whole item lists by file name: ".npz" archives or ".bin" binary model files.

#include "common/io_item.h"

#include <cstddef>
#include <string>
#include <vector>

namespace valtren {
namespace io {

std::vector<Item> loadItems(const std::string& fileName);
// A complete binary model image of `length` bytes; items get their own copies of their data.
std::vector<Item> loadItems(const void* image, std::size_t length);
// The same as the memory form of loadItems: items are copied all the same, so the caller may
// release the image when this returns.
std::vector<Item> loadItemsMapped(const void* image, std::size_t length);

void saveItems(const std::string& fileName, const std::vector<Item>& items);

// Arrays of float32 (little-endian, C order) become float32 items and int8 arrays (embedded
// texts) int8 items; a one-dimensional array of n values gets the shape {1, n}.
void loadNpzItems(const std::string& fileName, std::vector<Item>& items);
void saveItemsNpz(const std::string& fileName, const std::vector<Item>& items);

}  // namespace io
}  // namespace valtren
