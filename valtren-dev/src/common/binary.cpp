/*
 * Writes model items to one binary file and reads them back from a file or a memory image. The
 * layout is version, item count, headers, names, shapes, padding length, padding and data, and
 * writeAll and loadItems must keep the same order. Loading has two stages: the first bounds and
 * checks the whole image, the second fills the caller's list and converts the integer-product
 * blocks. Loaded items own their bytes, so the image is not needed after loadItems returns.
 */
#include "common/binary.h"

#include "common/file_stream.h"
#include "common/logging.h"
#include "common/packed_item.h"
#include "paths/path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace valtren {
namespace io {
namespace binary {

namespace {

// Compared for equality on loading, so a new value makes existing files unreadable.
const std::uint64_t kBinaryFileVersion = 1;

// Bounds every read of an image by its length, so damaged counts cannot reach past its end.
class ImageReader {
public:
  ImageReader(const char* image, std::size_t length) : image_(image), length_(length) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return length_ - position_; }

  // Claims `count` items of `size` bytes at the cursor and returns where they start.
  const char* take(std::uint64_t count, std::size_t size, const char* what) {
    // Dividing instead of multiplying keeps a huge count from overflowing. With 10 bytes left and
    // size 4, 10 / 4 is 2, so a count of 3 is refused.
    if(size != 0 && count > remaining() / size)
      ABORT("Binary model image is truncated or damaged: {} needs {} x {} bytes at offset {} but only {} of {} bytes remain",
            what, count, size, position_, remaining(), length_);
    const char* start = image_ + position_;
    position_ += static_cast<std::size_t>(count) * size;
    return start;
  }

  std::uint64_t readU64(const char* what) {
    std::uint64_t value;
    // Copied rather than read through a cast pointer, because the cursor need not be aligned for a
    // 64-bit value.
    std::memcpy(&value, take(1, sizeof value, what), sizeof value);
    return value;
  }

private:
  const char* image_;
  std::size_t length_;
  std::size_t position_{0};
};

// pos is the offset of the 8-byte padding length, so the data starts at a multiple of 256. For pos
// 100 the result is 148, and 100 + 8 + 148 = 256. The result is never 0: pos 248 gives a full 256.
std::uint64_t paddingAfter(std::uint64_t pos) { return 256 - ((pos + 8) % 256); }

// An owned item is as long as its buffer, whatever its shape says; a mapped one is asked for its
// size instead.
std::size_t storedLength(const Item& item) { return item.mapped ? item.size() : item.bytes.size(); }

// pos must count every byte before the padding length, or the data loses its alignment.
void writeAll(OutputFileStream& out, const std::vector<Item>& items) {
  std::uint64_t pos = 0;
  std::uint64_t count = items.size();
  pos += out.write(&kBinaryFileVersion);
  pos += out.write(&count);

  std::vector<Header> headers;
  headers.reserve(items.size());
  // The name length includes the closing NUL, which is written with the name below.
  for(const auto& item : items)
    headers.push_back({item.name.size() + 1, static_cast<std::uint64_t>(item.type), item.shape.size(),
                       storedLength(item)});
  // Headers go out as raw structs, so changing the fields of Header changes the file format.
  if(!headers.empty())
    pos += out.write(headers.data(), headers.size());

  for(const auto& item : items)
    pos += out.write(item.name.c_str(), item.name.size() + 1);
  for(const auto& item : items)
    if(item.shape.size() > 0)
      pos += out.write(item.shape.data(), item.shape.size());

  std::uint64_t padding = paddingAfter(pos);
  out.write(&padding);
  std::vector<char> zeros(padding, 0);
  out.write(zeros.data(), zeros.size());

  // Data blocks follow each other without gaps, so only the start of the first is sure to be
  // aligned to 256.
  for(const auto& item : items)
    if(storedLength(item) > 0)
      out.write(item.data(), storedLength(item));
}

bool nameHas(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }

std::string nameText(const char* name, std::size_t length) { return std::string(name, length); }

// A known type; dimensions non-negative with a product that fits the 32-bit element count of a
// shape; data exactly as long as shape and type need (the integer-product blocks: their integers
// and the multiplier; the legacy packed types: their element width). A loader can then never
// allocate more than the file holds, nor copy more than a tensor of that shape holds.
void checkItem(const std::string& name, Type type, const Shape& shape, std::uint64_t dataLength) {
  ABORT_IF(*typeToName(type) == '\0', "Binary model item '{}' has an unknown type code {:#x}", name,
           static_cast<std::size_t>(type));
  // Checking after each factor keeps the 64-bit product from overflowing: 65536 x 65536 is refused
  // before a third dimension is applied. A shape without dimensions keeps 1, so it needs the data
  // of one element.
  std::int64_t product = 1;
  for(int d : shape) {
    ABORT_IF(d < 0, "Binary model item '{}' has a negative dimension in {}", name, shape);
    product *= d;
    ABORT_IF(product > INT_MAX, "Binary model item '{}' has too many elements: {}", name, shape);
  }
  if(type != Type::kwantmul8 && type != Type::kwantmul16) {
    std::uint64_t expected = static_cast<std::uint64_t>(product) * elementSize(type);
    ABORT_IF(dataLength != expected,
             "Binary model item '{}' of type {} and {} has {} data bytes, expected {}", name, type, shape, dataLength,
             expected);
    return;
  }
  // The size test comes first, so the last dimension is asked for only when there is one.
  ABORT_IF(shape.size() == 0 || shape.dim(-1) == 0, "Binary model item '{}' of type {} has an empty {}", name, type,
           shape);
  // An 8-bit [2, 3] matrix needs 6 integers and a 4-byte multiplier, 10 bytes.
  std::uint64_t expected = static_cast<std::uint64_t>(product) * elementSize(type) + sizeof(float);
  ABORT_IF(dataLength != expected, "Binary model item '{}' of type {} and {} has {} data bytes, expected {}", name,
           type, shape, dataLength, expected);
}

// Packed blocks are rearranged or widened as they are copied out of the image.
template <typename Integer> void loadPacked(Item& item, const char* source) {
  if(nameHas(item.name, "Wemb")) {
    // Embedding rows are looked up, not multiplied: keep them as floats.
    item.type = Type::float32;
    // Sized anew because the buffer was made for the packed data: a [2, 3] matrix grows from 10
    // bytes in 8-bit form to 24. source points into the image, so resizing does not disturb it.
    item.bytes.resize(static_cast<std::size_t>(item.shape.elements()) * sizeof(float));
    cpu::integer::dequantizeItem<Integer>(item, source);
  } else {
    cpu::integer::prepareQuantizedB<Integer>(item, source);
  }
}

}  // namespace

// Writes under a temporary name first, so a failed write leaves an existing file as it was. The
// temporary lies in the same directory, since rename cannot move a file between file systems.
void writeItems(const std::string& fileName, const std::vector<Item>& items) {
  std::string temporary = fileName + "$$";
  try {
    OutputFileStream out(temporary);
    writeAll(out, items);
    // Closed inside the try block, so that an error thrown while closing also removes the
    // temporary file.
    out.close();
  } catch(...) {
    std::remove(temporary.c_str());
    throw;
  }
  if(std::rename(temporary.c_str(), fileName.c_str()) != 0) {
    // Saved at once, because std::remove may change errno.
    int error = errno;
    std::remove(temporary.c_str());
    ABORT("Error {} ('{}') replacing file '{}'", error, std::strerror(error), fileName);
  }
}

// The last parameter has no effect: items get copies in either case. An empty image passes the
// null check but aborts when the version is read.
void loadItems(const void* image, std::size_t length, std::vector<Item>& items, bool /*mapped*/) {
  ABORT_IF(image == nullptr && length > 0, "Binary model image is missing");
  ImageReader in(static_cast<const char*>(image), length);

  std::uint64_t version = in.readU64("the version");
  ABORT_IF(version != kBinaryFileVersion, "Binary file versions do not match: {} (file) != {} (expected)", version,
           kBinaryFileVersion);
  std::uint64_t count = in.readU64("the item count");
  // Claiming the table before the vector is allocated means a damaged count aborts here instead of
  // asking for a huge amount of memory.
  const char* table = in.take(count, sizeof(Header), "the item headers");
  std::vector<Header> headers(static_cast<std::size_t>(count));
  if(count > 0)
    std::memcpy(headers.data(), table, headers.size() * sizeof(Header));

  // The whole layout is checked before the list is touched, so a damaged image leaves it as it was.
  struct Layout {
    // name and data point into the image; only the shape is a copy.
    const char* name;
    std::size_t nameLength;
    Shape shape;
    const char* data;
  };
  std::vector<Layout> layout(headers.size());
  for(std::size_t i = 0; i < headers.size(); ++i) {
    const char* name = in.take(headers[i].nameLength, 1, "an item name");
    // A name is cut at its first NUL, within its stored length.
    const void* nul = headers[i].nameLength > 0 ? std::memchr(name, '\0', headers[i].nameLength) : nullptr;
    layout[i].name = name;
    // A stored "abc" with its NUL has length 4 and yields 3. Without a NUL the full stored length
    // is the name.
    layout[i].nameLength = nul ? static_cast<const char*>(nul) - name : headers[i].nameLength;
  }
  // A loop of its own, because the file holds all names before the first shape.
  for(std::size_t i = 0; i < headers.size(); ++i) {
    const char* dims = in.take(headers[i].shapeLength, sizeof(int), "an item shape");
    layout[i].shape.resize(static_cast<std::size_t>(headers[i].shapeLength));
    if(headers[i].shapeLength > 0)
      std::memcpy(layout[i].shape.data(), dims, static_cast<std::size_t>(headers[i].shapeLength) * sizeof(int));
  }
  // The stored length is followed, not computed again, so any padding that fits is accepted as
  // long as its bytes are zero.
  std::uint64_t padding = in.readU64("the padding length");
  const char* pad = in.take(padding, 1, "the padding");
  for(std::uint64_t i = 0; i < padding; ++i)
    ABORT_IF(pad[i] != 0, "Binary model image has a non-zero padding byte at offset {}", in.position() - padding + i);
  for(std::size_t i = 0; i < headers.size(); ++i) {
    layout[i].data = in.take(headers[i].dataLength, 1, "item data");
    checkItem(nameText(layout[i].name, layout[i].nameLength), static_cast<Type>(headers[i].type), layout[i].shape,
              headers[i].dataLength);
  }
  // Leftover bytes mean that the headers and the data disagree.
  ABORT_IF(in.remaining() != 0, "Binary model image has {} bytes after its last item", in.remaining());

  // The list may hold items from an earlier load, so each field is set again below, including
  // mapped and ptr.
  items.resize(headers.size());
  for(std::size_t i = 0; i < headers.size(); ++i) {
    Item& item = items[i];
    const Header& header = headers[i];
    item.name.assign(layout[i].name, layout[i].nameLength);
    item.type = static_cast<Type>(header.type);
    item.shape = std::move(layout[i].shape);
    item.mapped = false;
    item.ptr = nullptr;
    item.bytes.resize(static_cast<std::size_t>(header.dataLength));
    // Name and shape must be in place by now: loadPacked picks the conversion by name and sizes
    // embeddings by shape.
    if(item.type == Type::kwantmul8)
      loadPacked<std::int8_t>(item, layout[i].data);
    else if(item.type == Type::kwantmul16)
      loadPacked<std::int16_t>(item, layout[i].data);
    else if(header.dataLength > 0)
      std::memcpy(item.bytes.data(), layout[i].data, static_cast<std::size_t>(header.dataLength));
  }
}

void loadItems(const std::string& fileName, std::vector<Item>& items) {
  std::uint64_t size = 0;
  try {
    // Reports a missing file in the same words as a failed open below.
    size = Pathie::Path(fileName).fileSize();
  } catch(const Pathie::ErrnoError& e) {
    ABORT("Error {} ('{}') opening file '{}'", e.errnoValue(), std::strerror(e.errnoValue()), fileName);
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(fileName.c_str(), "rb"), &std::fclose);
  if(!file) {
    int error = errno;
    ABORT("Error {} ('{}') opening file '{}'", error, std::strerror(error), fileName);
  }
  std::vector<char> buffer(static_cast<std::size_t>(size), 0);
  // A short read at the end of the file need not set errno, so an old value would otherwise show
  // up in the message.
  errno = 0;
  std::size_t got = size > 0 ? std::fread(buffer.data(), 1, buffer.size(), file.get()) : 0;
  if(got != buffer.size()) {
    int error = errno;
    ABORT("Error {} ('{}') reading file '{}'", error, std::strerror(error), fileName);
  }
  file.reset();
  // The buffer dies with this call, which is fine only because the items hold copies.
  loadItems(buffer.data(), buffer.size(), items, false);
}

}  // namespace binary
}  // namespace io
}  // namespace valtren
