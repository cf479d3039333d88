/*
 * Reads a model's files, as named in the options, into aligned buffers and checks binary model
 * bytes before use. Each getter takes its own option and loads through loadFileToMemory, which
 * aborts unless it gets the whole file. getModelMemoryBundleFromConfig runs the getters one after
 * another, so the first refusal stops the rest. The model check is separate: checkModelBuffer
 * tests the address and, on request, has checkModelMemory walk the item table with
 * overflow-checked sums.
 */
#include "memory_bundle.h"

#include "common/file_stream.h"
#include "common/logging.h"
#include "common/options.h"
#include "paths/path.h"

#include <cstring>
#include <map>

namespace valtren {
namespace kestrune {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The binary shortlist format begins with this 64-bit magic, little-endian.
constexpr std::uint64_t kBinaryShortlistMagic = 0xf11a48d5013417f5ull;

// A file shorter than eight bytes fails the read and counts as not binary.
bool startsWithShortlistMagic(const std::string& path) {
  io::InputFileStream in(path);
  unsigned char head[8];
  if(!in.read(reinterpret_cast<char*>(head), sizeof(head)))
    return false;
  std::uint64_t magic = 0;
  for(int b = 7; b >= 0; --b)
    magic = (magic << 8) | head[b];
  return magic == kBinaryShortlistMagic;
}

// Builds the value from the top byte down, so neither host byte order nor the alignment of p
// matters.
std::uint64_t readU64(const char* p) {
  std::uint64_t v = 0;
  for(int b = 7; b >= 0; --b)
    v = (v << 8) | static_cast<unsigned char>(p[b]);
  return v;
}

// On overflow the builtin still writes the wrapped result, so a caller must give up on false and
// not use the sum.
bool add(std::uint64_t& sum, std::uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

AlignedVector loadOptionalFile(const std::shared_ptr<Options>& options, const char* key) {
  std::string path = options->has(key) ? options->get<std::string>(key) : std::string();
  if(path.empty())
    return AlignedVector();
  return loadFileToMemory(path, 64);
}

}  // namespace

AlignedVector loadFileToMemory(const std::string& path, std::size_t alignment) {
  std::uint64_t size = Pathie::Path(path).fileSize();
  io::InputFileStream in(path);
  ABORT_IF(in.bad(), "Failed opening file stream: {}", path);
  AlignedVector buffer(size, alignment);
  if(size > 0) {
    in.read(buffer.data(), std::streamsize(size));
    ABORT_IF(std::uint64_t(in.gcount()) != size, "Error reading file {}", path);
  }
  // A compressed file unpacks to more bytes than its size on disk: refuse it rather than keep
  // a silently cut copy.
  ABORT_IF(in.peek() != std::char_traits<char>::eof(), "Error reading file {}", path);
  return buffer;
}

AlignedVector getModelMemoryFromConfig(const std::shared_ptr<Options>& options) {
  auto models = options->get<std::vector<std::string>>("models");
  ABORT_IF(models.size() != 1, "Loading multiple binary models is not supported for now as it is not necessary.");
  const std::string& model = models.front();
  if(endsWith(model, ".bin"))
    return loadFileToMemory(model, 256);
  if(endsWith(model, ".npz"))
    return AlignedVector();
  ABORT("Unknown extension for model: {}, should be one of `.bin` or `.npz`", model);
}

AlignedVector getShortlistMemoryFromConfig(const std::shared_ptr<Options>& options) {
  auto list = options->get<std::vector<std::string>>("shortlist", {});
  if(list.empty())
    return AlignedVector();
  ABORT_IF(!startsWithShortlistMagic(list.front()), "Loading non-binary shortlist file into memory is not supported");
  return loadFileToMemory(list.front(), 64);
}

void getVocabsMemoryFromConfig(const std::shared_ptr<Options>& options,
                               std::vector<std::shared_ptr<AlignedVector>>& out) {
  auto paths = options->get<std::vector<std::string>>("vocabs");
  ABORT_IF(paths.size() < 2, "Insufficient number of vocabularies.");
  // Every entry is checked before anything is read, so a refused list reads no file.
  for(const auto& path : paths)
    ABORT_IF(Pathie::Path(path).extension() != ".spm",
             "Loading non-SentencePiece vocab files into memory is not supported");
  // Keyed by the path string: {a.spm, a.spm} reads one file and yields two pointers to one buffer.
  std::map<std::string, std::shared_ptr<AlignedVector>> loaded;
  std::vector<std::shared_ptr<AlignedVector>> result(paths.size());
  for(std::size_t i = 0; i < paths.size(); ++i) {
    auto& buffer = loaded[paths[i]];
    if(!buffer)
      buffer = std::make_shared<AlignedVector>(loadFileToMemory(paths[i], 64));
    result[i] = buffer;
  }
  // Assigned after the last load, so a failure that leaves by exception keeps the caller's vector
  // as it was.
  out = std::move(result);
}

AlignedVector getPrefixMemoryFromConfig(const std::shared_ptr<Options>& options) {
  return loadOptionalFile(options, "skerrow-prefix-file");
}

AlignedVector getQualityEstimatorMemoryFromConfig(const std::shared_ptr<Options>& options) {
  return loadOptionalFile(options, "quality");
}

ModelMemoryBundle getModelMemoryBundleFromConfig(const std::shared_ptr<Options>& options) {
  ModelMemoryBundle bundle;
  bundle.model = getModelMemoryFromConfig(options);
  bundle.shortlist = getShortlistMemoryFromConfig(options);
  getVocabsMemoryFromConfig(options, bundle.vocabularies);
  bundle.prefixes = getPrefixMemoryFromConfig(options);
  bundle.qualityModel = getQualityEstimatorMemoryFromConfig(options);
  return bundle;
}

// The layout is a 16-byte head with the item count at byte 8, 32 bytes of header per item, the
// variable parts, an 8-byte padding length, the padding, then the data. One item with 5, 2 and 256
// in its header words at 0, 16 and 24 and a padding of 187 gives 16 + 32 + 5 + 8 + 8 + 187 + 256 =
// 512, so at least 512 bytes are needed.
bool checkModelMemory(const char* bytes, std::uint64_t size) {
  if(size < 16)
    return false;
  std::uint64_t count = readU64(bytes + 8);
  std::uint64_t end = 16, headers = 0;
  // The table must fit before the loop reads it. A count of 2^59 would make 32 * count wrap to 0,
  // which mul reports.
  if(!mul(count, 32, headers) || !add(end, headers) || size < end)
    return false;
  std::uint64_t dataBytes = 0;
  for(std::uint64_t i = 0; i < count; ++i) {
    const char* h = bytes + 16 + 32 * i;
    std::uint64_t shapeBytes = 0;
    if(!mul(readU64(h + 16), 4, shapeBytes) || !add(end, readU64(h)) || !add(end, shapeBytes)
       || !add(dataBytes, readU64(h + 24)))
      return false;
  }
  std::uint64_t paddingAt = end;
  // The padding length itself must lie inside the buffer before it is read.
  if(!add(end, 8) || size < end)
    return false;
  return add(end, readU64(bytes + paddingAt)) && add(end, dataBytes) && end <= size;
}

void checkModelBuffer(const char* bytes, std::uint64_t size, bool checkBytes) {
  if(size == 0 || bytes == nullptr)
    return;
  ABORT_IF(reinterpret_cast<std::uintptr_t>(bytes) % 256 != 0,
           "The provided memory is not aligned to 256 bytes and will crash when vector instructions are used on it.");
  ABORT_IF(checkBytes && !checkModelMemory(bytes, size),
           "The binary file is invalid. Incomplete or corrupted download?");
}

}  // namespace kestrune
}  // namespace valtren
