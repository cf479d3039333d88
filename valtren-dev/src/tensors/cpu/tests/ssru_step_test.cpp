// The recurrent step kernel against a loop in double precision, at every instruction level the
// machine has; the wide levels give the four-lane kernel's bits, and the entry point gives what
// the gate kernel followed by a rectifier gives, which it stands in for.

#include "tensors/cpu/ssru_step.h"

#include "functional/functional.h"
#include "kwantmul/cpu_type.h"
#include "tensors/cpu/element.h"
#include "tensors/cpu/highway.h"
#include "tensors/cpu/ssru_step_kernels.h"
#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::ExactTensors;
using testing_support::randomFloats;
using testing_support::values;

struct Operands {
  int rows, cols;
  std::vector<float> c, x, f, mask;

  Operands(int rows_, int cols_, std::mt19937& gen) : rows(rows_), cols(cols_) {
    const std::size_t n = std::size_t(rows) * cols;
    c = randomFloats(n, gen, -2.0f, 2.0f);
    x = randomFloats(n, gen, -2.0f, 2.0f);
    f = randomFloats(n, gen, -8.0f, 8.0f);
    // A padded row, a fractional weight and full rows.
    for(int r = 0; r < rows; ++r)
      mask.push_back(r % 3 == 1 ? 0.0f : r % 3 == 2 ? 0.5f : 1.0f);
  }
  std::size_t size() const { return std::size_t(rows) * cols; }
};

// {cell, output} rows from the definition.
std::vector<float> stepLoop(const Operands& o, bool masked) {
  std::vector<float> out(2 * o.size());
  for(int r = 0; r < o.rows; ++r)
    for(int k = 0; k < o.cols; ++k) {
      const std::size_t i = std::size_t(r) * o.cols + k;
      const double s = 1.0 / (1.0 + std::exp(-double(o.f[i])));
      const double v = s * o.c[i] + (1.0 - s) * o.x[i];
      const double m = masked ? o.mask[r] : 1.0;
      out[i] = float(v * m);
      out[o.size() + i] = float((v > 0 ? v : 0.0) * m);
    }
  return out;
}

typedef void (*Kernel)(const cpu::SSRURows&);

struct Level {
  const char* name;
  kwantmul::CPUType needs;
  Kernel kernel;
  bool fourLanesOnly;
};

const Level kLevels[] = {
    {"scalar", kwantmul::CPUType::Unsupported, cpu::SSRUStepScalar, false},
    {"x4", kwantmul::CPUType::Unsupported, cpu::SSRUStepX4, true},
    {"avx2", kwantmul::CPUType::AVX2, cpu::avx2::SSRUStepRows, true},
    {"avx512", kwantmul::CPUType::AVX512BW, cpu::avx512::SSRUStepRows, true},
};

std::vector<float> run(Kernel kernel, const Operands& o, bool masked, std::size_t slack) {
  const float sentinel = 12345.0f;
  std::vector<float> out(2 * o.size() + slack, sentinel);
  kernel({o.c.data(), o.x.data(), o.f.data(), masked ? o.mask.data() : nullptr, out.data(), out.data() + o.size(),
          o.rows, o.cols});
  for(std::size_t i = 2 * o.size(); i < out.size(); ++i)
    EXPECT_EQ(out[i], sentinel) << "written past the rows at " << i;
  out.resize(2 * o.size());
  return out;
}

// Random rows of awkward widths: one value, odd widths, not a multiple of a vector, one partial
// group after full ones; every level the processor has.
TEST(SSRUStep, EveryLevelMatchesTheDefinition) {
  std::mt19937 gen(23);
  int levelsRun = 0;
  for(const Level& level : kLevels) {
    if(kwantmul::HardwareCPUType() < level.needs)
      continue;
    ++levelsRun;
    for(int cols : {1, 4, 7, 12, 17, 20, 33, 128}) {
      if(level.fourLanesOnly && cols % 4 != 0)
        continue;
      for(bool masked : {false, true}) {
        SCOPED_TRACE(std::string(level.name) + " width " + std::to_string(cols) + (masked ? " masked" : ""));
        Operands o(5, cols, gen);
        std::vector<float> got = run(level.kernel, o, masked, 20), want = stepLoop(o, masked);
        for(std::size_t i = 0; i < got.size(); ++i)
          ASSERT_NEAR(got[i], want[i], 2e-6f) << "at " << i;
      }
    }
  }
  EXPECT_GE(levelsRun, 2);
}

// The wide kernels take the four-lane kernel's steps lane for lane, so decoding gives the same
// bits whichever the processor picks.
TEST(SSRUStep, WideLevelsGiveTheFourLaneBits) {
  std::mt19937 gen(29);
  for(const Level& level : kLevels) {
    if(!level.fourLanesOnly || kwantmul::HardwareCPUType() < level.needs)
      continue;
    for(int cols : {4, 12, 20, 36, 128})
      for(bool masked : {false, true}) {
        Operands o(3, cols, gen);
        EXPECT_EQ(run(level.kernel, o, masked, 0), run(cpu::SSRUStepX4, o, masked, 0))
            << level.name << " width " << cols << (masked ? " masked" : "");
      }
    // Gates at and past the exponential's clamps, zeros of both signs, and values whose scaled
    // exponent lies on or next to an integer (where rounding down and truncating part).
    Operands edges(1, 64, gen);
    const float stops[] = {-1e30f, -100.f, -88.38f, -87.5f, -0.f, 0.f, 88.f, 88.38f, 100.f, 1e30f};
    for(std::size_t i = 0; i < edges.f.size(); ++i)
      edges.f[i] = i < 10 ? stops[i] : float((int(i) - 37) - 0.5) / 1.44269504f;
    EXPECT_EQ(run(level.kernel, edges, false, 0), run(cpu::SSRUStepX4, edges, false, 0)) << level.name << " edges";
  }
}

// The step stands in for the gate kernel, a rectifier and the mask products: it gives their bits,
// at widths that take the four-lane and the one-lane forms.
TEST(SSRUStep, GivesTheBitsOfGateThenRectifier) {
  using functional::_1;
  using functional::_2;
  std::mt19937 gen(31);
  for(int cols : {7, 128})
    for(bool masked : {false, true}) {
      ExactTensors pool;
      Operands o(4, cols, gen);
      const Shape shape({o.rows, cols});
      Tensor c = pool.floats(shape, o.c), x = pool.floats(shape, o.x), f = pool.floats(shape, o.f);
      Tensor mask = masked ? pool.floats({o.rows, 1}, o.mask) : Tensor();
      Tensor out = pool.zeros({2 * o.rows, cols});
      cpu::SSRUStep(out, c, x, f, mask);

      Tensor gate = pool.zeros(shape), rectified = pool.zeros(shape);
      cpu::Highway(gate, c, x, f);
      cpu::Element(_1 = functional::relu(_2), rectified, gate);
      if(masked) {
        cpu::Element(_1 = _1 * _2, gate, mask);
        cpu::Element(_1 = _1 * _2, rectified, mask);
      }
      std::vector<float> want = values(gate), h = values(rectified);
      want.insert(want.end(), h.begin(), h.end());
      EXPECT_EQ(values(out), want) << "width " << cols << (masked ? " masked" : "");
    }
}

TEST(SSRUStep, OperandsOfTheWrongSizeAbort) {
  ExactTensors pool;
  Tensor c = pool.zeros({3, 4}), out = pool.zeros({6, 4});
  EXPECT_NE(captureAbort([&] { cpu::SSRUStep(pool.zeros({3, 4}), c, c, c, Tensor()); }).message.find("result"),
            std::string::npos);
  EXPECT_NE(captureAbort([&] { cpu::SSRUStep(out, c, pool.zeros({2, 4}), c, Tensor()); }).message.find("input"),
            std::string::npos);
  EXPECT_NE(captureAbort([&] { cpu::SSRUStep(out, c, c, c, pool.zeros({2, 1})); }).message.find("mask"),
            std::string::npos);
  EXPECT_NE(captureAbort([&] { cpu::SSRUStepGrad(c, c, c, Tensor(), c, c, c, Tensor(), c); }).message.find("result"),
            std::string::npos);
}

}  // namespace
}  // namespace valtren
