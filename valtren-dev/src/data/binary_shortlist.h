#pragma once

// The lexical shortlist kept as one flat little-endian image used in place: mapped from a file,
// borrowed from the caller's memory, or built from a text table of word translations.
//
// Image: magic, checksum, firstNum, bestNum, offsetCount, targetCount (u64 each), then offsetCount
// u64 offsets into the targetCount u32 target ids; source word w lists the ids from offsets[w] up
// to offsets[w + 1], ascending.

#include "data/read_only_file_map.h"
#include "data/shortlist.h"
#include "data/vocab_base.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace valtren {

class Options;

namespace data {

constexpr std::uint64_t BINARY_SHORTLIST_MAGIC = 0xf11a48d5013417f5ULL;
constexpr std::size_t BINARY_SHORTLIST_HEADER_SIZE = 48;

// Over `words` 8-byte words read in memory order; stored files carry this value, so it must not change.
std::uint64_t shortlistChecksum(const void* data, std::size_t words);

// True when the file (decompressed when its name ends in ".gz") starts with the magic.
bool isBinaryShortlist(const std::string& path);

class BinaryShortlistGenerator : public ShortlistGenerator {
public:
  // Reads "shortlist": a binary file (path, check flag) or a text table (path, firstNum, bestNum,
  // threshold).
  BinaryShortlistGenerator(std::shared_ptr<Options> options,
                           std::shared_ptr<const IVocab> srcVocab,
                           std::shared_ptr<const IVocab> trgVocab,
                           std::size_t srcIdx = 0,
                           std::size_t trgIdx = 1,
                           bool shared = false);

  // The block is borrowed: it must stay valid and unchanged while the generator lives.
  BinaryShortlistGenerator(const void* ptr,
                           std::size_t size,
                           std::shared_ptr<const IVocab> srcVocab,
                           std::shared_ptr<const IVocab> trgVocab,
                           std::size_t srcIdx,
                           std::size_t trgIdx,
                           bool shared,
                           bool check);

  std::shared_ptr<Shortlist> makeShortlist(std::shared_ptr<CorpusBatch> batch) const override;
  // The selection for one source stream's word ids, as makeShortlist applies it.
  std::shared_ptr<Shortlist> makeShortlist(const Words& sourceWords) const;

  void dump(const std::string& path) const override;

  std::uint64_t firstNum() const { return firstNum_; }
  std::uint64_t bestNum() const { return bestNum_; }

private:
  void load(const std::string& path, bool check);
  void load(const void* ptr, std::size_t size, bool check);
  void contentCheck() const;
  void importTextTable(const std::string& path, double threshold);

  std::uint64_t offsetAt(std::size_t i) const;
  std::uint32_t targetAt(std::size_t i) const;

  std::shared_ptr<Options> options_;
  std::shared_ptr<const IVocab> srcVocab_;
  std::shared_ptr<const IVocab> trgVocab_;
  std::size_t srcIdx_;
  bool shared_;
  std::uint64_t firstNum_{100};
  std::uint64_t bestNum_{100};

  io::ReadOnlyFileMap mmap_;
  std::uint64_t offsetCount_{0};
  std::uint64_t targetCount_{0};
  const char* offsets_{nullptr};    // u64 entries, read unaligned: a caller's block may be anywhere
  const char* targetIds_{nullptr};  // u32 entries
  std::vector<char> image_;         // owned image of an imported (or decompressed) table
};

}  // namespace data
}  // namespace valtren
