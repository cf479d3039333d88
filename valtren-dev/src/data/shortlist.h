#pragma once

// One batch's output shortlist: the ascending target word ids the output layer is restricted to.
// Immutable once made, shared between the output layer and the search.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace valtren {
namespace data {

class Shortlist {
  std::vector<std::uint32_t> indices_;

public:
  explicit Shortlist(std::vector<std::uint32_t> indices) : indices_(std::move(indices)) {}

  const std::vector<std::uint32_t>& wordIds() const { return indices_; }
};

class CorpusBatch;

// Source of a batch's shortlist; asked once per batch when its translation starts.
class ShortlistGenerator {
public:
  virtual ~ShortlistGenerator() {}
  virtual std::shared_ptr<Shortlist> generate(std::shared_ptr<CorpusBatch> batch) const = 0;
};

}  // namespace data
}  // namespace valtren
