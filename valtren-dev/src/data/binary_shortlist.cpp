#include "data/binary_shortlist.h"

#include "common/file_stream.h"
#include "common/logging.h"
#include "common/options.h"
#include "data/corpus_base.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace valtren {
namespace data {

namespace {

std::uint64_t readU64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool isGzip(const char* p, std::size_t size) {
  return size >= 2 && static_cast<unsigned char>(p[0]) == 0x1f && static_cast<unsigned char>(p[1]) == 0x8b;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only a ".gz" name is decompressed; compressed bytes under another name would otherwise pass for
// a bad magic number or an empty text table.
void refuseUnnamedGzip(const std::string& path, const char* bytes, std::size_t size) {
  ABORT_IF(!endsWith(path, ".gz") && isGzip(bytes, size),
           "Shortlist file {} is gzip-compressed; name it with the extension .gz to have it read", path);
}

void refuseUnnamedGzip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char bytes[2] = {0, 0};
  in.read(bytes, 2);
  refuseUnnamedGzip(path, bytes, static_cast<std::size_t>(in.gcount()));
}

}  // namespace

std::uint64_t shortlistChecksum(const void* data, std::size_t words) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 0;
  for(std::size_t i = 0; i < words; ++i, p += 8) {
    std::uint64_t f = 0xcbf29ce484222325ULL;
    for(int b = 0; b < 8; ++b)
      f = (f ^ p[b]) * 0x100000001b3ULL;
    h ^= f + 0x9e3779b9ULL + (h << 6) + (h >> 2);
  }
  return h;
}

bool isBinaryShortlist(const std::string& path) {
  io::InputFileStream in(path);
  char bytes[8];
  in.read(bytes, sizeof bytes);
  return in.gcount() == static_cast<std::streamsize>(sizeof bytes) && readU64(bytes) == BINARY_SHORTLIST_MAGIC;
}

namespace {

// The numbers after the path come from configuration files: a flag may be written as a word.
long shortlistNumber(const std::string& value) {
  if(value == "true")
    return 1;
  if(value == "false")
    return 0;
  std::size_t used = 0;
  long number = 0;
  try {
    number = std::stol(value, &used);
  } catch(const std::exception&) {
    used = 0;
  }
  ABORT_IF(used == 0 || used != value.size(), "Shortlist option value '{}' is not a number", value);
  return number;
}

// The whole text must be one finite number.
bool parseFinite(const std::string& text, double& value) {
  if(text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE && std::isfinite(value);
}

double shortlistThreshold(const std::string& value) {
  double threshold = 0;
  ABORT_IF(!parseFinite(value, threshold), "Shortlist option value '{}' is not a number", value);
  return threshold;
}

}  // namespace

BinaryShortlistGenerator::BinaryShortlistGenerator(std::shared_ptr<Options> options,
                                                   std::shared_ptr<const IVocab> srcVocab,
                                                   std::shared_ptr<const IVocab> trgVocab,
                                                   std::size_t srcIdx,
                                                   std::size_t /*trgIdx*/,
                                                   bool shared)
    : options_(std::move(options)),
      srcVocab_(std::move(srcVocab)),
      trgVocab_(std::move(trgVocab)),
      srcIdx_(srcIdx),
      shared_(shared) {
  ABORT_IF(!srcVocab_ || !trgVocab_, "A shortlist needs its source and target vocabularies");
  auto values = options_->get<std::vector<std::string>>("shortlist", {});
  ABORT_IF(values.empty(), "No path to shortlist file given");
  const std::string& path = values[0];
  refuseUnnamedGzip(path);
  if(isBinaryShortlist(path)) {
    bool check = values.size() > 1 ? shortlistNumber(values[1]) != 0 : true;
    LOG(info, "[data] Loading binary shortlist as {} {}", path, check);
    load(path, check);
  } else {
    firstNum_ = values.size() > 1 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(shortlistNumber(values[1]))) : 100;
    bestNum_ = values.size() > 2 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(shortlistNumber(values[2]))) : 100;
    float threshold = values.size() > 3 ? static_cast<float>(shortlistThreshold(values[3])) : 0.f;
    LOG(info, "[data] Importing text lexical shortlist as {} {} {} {}", path, firstNum_, bestNum_, threshold);
    importTextTable(path, threshold);
  }
}

BinaryShortlistGenerator::BinaryShortlistGenerator(const void* ptr,
                                                   std::size_t size,
                                                   std::shared_ptr<const IVocab> srcVocab,
                                                   std::shared_ptr<const IVocab> trgVocab,
                                                   std::size_t srcIdx,
                                                   std::size_t /*trgIdx*/,
                                                   bool shared,
                                                   bool check)
    : srcVocab_(std::move(srcVocab)), trgVocab_(std::move(trgVocab)), srcIdx_(srcIdx), shared_(shared) {
  ABORT_IF(!srcVocab_ || !trgVocab_, "A shortlist needs its source and target vocabularies");
  LOG(info, "[data] Loading binary shortlist from buffer with check={}", check);
  ABORT_IF(ptr && isGzip(static_cast<const char*>(ptr), size),
           "The shortlist buffer is gzip-compressed; decompress it before loading");
  load(ptr, size, check);
}

void BinaryShortlistGenerator::load(const std::string& path, bool check) {
  // A compressed file is decompressed into an owned image: mapping it would only show gzip bytes.
  if(endsWith(path, ".gz")) {
    io::InputFileStream in(path);
    image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ABORT_IF(in.bad(), "Error reading compressed shortlist {}", path);
    load(image_.data(), image_.size(), check);
    return;
  }
  std::error_code error;
  mmap_.map(path, error);
  ABORT_IF(error, "Error mapping file: {}", error.message());
  refuseUnnamedGzip(path, mmap_.data(), mmap_.size());
  load(mmap_.data(), mmap_.size(), check);
}

void BinaryShortlistGenerator::load(const void* ptr, std::size_t size, bool check) {
  const char* p = static_cast<const char*>(ptr);
  ABORT_IF(size < BINARY_SHORTLIST_HEADER_SIZE, "Shortlist length {} too short to have a header", size);
  ABORT_IF(readU64(p) != BINARY_SHORTLIST_MAGIC, "Incorrect magic in binary shortlist");
  std::uint64_t offsetCount = readU64(p + 32);
  std::uint64_t targetCount = readU64(p + 40);
  // Header counts come from outside: bound them before they enter any arithmetic.
  std::uint64_t room = size - BINARY_SHORTLIST_HEADER_SIZE;
  ABORT_IF(offsetCount > room / 8 || targetCount > room / 4,
           "Shortlist header claims {} offsets and {} target ids, more than a file of {} bytes holds", offsetCount,
           targetCount, size);
  std::uint64_t expected = BINARY_SHORTLIST_HEADER_SIZE + 8 * offsetCount + 4 * targetCount;
  ABORT_IF(size != expected, "Shortlist header claims file size should be {} but file is {}", expected, size);
  if(check) {
    std::uint64_t checksum = shortlistChecksum(p + 16, (size - 16) / 8);
    ABORT_IF(checksum != readU64(p + 8), "checksum check failed: this binary shortlist is corrupted");
  }
  firstNum_ = readU64(p + 16);
  bestNum_ = readU64(p + 24);
  LOG(info, "[data] Lexical short list firstNum {} and bestNum {}", firstNum_, bestNum_);
  offsetCount_ = offsetCount;
  targetCount_ = targetCount;
  offsets_ = p + BINARY_SHORTLIST_HEADER_SIZE;
  targetIds_ = offsets_ + 8 * offsetCount;
  // The table is read by word id in every batch, so it is checked whatever the check flag says.
  contentCheck();
}

std::uint64_t BinaryShortlistGenerator::offsetAt(std::size_t i) const { return readU64(offsets_ + 8 * i); }

std::uint32_t BinaryShortlistGenerator::targetAt(std::size_t i) const {
  std::uint32_t v;
  std::memcpy(&v, targetIds_ + 4 * i, sizeof v);
  return v;
}

void BinaryShortlistGenerator::contentCheck() const {
  std::size_t sourceSize = srcVocab_->size();
  ABORT_IF(offsetCount_ != static_cast<std::uint64_t>(sourceSize) + 1,
           "Shortlist has {} offsets but its source vocabulary of {} words needs {}", offsetCount_, sourceSize,
           static_cast<std::uint64_t>(sourceSize) + 1);
  // Ascending offsets ending at targetCount; an empty list anywhere, the last one included, is fine.
  bool bad = false;
  for(std::size_t i = 1; i < offsetCount_ && !bad; ++i)
    bad = offsetAt(i) < offsetAt(i - 1);
  bad = bad || offsetAt(offsetCount_ - 1) != targetCount_;
  std::size_t targetSize = trgVocab_->size();
  for(std::size_t j = 0; j < targetCount_ && !bad; ++j)
    bad = targetAt(j) >= targetSize;
  ABORT_IF(bad, "Error: shortlist indices are out of bounds");
}

std::shared_ptr<Shortlist> BinaryShortlistGenerator::makeShortlist(std::shared_ptr<CorpusBatch> batch) const {
  ABORT_IF(!batch || srcIdx_ >= batch->streamCount(), "The batch has no source stream {}", srcIdx_);
  return makeShortlist((*batch)[srcIdx_]->indices());
}

std::shared_ptr<Shortlist> BinaryShortlistGenerator::makeShortlist(const Words& sourceWords) const {
  return selectShortlist(sourceWords, srcVocab_->size(), trgVocab_->size(), firstNum_, shared_,
                         [this](std::size_t w, std::vector<bool>& selected) {
                           for(std::uint64_t j = offsetAt(w), end = offsetAt(w + 1); j < end; ++j)
                             selected[targetAt(j)] = true;
                         });
}

void BinaryShortlistGenerator::dump(const std::string& path) const {
  ABORT_IF(mmap_.isOpen(), "No need to dump again");
  LOG(info, "[data] Saving binary shortlist dump to {}", path);
  io::OutputFileStream out(path);
  out.write(image_.data(), image_.size());
  out.close();
}

void BinaryShortlistGenerator::importTextTable(const std::string& path, double threshold) {
  io::InputFileStream in(path);
  std::size_t sourceSize = srcVocab_->size();
  std::size_t targetSize = trgVocab_->size();
  std::vector<std::unordered_map<std::uint32_t, float>> tables(sourceSize);
  std::string line;
  std::size_t lineNo = 0;
  while(io::getline(in, line)) {
    ++lineNo;
    // Three fields to a line; a line that is not that would shift every later entry.
    std::istringstream fields(line);
    std::string trg, src, probText, extra;
    if(!(fields >> trg))
      continue;  // blank line
    double value = 0;
    ABORT_IF(!(fields >> src >> probText) || (fields >> extra) || !parseFinite(probText, value),
             "Line {} of the text lexical shortlist {} is not 'target source probability': '{}'",
             lineNo,
             path,
             line.substr(0, 80));
    float prob = static_cast<float>(value);
    if(trg == "NULL" || src == "NULL")
      continue;
    std::uint32_t s = srcVocab_->lookupWord(src).toWordIndex();
    std::uint32_t t = trgVocab_->lookupWord(trg).toWordIndex();
    ABORT_IF(s >= sourceSize || t >= targetSize, "Vocabulary lookup of '{}' or '{}' gave an id out of range", src, trg);
    float& entry = tables[s].emplace(t, 0.f).first->second;
    if(prob > entry)
      entry = prob;
  }

  std::vector<std::vector<std::uint32_t>> kept(sourceSize);
  std::uint64_t targetCount = 0;
  for(std::size_t s = 0; s < sourceSize; ++s) {
    std::vector<std::pair<float, std::uint32_t>> entries;
    for(const auto& [t, p] : tables[s])
      if(static_cast<double>(p) >= threshold)
        entries.emplace_back(p, t);
    // Best first; equal probabilities by the larger id first.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    if(entries.size() > bestNum_)
      entries.resize(static_cast<std::size_t>(bestNum_));
    for(const auto& e : entries)
      kept[s].push_back(e.second);
    std::sort(kept[s].begin(), kept[s].end());
    targetCount += kept[s].size();
  }

  std::uint64_t offsetCount = static_cast<std::uint64_t>(sourceSize) + 1;
  image_.assign(BINARY_SHORTLIST_HEADER_SIZE + 8 * offsetCount + 4 * targetCount, 0);
  char* p = image_.data();
  std::uint64_t header[6] = {BINARY_SHORTLIST_MAGIC, 0, firstNum_, bestNum_, offsetCount, targetCount};
  std::memcpy(p, header, sizeof header);
  char* offsets = p + BINARY_SHORTLIST_HEADER_SIZE;
  char* ids = offsets + 8 * offsetCount;
  std::uint64_t written = 0;
  for(std::size_t s = 0; s < sourceSize; ++s) {
    std::memcpy(offsets + 8 * s, &written, 8);
    if(!kept[s].empty())
      std::memcpy(ids + 4 * written, kept[s].data(), 4 * kept[s].size());
    written += kept[s].size();
  }
  std::memcpy(offsets + 8 * sourceSize, &targetCount, 8);
  std::uint64_t checksum = shortlistChecksum(p + 16, (image_.size() - 16) / 8);
  std::memcpy(p + 8, &checksum, 8);

  offsetCount_ = offsetCount;
  targetCount_ = targetCount;
  offsets_ = offsets;
  targetIds_ = ids;
}

}  // namespace data
}  // namespace valtren
