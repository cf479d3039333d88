#pragma once

// A model's files read into aligned memory: the model itself, the binary shortlist, the
// vocabularies, the sentence-splitter prefixes and the quality model. Sizes are 64-bit throughout,
// so files of 2 GiB and more load whole.

#include "aligned_vector.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace valtren {

class Options;

namespace kestrune {

struct ModelMemoryBundle {
  AlignedVector model;                                       // 256-aligned, ".bin" models only
  AlignedVector shortlist;                                   // binary shortlist
  std::vector<std::shared_ptr<AlignedVector>> vocabularies;  // one per "vocabs" entry, shared by equal paths
  AlignedVector prefixes;
  AlignedVector qualityModel;
};

// The whole file in one buffer at `alignment` (a power of two, at least the pointer size).
AlignedVector loadFileToMemory(const std::string& path, std::size_t alignment);

AlignedVector getModelMemoryFromConfig(const std::shared_ptr<Options>& options);
AlignedVector getShortlistMemoryFromConfig(const std::shared_ptr<Options>& options);
void getVocabsMemoryFromConfig(const std::shared_ptr<Options>& options,
                               std::vector<std::shared_ptr<AlignedVector>>& out);
AlignedVector getPrefixMemoryFromConfig(const std::shared_ptr<Options>& options);
AlignedVector getQualityEstimatorMemoryFromConfig(const std::shared_ptr<Options>& options);
ModelMemoryBundle getModelMemoryBundleFromConfig(const std::shared_ptr<Options>& options);

// Whether the item table of an in-memory binary model file fits inside `size` bytes.
bool checkModelMemory(const char* bytes, std::uint64_t size);

// What a model checks of its model buffer when it is made, before any worker uses it: the address
// must be 256-aligned, and with `checkBytes` the item table must fit. Aborts otherwise; an empty
// buffer (model read from its file) passes.
void checkModelBuffer(const char* bytes, std::uint64_t size, bool checkBytes);

}  // namespace kestrune
}  // namespace valtren
