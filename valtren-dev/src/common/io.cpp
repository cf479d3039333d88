/*
 * Picks the reader or writer by the ending of the file name and passes item lists through it; an
 * unknown ending aborts. Binary images go to the binary reader, while ".npz" archives are
 * translated here between cnpy arrays and items. Loading an archive takes two passes, one that
 * checks types and sizes and one that moves the data into items. Runtime errors thrown by cnpy are
 * turned into engine aborts.
 */
#include "common/io.h"

#include "common/binary.h"
#include "common/logging.h"
#include "npz/cnpy.h"

#include <climits>
#include <stdexcept>

namespace valtren {
namespace io {

std::vector<Item> loadItems(const std::string& fileName) {
  std::vector<Item> items;
  if(isNpz(fileName))
    loadNpzItems(fileName, items);
  else if(isBin(fileName))
    binary::loadItems(fileName, items);
  else
    ABORT("Unknown model file format for file {}", fileName);
  return items;
}

std::vector<Item> loadItems(const void* image, std::size_t length) {
  std::vector<Item> items;
  binary::loadItems(image, length, items, false);
  return items;
}

std::vector<Item> loadItemsMapped(const void* image, std::size_t length) {
  std::vector<Item> items;
  binary::loadItems(image, length, items, true);
  return items;
}

void saveItems(const std::string& fileName, const std::vector<Item>& items) {
  if(isNpz(fileName))
    saveItemsNpz(fileName, items);
  else if(isBin(fileName))
    binary::writeItems(fileName, items);
  else
    ABORT("Unknown file format for file {}", fileName);
}

namespace {

// What an array's NPY type has to be for its bytes to mean what the item's type says.
bool itemTypeOf(const cnpy::NpyArray& array, Type& type) {
  // Column-major bytes would put values in the wrong places under a row-major shape.
  if(array.fortranOrder)
    return false;
  if(array.kind == 'f' && array.wordSize == 4 && array.byteOrder == '<') {
    type = Type::float32;
    return true;
  }
  if(array.kind == 'i' && array.wordSize == 1) {  // byte order means nothing for one byte
    type = Type::int8;
    return true;
  }
  return false;
}

}  // namespace

// Appends to items and leaves entries already there in place. Both loops walk the same unchanged
// container, so types[i] in the second belongs to the array checked at that position in the first.
void loadNpzItems(const std::string& fileName, std::vector<Item>& items) {
  cnpy::npz_t arrays;
  try {
    arrays = cnpy::npz_load(fileName);
  } catch(const std::runtime_error& e) {
    ABORT("{}", e.what());
  }
  // Check every array before appending any, so a refused archive adds nothing.
  std::vector<Type> types;
  types.reserve(arrays.size());
  for(const auto& [name, array] : arrays) {
    Type type;
    ABORT_UNLESS(itemTypeOf(*array, type),
                 "Array '{}' in file '{}' is stored as '{}{}{}'{}; only little-endian float32 and int8 arrays in C "
                 "order can be loaded",
                 name, fileName, array->byteOrder, array->kind, array->wordSize,
                 array->fortranOrder ? " in Fortran order" : "");
    // Shape holds int dimensions, so a larger unsigned value would change when narrowed.
    for(unsigned int d : array->shape)
      ABORT_IF(d > static_cast<unsigned int>(INT_MAX), "Array '{}' in file '{}' has a dimension too large: {}", name,
               fileName, d);
    // Dimensions that fit one by one can still have too large a product: 50000 x 50000 is
    // 2,500,000,000, above the int limit of 2,147,483,647.
    ABORT_IF(array->elements() > static_cast<std::size_t>(INT_MAX), "Array '{}' in file '{}' has too many elements",
             name, fileName);
    types.push_back(type);
  }
  std::size_t i = 0;
  for(auto& [name, array] : arrays) {
    Item item;
    item.name = name;
    // A vector of 5 values becomes {1, 5}; other ranks keep their dimensions as stored.
    if(array->shape.size() == 1) {
      item.shape = Shape({1, static_cast<int>(array->shape[0])});
    } else {
      std::vector<int> dims(array->shape.begin(), array->shape.end());
      item.shape = Shape(dims);
    }
    item.type = types[i++];
    // Takes the array's storage instead of copying it; the emptied arrays are dropped on return.
    item.bytes = std::move(array->bytes);
    items.push_back(std::move(item));
  }
}

// Saves more types than loadNpzItems() accepts: int32, uint32 and float64 arrays can be written
// but are refused on loading. Types outside the switch, float16 among them, abort before the
// archive is written.
void saveItemsNpz(const std::string& fileName, const std::vector<Item>& items) {
  std::vector<cnpy::NpzMember> members;
  members.reserve(items.size());
  for(const auto& item : items) {
    char kind;
    unsigned int wordSize;
    switch(item.type) {
      case Type::int8: kind = 'i'; wordSize = 1; break;
      case Type::int32: kind = 'i'; wordSize = 4; break;
      case Type::uint32: kind = 'u'; wordSize = 4; break;
      case Type::float32: kind = 'f'; wordSize = 4; break;
      case Type::float64: kind = 'f'; wordSize = 8; break;
      default: ABORT("Other types not supported yet");
    }
    // The shape is written as it stands, so a vector loaded as {1, n} is saved with two
    // dimensions.
    std::vector<unsigned int> shape(item.shape.begin(), item.shape.end());
    // A mapped item's data is not in its bytes vector, so its length has to come from type and
    // shape.
    std::size_t length = item.mapped ? item.size() : item.bytes.size();
    members.emplace_back(item.name, kind, wordSize, std::move(shape), item.data(), length);
  }
  try {
    cnpy::npz_save(fileName, members);
  } catch(const std::runtime_error& e) {
    ABORT("{}", e.what());
  }
}

}  // namespace io
}  // namespace valtren
