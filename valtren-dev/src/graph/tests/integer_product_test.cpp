// Integer products against the float product, and shortlisted products against the full one, at
// the processor level the process runs at. The last test starts this program again under every
// lower KWANTMUL_CPUID cap the processor allows, so that every level's kernels are checked.

#include "graph/expression_operators.h"
#include "graph/integer_nodes.h"
#include "graph/integer_products.h"
#include "tensors/cpu/spare_threads.h"

#include "integer_test_support.h"

#include <cblas.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace integertest;
using namespace cpu::integer;

// Wide enough for several register steps at every level, few enough that the 16-bit running sums
// of the signed 8-bit kernels stay clear of saturation on Gaussian data.
constexpr int K = 128, N = 24;

bool has8BitKernels() { return kwantmul::DetectCPU() >= kwantmul::CPUType::SSSE3; }

struct Case {
  std::string name;
  Shape aShape;  // as stored; with transA the last two axes are swapped before the product
  bool transA, transB, withBias, preparedB;
  float scale;
};

const Case cases[] = {
    {"dot, three-axis A", {2, 3, K}, false, false, false, false, 1.f},
    {"affine, transposed B, scaled", {5, K}, false, true, true, false, 0.25f},
    {"affine, transposed A, scaled up", {K, 5}, true, false, true, false, 3.f},
    {"dot, prepared B", {4, K}, false, false, false, true, 1.f},
    {"affine, prepared B, scaled", {4, K}, false, false, true, true, 0.5f},
};

struct Setting {
  std::string name;
  Type prepared;  // the type of a B stored prepared
};

std::vector<Setting> settings() {
  std::vector<Setting> s;
  for(const auto& name : integerSettings())
    s.push_back({name, is16Bit(name) ? Type::kwantmul16 : Type::kwantmul8});
  // Stored prepared B alone selects the chain.
  s.push_back({"float32", Type::kwantmul8});
  s.push_back({"float32", Type::kwantmul16});
  return s;
}

// scale * op(A) * op(B) + bias through OpenBLAS, with the bound of the quantisation error: each
// operand is off by at most half a quantisation step, 0.5 / multiplier.
struct Reference {
  std::vector<float> value, bound;
};

Reference floatProduct(const Case& c, const std::vector<float>& a, const std::vector<float>& b,
                       const std::vector<float>& bias, float qA, float qB) {
  int M = c.aShape.elements() / K;
  Reference r;
  r.value.assign(static_cast<std::size_t>(M) * N, 0.f);
  cblas_sgemm(CblasRowMajor, c.transA ? CblasTrans : CblasNoTrans, c.transB ? CblasTrans : CblasNoTrans, M, N, K,
              c.scale, a.data(), c.transA ? M : K, b.data(), c.transB ? K : N, 0.f, r.value.data(), N);
  auto opA = [&](int i, int k) { return c.transA ? a[k * M + i] : a[i * K + k]; };
  auto opB = [&](int k, int j) { return c.transB ? b[j * K + k] : b[k * N + j]; };
  const float dA = 0.5f / qA, dB = 0.5f / qB;
  r.bound.resize(r.value.size());
  for(int i = 0; i < M; ++i) {
    for(int j = 0; j < N; ++j) {
      double quantisation = 0, magnitude = 0;
      for(int k = 0; k < K; ++k) {
        double x = std::fabs(opA(i, k)), y = std::fabs(opB(k, j));
        quantisation += x * dB + y * dA + dA * dB;
        magnitude += (x + dA) * (y + dB);
      }
      float b0 = bias.empty() ? 0.f : bias[j];
      r.value[i * N + j] += b0;
      // Float rounding of the sums, the unquantisation and the shift's correction.
      r.bound[i * N + j] = static_cast<float>(std::fabs(c.scale) * (quantisation + 1e-4 * magnitude) + 1e-5 * std::fabs(b0) + 1e-5);
    }
  }
  return r;
}

TEST(IntegerAtRunningLevel, ProductsWithinTheQuantisationErrorOfTheFloatProduct) {
  for(const auto& s : settings()) {
    for(const auto& c : cases) {
      if(s.name == "float32" && !c.preparedB)
        continue;
      SCOPED_TRACE(s.name + " " + typeToName(s.prepared) + ": " + c.name);
      auto graph = inferenceGraph(s.name);
      const bool bits16 = c.preparedB ? s.prepared == Type::kwantmul16 : is16Bit(s.name);

      auto a = gaussian(c.aShape.elements(), 11);
      Expr x = constant(graph, c.aShape, a);
      auto b = gaussian(K * N, 12);
      // 16-bit: a stored multiplier of its own, which the product must read instead of 1024.
      float qB = bits16 ? (c.preparedB ? 2000.f : 1024.f) : 127.f / maxAbs(b);
      float qA = bits16 ? 1024.f : 127.f / maxAbs(a);
      Expr w = c.preparedB ? preparedParam(graph, "W", s.prepared, b, K, N, qB)
                           : graph->param("W", c.transB ? Shape({N, K}) : Shape({K, N}), inits::fromVector(b));
      if(usesAlpha(s.name))
        addAlpha(graph, "W", qA);
      // An unnamed bias: only its kind, never its name, decides whether it is corrected.
      std::vector<float> bias;
      if(c.withBias)
        bias = gaussian(N, 13, 2.f);
      Expr y = c.withBias ? affine(x, w, constant(graph, {1, N}, bias), c.transA, c.transB, c.scale)
                          : dot(x, w, c.transA, c.transB, c.scale);

      if(!bits16 && !has8BitKernels()) {
        EXPECT_THROW(graph->forward(), kwantmul::UnsupportedCPU);
        continue;
      }
      ::testing::internal::CaptureStderr();  // the multiplier statistics of "dump-quantmult"
      graph->forward();
      ::testing::internal::GetCapturedStderr();

      auto ref = floatProduct(c, a, b, bias, qA, qB);
      auto got = values(y);
      ASSERT_EQ(got.size(), ref.value.size());
      std::size_t outside = 0, first = 0;
      for(std::size_t i = got.size(); i-- > 0;)
        if(!(std::fabs(got[i] - ref.value[i]) <= ref.bound[i])) {
          ++outside;
          first = i;
        }
      EXPECT_EQ(outside, 0u) << "first at " << first << ": " << got[first] << " instead of " << ref.value[first]
                             << " +- " << ref.bound[first];
    }
  }
}

// An all-zero A gives exactly the bias: its infinite multiplier makes the unquantisation 0.
TEST(IntegerAtRunningLevel, ZeroOperandGivesTheBias) {
  for(const std::string setting : {"int16", "int8", "int8shift"}) {
    SCOPED_TRACE(setting);
    if(!is16Bit(setting) && !has8BitKernels())
      continue;
    auto graph = inferenceGraph(setting);
    auto bias = gaussian(N, 3);
    Expr y = affine(constant(graph, {3, K}, std::vector<float>(3 * K, 0.f)),
                    graph->param("W", {K, N}, inits::fromVector(gaussian(K * N, 2))), constant(graph, {1, N}, bias));
    graph->forward();
    auto got = values(y);
    for(std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], bias[i % N]) << i;
  }
}

// A product that takes its ReLU in its own node gives the bits of a ReLU node after the plain
// product, in every precision.
TEST(IntegerAtRunningLevel, ReluInTheProductIsAReluNodeAfterIt) {
  for(const std::string setting : {"int16", "int8", "int8shift", "int8shiftAlphaAll"}) {
    SCOPED_TRACE(setting);
    if(!is16Bit(setting) && !has8BitKernels())
      continue;
    auto graph = inferenceGraph(setting);
    auto a = gaussian(9 * K, 21);
    Expr x = constant(graph, {9, K}, a);
    Expr w = graph->param("W", {K, N}, inits::fromVector(gaussian(K * N, 22)));
    if(usesAlpha(setting))
      addAlpha(graph, "W", 127.f / maxAbs(a));
    Expr bias = constant(graph, {1, N}, gaussian(N, 23, 2.f));
    Expr fused = affineRelu(x, w, bias);
    Expr apart = relu(affine(x, w, bias));
    EXPECT_EQ(fused->type(), "kwantmulAffine");
    graph->forward();
    const auto want = values(apart), got = values(fused);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
    EXPECT_NE(std::count(got.begin(), got.end(), 0.f), 0);  // some results were negative
  }
}

// The output layer's way: select the shortlisted columns of the prepared B (and of the bias,
// corrected once when A's multiplier is stored) and multiply by them. Every column must equal
// the full product's, bit for bit.
TEST(IntegerAtRunningLevel, ShortlistedColumnsEqualTheFullProduct) {
  const std::vector<IndexType> shortlist = {17, 3, 3, 0, 23, 8, 9, 16, 1, 2, 22, 5, 6, 7, 4, 11};
  struct Variant {
    std::string setting;
    bool withBias;
  } variants[] = {{"int16", true}, {"int8", true},           {"int8shift", true},
                  {"int8shiftAlpha", true}, {"int8shiftAlphaAll", false}, {"int8shiftAll", false}};
  // B as a float parameter, stored prepared, or stored prepared and handed through a preparation
  // node (which must keep the stored multiplier).
  enum Form { floatB, preparedB, passedThrough };
  for(const auto& v : variants) {
    for(Form form : {floatB, preparedB, passedThrough}) {
      SCOPED_TRACE(v.setting + " form " + std::to_string(form));
      const bool prepared = form != floatB;
      auto graph = inferenceGraph(v.setting);
      auto backend = graph->getBackend();
      const bool bits16 = is16Bit(v.setting);
      const bool shifted = v.withBias ? backend->isGemmShifted() : backend->isGemmShiftedAll();
      const Type ptype = bits16 ? Type::kwantmul16 : Type::kwantmul8;

      auto a = gaussian(3 * K, 21);
      Expr x = constant(graph, {3, K}, a);
      auto b = gaussian(K * N, 22);
      // A float B comes transposed ({N, K}), as output layers store it.
      Expr w = prepared ? preparedParam(graph, "W", ptype, b, K, N, bits16 ? 1500.f : 127.f / maxAbs(b))
                        : graph->param("W", {N, K}, inits::fromVector(b));
      Expr bias = v.withBias ? graph->param("b", {1, N}, inits::fromVector(gaussian(N, 23))) : nullptr;
      addAlpha(graph, "W", 127.f / maxAbs(a));

      Expr full, shortB, shortBias;
      if(bits16) {
        full = integerProduct<Type::int16>(x, w, bias, false, true, 1.f, false);
        Expr q = Expression<QuantMultNodeOp<Type::int16>>(w, false, "");
        Expr pb = form == preparedB ? w : Expression<PrepareBNodeOp<Type::int16>>(w, q, -1000.f, true);
        shortB = Expression<SelectColumnsBNodeOp<Type::int16>>(pb, shortlist, -1000.f);
        shortBias = index_select(bias, -1, shortlist);
      } else {
        full = integerProduct<Type::int8>(x, w, bias, false, true, 1.f, shifted);
        Expr q = Expression<QuantMultNodeOp<Type::int8>>(w, false, "");
        Expr pb = form == preparedB ? w : Expression<PrepareBNodeOp<Type::int8>>(w, q, -1000.f, true);
        shortB = Expression<SelectColumnsBNodeOp<Type::int8>>(pb, shortlist, -1000.f);
        if(shifted && backend->isPrecomputedAlpha()) {
          Expr alpha = Expression<fetchAlphaFromModelNodeOp>(pb);
          Expr corrected = bias ? Expression<PrepareBiasForBNodeOp>(bias, pb, alpha, q)
                                : Expression<PrepareFakeBiasForBNodeOp>(pb, alpha, q);
          shortBias = selectCorrectedBiasColumns(corrected, shortlist);
        } else if(bias) {
          shortBias = index_select(bias, -1, shortlist);
        }
      }
      Expr part = bits16 ? integerProduct<Type::int16>(x, shortB, shortBias, false, true, 1.f, false)
                         : integerProduct<Type::int8>(x, shortB, shortBias, false, true, 1.f, shifted);
      if(!bits16 && !has8BitKernels()) {
        EXPECT_THROW(graph->forward(), kwantmul::UnsupportedCPU);
        continue;
      }
      graph->forward();
      auto f = values(full), p = values(part);
      ASSERT_EQ(p.size(), 3 * shortlist.size());
      for(std::size_t r = 0; r < 3; ++r)
        for(std::size_t j = 0; j < shortlist.size(); ++j) {
          float expected = f[r * N + shortlist[j]], got = p[r * shortlist.size() + j];
          EXPECT_EQ(std::memcmp(&expected, &got, sizeof(float)), 0)
              << "row " << r << " column " << shortlist[j] << ": " << got << " != " << expected;
        }
    }
  }
}

// On a worker of a pool with free helpers, a product large enough to be shared has the bits it
// has on one thread: with and without bias, signed, shifted and 16-bit, at rows of one block and
// of the row panels, at a width of whole 8-column groups that does not split evenly (and under
// each lower level the processor has, through the cap test below).
TEST(IntegerAtRunningLevel, ProductsSharedWithSpareThreadsHaveTheBitsOfOneThread) {
  constexpr int wideK = 512, wideN = 1000;
  cpu::SpareThreads pool(4);
  for(const std::string setting : {"int16", "int8", "int8shiftAlpha", "int8shiftAlphaAll"}) {
    for(int rows : {5, 40}) {
      for(bool withBias : {false, true}) {
        SCOPED_TRACE(setting + " rows " + std::to_string(rows) + (withBias ? " with bias" : ""));
        auto run = [&](bool shared) {
          auto graph = inferenceGraph(setting);
          const bool bits16 = is16Bit(setting);
          auto a = gaussian(std::size_t(rows) * wideK, 31);
          auto b = gaussian(std::size_t(wideK) * wideN, 32);
          Expr x = constant(graph, {rows, wideK}, a);
          Expr w = preparedParam(graph, "W", bits16 ? Type::kwantmul16 : Type::kwantmul8, b, wideK, wideN,
                                 bits16 ? 1500.f : 127.f / maxAbs(b));
          addAlpha(graph, "W", 127.f / maxAbs(a));
          Expr bias = withBias ? constant(graph, {1, wideN}, gaussian(wideN, 33)) : nullptr;
          Expr y = bias ? affine(x, w, bias) : dot(x, w);
          if(shared) {
            cpu::SpareThreads::Working working(pool);
            graph->forward();
          } else {
            graph->forward();
          }
          return values(y);
        };
        // Without 8-bit kernels every part is refused, and the refusal reaches this thread.
        if(!is16Bit(setting) && !has8BitKernels()) {
          EXPECT_THROW(run(true), kwantmul::UnsupportedCPU);
          continue;
        }
        const auto alone = run(false), shared = run(true);
        ASSERT_EQ(alone.size(), shared.size());
        EXPECT_EQ(std::memcmp(alone.data(), shared.data(), alone.size() * sizeof(float)), 0);
      }
    }
  }
}

// Under a cap the products above really ran at the capped level.
TEST(IntegerAtRunningLevel, RunsAtTheRequestedLevel) {
  const char* cap = std::getenv("KWANTMUL_CPUID");
  if(!cap)
    GTEST_SKIP() << "no cap";
  const CappedLevel* requested = nullptr;
  for(const auto& l : cappedLevels)
    if(std::string(cap) == l.name)
      requested = &l;
  ASSERT_NE(requested, nullptr) << cap;
  EXPECT_EQ(kwantmul::DetectCPU(), std::min(requested->level, kwantmul::HardwareCPUType())) << cap;
}

// The processor's own level (AVX512VNNI too) is the one this process runs at.
class IntegerProductLevels : public ::testing::TestWithParam<CappedLevel> {};
TEST_P(IntegerProductLevels, PassUnderTheCap) {
  expectPassUnderCap(GetParam(), "IntegerAtRunningLevel.*", "/tmp/integer_levels_XXXXXX");
}
INSTANTIATE_TEST_SUITE_P(Caps, IntegerProductLevels, ::testing::ValuesIn(cappedLevels), cappedLevelName);

}  // namespace
}  // namespace valtren
