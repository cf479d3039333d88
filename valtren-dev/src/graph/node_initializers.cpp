/*
 * Builds initialisers that fill a tensor later. Each factory captures its arguments in a closure,
 * which runs when apply receives the target. A closure made with an element type writes straight
 * into a target of that type; for other types it fills scratch memory from the allocator, which is
 * then cast into the target and given back. Random fills draw from the generator of the tensor's
 * backend, while position embeddings copy rows from a table that the whole process shares under a
 * lock.
 */
#include "graph/node_initializers.h"

#include "common/logging.h"
#include "tensors/cpu/copy_cast.h"
#include "tensors/cpu/element_random.h"
#include "tensors/rand.h"

#include <faiss/VectorTransform.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace valtren {
namespace inits {

namespace {
// Returns the scratch block however the filling function leaves.
class BlockReturn {
public:
  BlockReturn(std::shared_ptr<Allocator> allocator, IntrusivePtr<MemoryBlock> block)
      : allocator_(std::move(allocator)), block_(std::move(block)) {}
  // A block whose data pointer is null is not handed back.
  ~BlockReturn() {
    if(block_->data())
      allocator_->freeBlock(block_);
  }

private:
  // Owning the allocator here keeps it alive until the block is returned, although the initialiser
  // itself holds it only weakly.
  std::shared_ptr<Allocator> allocator_;
  IntrusivePtr<MemoryBlock> block_;
};

std::shared_ptr<RandomGenerator> generatorOf(const Tensor& t) { return t->getBackend()->randomGenerator(); }
}  // namespace

void LambdaInitConvert::apply(Tensor tensor) {
  // With matching types the closure fills the target directly, so no allocator is needed on this
  // path.
  if(tensor->type() == intermediateType_) {
    lambda_(tensor);
    return;
  }

  // Conversion needs setAllocator to have been called and that allocator to be still alive.
  auto allocator = allocator_.lock();
  ABORT_IF(!allocator, "Allocator in LambdaInitConvert has not been set or expired");

  std::size_t elements = static_cast<std::size_t>(static_cast<std::int64_t>(tensor->shape().elements()));
  std::size_t bytes = elementSize(intermediateType_) * elements;
  // These types need room for one float beyond their elements.
  if(isKwantmulType(intermediateType_))
    bytes += sizeof(float);

  auto memory = allocator->alloc(bytes);
  BlockReturn giveBack(allocator, memory);
  // The scratch tensor takes the target's backend, so random closures draw from the same generator
  // either way. Being declared after giveBack, temp is destroyed before the block goes back to the
  // allocator.
  Tensor temp(new TensorBase(memory, tensor->shape(), intermediateType_, tensor->getBackend()));
  lambda_(temp);
  cpu::CopyCast(tensor, temp);
}

// Without an intermediate type the closure receives the target itself, whatever its element type,
// and must cope with it.
std::shared_ptr<NodeInitializer> fromLambda(std::function<void(Tensor)>&& func) {
  return std::make_shared<LambdaInit>(std::move(func));
}

std::shared_ptr<NodeInitializer> fromLambda(std::function<void(Tensor)>&& func, Type intermediateType) {
  return std::make_shared<LambdaInitConvert>(std::move(func), intermediateType);
}

std::shared_ptr<NodeInitializer> fromValue(float v) {
  return fromLambda([v](Tensor t) { t->set(v); });
}

std::shared_ptr<NodeInitializer> eye(float val) {
  return fromLambda(
      [val](Tensor t) {
        ABORT_IF(t->shape().size() != 2 || t->shape()[-1] != t->shape()[-2],
                 "eye(val) is defined only for quadratic tensors, shape is {}", t->shape());
        std::vector<float> vec(t->size(), 0.f);
        int n = t->shape()[-1];
        // One row plus one column separates neighbouring diagonal entries in the flat data: a 3 by
        // 3 matrix has stride 4 and sets positions 0, 4 and 8.
        int stride = t->shape()[0] + 1;
        for(int i = 0; i < n; ++i)
          vec[static_cast<std::size_t>(i) * static_cast<std::size_t>(stride)] = val;
        t->set(vec);
      },
      Type::float32);
}

// ---------------------------------------------------------------------------------------------
// Random fills: the generator and the element steps work on float32, the conversion wrapper
// serves every other parameter type.

std::shared_ptr<NodeInitializer> uniform(float a, float b) {
  return fromLambda([a, b](Tensor t) { generatorOf(t)->uniform(t, a, b); }, Type::float32);
}

std::shared_ptr<NodeInitializer> normal(float mean, float stddev) {
  return fromLambda([mean, stddev](Tensor t) { generatorOf(t)->normal(t, mean, stddev); }, Type::float32);
}

std::shared_ptr<NodeInitializer> glorotUniform(bool fanIn, bool fanOut, float scalingFactor) {
  return fromLambda(
      [fanIn, fanOut, scalingFactor](Tensor t) {
        int rows = t->shape()[-2];
        int columns = t->shape()[-1];
        // The sum of both dimensions serves when the two flags are equal, whether both set or both
        // clear. For 100 rows and 200 columns the bound is sqrt(6/300), about 0.141; fanIn alone
        // gives sqrt(3/100), about 0.173, and fanOut alone sqrt(3/200), about 0.122.
        float scale = std::sqrt(6.0f / static_cast<float>(rows + columns));
        if(fanIn && !fanOut)
          scale = std::sqrt(3.0f / static_cast<float>(rows));
        if(!fanIn && fanOut)
          scale = std::sqrt(3.0f / static_cast<float>(columns));
        scale *= scalingFactor;
        generatorOf(t)->uniform(t, -scale, scale);
      },
      Type::float32);
}

std::shared_ptr<NodeInitializer> glorotNormal(bool fanIn, bool fanOut, float scalingFactor) {
  return fromLambda(
      [fanIn, fanOut, scalingFactor](Tensor t) {
        int rows = t->shape()[-2];
        int columns = t->shape()[-1];
        // A uniform draw on [-s, s] has variance s * s / 3, so these numerators are a third of
        // those in glorotUniform and both fills have the same variance. For 100 rows and 200
        // columns the deviation is sqrt(2/300), about 0.082.
        float scale = std::sqrt(2.0f / static_cast<float>(rows + columns));
        if(fanIn && !fanOut)
          scale = std::sqrt(1.0f / static_cast<float>(rows));
        if(!fanIn && fanOut)
          scale = std::sqrt(1.0f / static_cast<float>(columns));
        scale *= scalingFactor;
        generatorOf(t)->normal(t, 0.f, scale);
      },
      Type::float32);
}

void fillBernoulli(Tensor t, float prob, float scale, float shift) {
  // The draws land in t itself and the next step turns them into the gated values in place, so no
  // second buffer is needed.
  generatorOf(t)->uniform(t, 0.f, 1.f);
  cpu::bernoulliStep(t, prob, scale, shift);
}

std::shared_ptr<NodeInitializer> bernoulli(float prob, float scale, float shift) {
  return fromLambda([prob, scale, shift](Tensor t) { fillBernoulli(t, prob, scale, shift); }, Type::float32);
}

std::shared_ptr<NodeInitializer> dropout(float dropoutProbability) {
  return fromLambda(
      [dropoutProbability](Tensor t) {
        // Kept entries are scaled up so that the mask's expected value stays 1: a probability of
        // 0.2 keeps 0.8 of the entries at 1.25 and sets the others to 0.
        float keep = 1.f - dropoutProbability;
        fillBernoulli(t, keep, 1.f / keep, 0.f);
      },
      Type::float32);
}

std::shared_ptr<NodeInitializer> gumbel(float eps) {
  return fromLambda(
      [eps](Tensor t) {
        // The range stays eps away from 0 and 1, where the logarithms of the Gumbel transform
        // diverge.
        generatorOf(t)->uniform(t, 0.f + eps, 1.f - eps);
        cpu::gumbelStep(t);
      },
      Type::float32);
}

// ---------------------------------------------------------------------------------------------
// Host data

std::shared_ptr<NodeInitializer> fromVector(const std::vector<float>& v) {
  // The closure owns a copy, so the caller's vector may change or disappear before the fill runs.
  return fromLambda([v](Tensor t) { t->set(v.data(), v.data() + v.size()); }, Type::float32);
}

std::shared_ptr<NodeInitializer> fromVector(std::vector<float>&& v) {
  return fromLambda([v = std::move(v)](Tensor t) { t->set(v.data(), v.data() + v.size()); }, Type::float32);
}

std::shared_ptr<NodeInitializer> fromVector(const std::vector<float16>& v) {
  return fromLambda([v](Tensor t) { t->set(v.data(), v.data() + v.size()); }, Type::float16);
}

std::shared_ptr<NodeInitializer> fromVector(const std::vector<std::uint32_t>& v) {
  return fromLambda([v](Tensor t) { t->set(v.data(), v.data() + v.size()); }, Type::uint32);
}

std::shared_ptr<NodeInitializer> fromVector(std::vector<std::uint32_t>&& v) {
  return fromLambda([v = std::move(v)](Tensor t) { t->set(v.data(), v.data() + v.size()); }, Type::uint32);
}

std::shared_ptr<NodeInitializer> fromSparse(std::vector<std::size_t>&& indices, std::vector<float>&& values) {
  return fromLambda(
      [indices = std::move(indices), values = std::move(values)](Tensor t) {
        // The background must be written first, since it covers the whole tensor and would wipe
        // out the sparse values.
        t->set(1e-6);
        t->setSparse(indices, values);
      },
      Type::float32);
}

std::shared_ptr<NodeInitializer> fromSparse(const std::vector<std::size_t>& indices, const std::vector<float>& values) {
  return fromSparse(std::vector<std::size_t>(indices), std::vector<float>(values));
}

std::shared_ptr<NodeInitializer> fromItem(const io::Item& item) {
  if(item.mapped) {
    // No intermediate type is given: the target itself has to point at the mapped memory, and a
    // scratch tensor would lose that. Nothing is converted or copied, hence the exact checks on
    // device, type and shape. The mapped memory must outlive the tensor's use of it.
    return fromLambda([item](Tensor t) {
      ABORT_IF(t->getDeviceId().type != DeviceType::cpu, "Memory mapping only works for CPU tensors");
      ABORT_IF(t->type() != item.type, "Tensor type ({}) and type for mapping ({}) do not match", t->type(),
               item.type);
      ABORT_IF(t->shape() != item.shape, "Tensor shape ({}) and shape of mapped item ({}) do not match", t->shape(),
               item.shape);
      std::size_t elements = static_cast<std::size_t>(static_cast<std::int64_t>(item.shape.elements()));
      std::size_t bytes = elementSize(item.type) * elements;
      if(isKwantmulType(item.type))
        bytes += sizeof(float);
      // The record points into the caller's memory and owns none of it.
      auto* data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(item.ptr));
      t->reset(IntrusivePtr<MemoryBlock>(new MemoryBlock(data, bytes)));
    });
  }
  return fromLambda([item](Tensor t) { t->set(item); }, item.type);
}

std::shared_ptr<NodeInitializer> fromItem(io::Item&& item) {
  if(item.mapped)
    return fromItem(static_cast<const io::Item&>(item));
  // The type is read before the call because argument evaluation order is unspecified, and the
  // closure's move could otherwise empty the item first.
  Type type = item.type;
  return fromLambda([item = std::move(item)](Tensor t) { t->set(item); }, type);
}

std::shared_ptr<NodeInitializer> fromTensor(Tensor tensor) {
  Type type = tensor->type();
  // The copy is made when the initialiser is applied, not when it is created.
  return fromLambda([tensor](Tensor t) { t->copyFrom(tensor); }, type);
}

// ---------------------------------------------------------------------------------------------
// Computed contents

template <typename T> std::shared_ptr<NodeInitializer> range(T begin, T end, T step) {
  return fromLambda(
      [begin, end, step](Tensor t) {
        // The tensor's size fixes the expected count: 0 to 5 in steps of 2 yields 0, 2, 4 and
        // needs three elements. With room for two, the loop stops after the third value and the
        // size check aborts.
        std::size_t n = t->size();
        std::vector<T> v;
        v.reserve(n);
        // Stops one past the expected count, so a step that never reaches the end cannot loop.
        for(T x = begin; x < end && v.size() <= n; x = x + step)
          v.push_back(x);
        ABORT_IF(v.size() != n, "range does not match constant shape");
        t->set(v.data(), v.data() + v.size());
      },
      typeOf<T>());
}

// The template body is visible only in this source file, so an element type used elsewhere needs
// an instantiation here.
template std::shared_ptr<NodeInitializer> range<float16>(float16 begin, float16 end, float16 step);
template std::shared_ptr<NodeInitializer> range<float>(float begin, float end, float step);
template std::shared_ptr<NodeInitializer> range<std::uint32_t>(std::uint32_t begin, std::uint32_t end, std::uint32_t step);

namespace {

// Position p's row of the signal, as the initialiser has always made it (an odd width lets the
// last sine overwrite the first cosine).
void sinusoidRow(int p, int dimEmb, float* row) {
  // Sines fill the first half of the row and cosines the second, with rates falling from 1 to
  // 1/10000. For width 4 and position 3 the row is sin(3), sin(0.0003), cos(3), cos(0.0003).
  float numTimescales = static_cast<float>(dimEmb) * 0.5f;
  float logTimescaleIncrement = std::log(10000.f) / (numTimescales - 1.f);
  int cosOffset = static_cast<int>(numTimescales);
  std::fill(row, row + dimEmb, 0.f);
  for(int i = 0; static_cast<float>(i) < numTimescales; ++i) {
    float v = std::exp(static_cast<float>(i) * -logTimescaleIncrement) * static_cast<float>(p);
    row[i] = std::sin(v);
    row[cosOffset + i] = std::cos(v);
  }
}

// Rows made once for the whole process, by width: a decoder step asks for one row, whose
// exponentials, sines and cosines cost more than the rest of its node. Positions from
// kKeptPositions on are made each time.
class SinusoidRows {
  static constexpr int kKeptPositions = 2048;
  std::mutex mutex_;
  // Each vector holds rows 0 up to some position without gaps, so row p starts at p * width.
  std::map<int, std::vector<float>> byWidth_;

public:
  void copy(int start, int count, int dimEmb, float* out) {
    // Requests outside the kept range bypass the table and the lock: start 2040 with count 10 ends
    // at 2050, past 2048. Turning away widths of zero or less also protects the division below.
    if(start < 0 || start + count > kKeptPositions || dimEmb <= 0) {
      for(int w = 0; w < count; ++w)
        sinusoidRow(start + w, dimEmb, out + static_cast<std::size_t>(w) * static_cast<std::size_t>(dimEmb));
      return;
    }
    const std::size_t width = static_cast<std::size_t>(dimEmb);
    // Held through the final copy, because another thread growing the same width could move the
    // rows while they are read.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<float>& rows = byWidth_[dimEmb];
    // Only the missing tail is computed. With width 4 and 40 stored floats, 10 rows exist; a
    // request for position 12 alone adds rows 10, 11 and 12, which keeps the table free of gaps.
    const int made = static_cast<int>(rows.size() / width);
    if(made < start + count) {
      rows.resize(static_cast<std::size_t>(start + count) * width);
      for(int p = made; p < start + count; ++p)
        sinusoidRow(p, dimEmb, rows.data() + static_cast<std::size_t>(p) * width);
    }
    std::copy(rows.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(start) * width),
              rows.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(start + count) * width), out);
  }
};

SinusoidRows& sinusoidRows() {
  static SinusoidRows rows;
  return rows;
}

}  // namespace

std::shared_ptr<NodeInitializer> sinusoidalPositionEmbeddings(int start) {
  return fromLambda(
      [start](Tensor t) {
        int dimEmb = t->shape()[-1];
        // All axes but the last are flattened into consecutive positions: a 7 by 1 by 512 shape
        // gets rows start to start + 6. An empty width gives no rows instead of a division by
        // zero.
        int dimWords = dimEmb == 0 ? 0 : static_cast<int>(t->size()) / dimEmb;
        std::vector<float> vPos(static_cast<std::size_t>(dimEmb) * static_cast<std::size_t>(dimWords), 0.f);
        sinusoidRows().copy(start, dimWords, dimEmb, vPos.data());
        t->set(vPos.data(), vPos.data() + vPos.size());
      },
      Type::float32);
}

std::shared_ptr<NodeInitializer> randomRotation(std::size_t seed) {
  return fromLambda(
      [seed](Tensor t) {
        int rows = t->shape()[-2];
        int columns = t->shape()[-1];
        // The constructor takes the input dimension first, so A has one row per output dimension
        // and matches the tensor's row-major layout.
        faiss::RandomRotationMatrix rotation(columns, rows);
        rotation.init(static_cast<int>(static_cast<std::uint32_t>(seed)));
        t->set(rotation.A.data(), rotation.A.data() + rotation.A.size());
      },
      Type::float32);
}

}  // namespace inits
}  // namespace valtren
