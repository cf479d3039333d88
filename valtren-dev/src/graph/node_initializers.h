#pragma once

// Initialisers fill a leaf's freshly allocated value once. Those that need a particular element
// type for their work run through LambdaInitConvert, which fills a scratch tensor of that type from
// the graph's workspace and converts it into the target.

#include "common/float16.h"
#include "common/global_seed.h"
#include "common/io_item.h"
#include "common/types.h"
#include "tensors/allocator.h"
#include "tensors/tensor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace valtren {
namespace inits {

class NodeInitializer {
protected:
  std::weak_ptr<Allocator> allocator_;

public:
  virtual void apply(Tensor t) = 0;
  virtual ~NodeInitializer() {}
  void setAllocator(std::shared_ptr<Allocator> allocator) { allocator_ = allocator; }
};

class LambdaInit : public NodeInitializer {
private:
  std::function<void(Tensor)> lambda_;

public:
  explicit LambdaInit(std::function<void(Tensor)>&& lambda) : lambda_(std::move(lambda)) {}
  void apply(Tensor tensor) override { lambda_(tensor); }
};

class LambdaInitConvert : public NodeInitializer {
private:
  std::function<void(Tensor)> lambda_;
  Type intermediateType_;

public:
  LambdaInitConvert(std::function<void(Tensor)>&& lambda, Type intermediateType)
      : lambda_(std::move(lambda)), intermediateType_(intermediateType) {}
  void apply(Tensor tensor) override;
};

std::shared_ptr<NodeInitializer> fromLambda(std::function<void(Tensor)>&& func);
std::shared_ptr<NodeInitializer> fromLambda(std::function<void(Tensor)>&& func, Type intermediateType);

std::shared_ptr<NodeInitializer> fromValue(float v);
std::shared_ptr<NodeInitializer> eye(float val = 1.f);

std::shared_ptr<NodeInitializer> uniform(float a = 0.f, float b = 1.f);
std::shared_ptr<NodeInitializer> normal(float mean = 0.f, float stddev = 1.f);
std::shared_ptr<NodeInitializer> glorotUniform(bool fanIn = false, bool fanOut = false, float scalingFactor = 1.f);
std::shared_ptr<NodeInitializer> glorotNormal(bool fanIn = false, bool fanOut = false, float scalingFactor = 1.f);

// Uniform draws in [0, 1], then prob-gated: scale where the draw is below prob, 0 elsewhere, plus
// shift. t must be float32.
void fillBernoulli(Tensor t, float prob, float scale, float shift);
std::shared_ptr<NodeInitializer> bernoulli(float prob, float scale = 1.f, float shift = 0.f);
std::shared_ptr<NodeInitializer> dropout(float dropoutProbability);
std::shared_ptr<NodeInitializer> gumbel(float eps = 1e-5f);

std::shared_ptr<NodeInitializer> fromVector(const std::vector<float>& v);
std::shared_ptr<NodeInitializer> fromVector(std::vector<float>&& v);
std::shared_ptr<NodeInitializer> fromVector(const std::vector<float16>& v);
std::shared_ptr<NodeInitializer> fromVector(const std::vector<std::uint32_t>& v);
std::shared_ptr<NodeInitializer> fromVector(std::vector<std::uint32_t>&& v);

// 1e-6 everywhere, then values[i] at flat position indices[i].
std::shared_ptr<NodeInitializer> fromSparse(std::vector<std::size_t>&& indices, std::vector<float>&& values);
std::shared_ptr<NodeInitializer> fromSparse(const std::vector<std::size_t>& indices, const std::vector<float>& values);

// A mapped item makes the value point into the item's memory; any other item is copied.
std::shared_ptr<NodeInitializer> fromItem(const io::Item& item);
// The same, keeping the item itself instead of a copy of its bytes.
std::shared_ptr<NodeInitializer> fromItem(io::Item&& item);
std::shared_ptr<NodeInitializer> fromTensor(Tensor tensor);

// begin, begin + step, ... while below end; the count must equal the value's element count.
template <typename T> std::shared_ptr<NodeInitializer> range(T begin, T end, T step = T(1));

std::shared_ptr<NodeInitializer> sinusoidalPositionEmbeddings(int start);

// The orthogonal matrix of the vector-search library's random rotation from columns to rows
// dimensions; the low 32 bits of the seed choose it.
std::shared_ptr<NodeInitializer> randomRotation(std::size_t seed = globalSeed);

}  // namespace inits
}  // namespace valtren
