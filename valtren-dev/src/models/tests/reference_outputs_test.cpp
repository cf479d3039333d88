// The engine's decoder steps on every committed model against the outputs the PyTorch twin
// recorded: the first steps of every reference sentence with the greedy translation fed.
#include "model_test_support.h"

#include <cmath>
#include <map>

namespace valtren {
namespace {

using namespace modeltest;

struct StepError {
  float logProb = 0.f;    // largest difference of a recorded log-probability
  float alignment = 0.f;  // largest difference of an alignment weight
  int steps = 0;
};

StepError compareWithReference(const std::string& name, const std::string& precision) {
  auto m = loadModel(name, precision);
  auto ref = reference(name);
  StepError err;
  for(const auto& sentence : ref["sentences"]) {
    auto source = ids(sentence["source_ids"]);
    auto greedy = ids(sentence["greedy"]["ids"]);
    auto batch = sourceBatch({source});
    m.model->clear(m.graph);
    auto state = m.model->initialState(m.graph, batch);
    std::size_t t = 0;
    for(const auto& step : sentence["steps"]) {
      if(t == 0)
        state = m.model->advance(m.graph, state, {}, {}, {0}, 1);
      else
        state = m.model->advance(m.graph, state, {0}, words({greedy[t - 1]}), {0}, 1);
      Expr logProbs = state->getLogProbs().getLogits();
      m.graph->forward();
      auto lp = values(logProbs);
      EXPECT_EQ(lp.size(), static_cast<std::size_t>(m.options->get<std::vector<int>>("dim-vocabs")[1]));
      for(const auto& pair : step["top"]) {
        auto id = pair[0].as<std::size_t>();
        err.logProb = std::max(err.logProb, std::fabs(lp.at(id) - pair[1].as<float>()));
      }
      err.logProb = std::max(err.logProb, std::fabs(lp.at(0) - step["eos"].as<float>()));
      if(step["logprobs"]) {
        auto row = floats(step["logprobs"]);
        EXPECT_EQ(row.size(), lp.size());
        for(std::size_t i = 0; i < row.size() && i < lp.size(); ++i)
          err.logProb = std::max(err.logProb, std::fabs(lp[i] - row[i]));
      }
      auto alignments = m.model->getAlignment();
      EXPECT_EQ(alignments.size(), 1u);
      auto expected = floats(step["alignment"]);
      EXPECT_EQ(alignments.at(0).size(), expected.size());
      for(std::size_t i = 0; i < expected.size() && i < alignments[0].size(); ++i)
        err.alignment = std::max(err.alignment, std::fabs(alignments[0][i] - expected[i]));
      ++err.steps;
      ++t;
    }
  }
  return err;
}

TEST(ReferenceOutputs, FloatStepsEqualTheTwin) {
  for(const auto& name : modelNames()) {
    auto err = compareWithReference(name, "float32");
    EXPECT_GT(err.steps, 0) << name;
    EXPECT_LE(err.logProb, 1e-4f) << name;
    EXPECT_LE(err.alignment, 1e-4f) << name;
  }
}

// The 8-bit kernels start at SSSE3 and need product depths that fill their registers: 64 bytes
// from AVX512BW up.
bool eightBitFits(const std::string& name) {
  if(kwantmul::DetectCPU() < kwantmul::CPUType::SSSE3)
    return false;
  auto config = loadModel(name).options;
  int width = kwantmul::DetectCPU() >= kwantmul::CPUType::AVX512BW ? 64
              : kwantmul::DetectCPU() >= kwantmul::CPUType::AVX2   ? 32
                                                                    : 16;
  return config->get<int>("dim-emb") % width == 0 && config->get<int>("transformer-dim-ffn") % width == 0;
}

// Quantising both operands of every product (one multiplier per matrix) moves the trained
// models' log-probabilities by up to about 0.3 with 8 bits and 0.07 with 16, the alignments by
// up to 0.04 and 0.006. The random model's weights fill their whole range evenly, so the
// shifted 8-bit kernels' 16-bit pair sums saturate often there: it gets a bound of its own.
TEST(ReferenceOutputs, IntegerStepsStayNearTheTwin) {
  struct Bound {
    float logProb, alignment;
  };
  const std::map<std::string, Bound> bounds = {
      {"int8shiftAll", {0.45f, 0.06f}}, {"int8", {0.45f, 0.06f}}, {"int16", {0.1f, 0.012f}}};
  const Bound randomShifted = {2.5f, 0.15f};
  for(const auto& b : bounds)
    for(const auto& name : modelNames()) {
      if(b.first != "int16" && !eightBitFits(name)) {
        std::printf("%s %s: not available at this level for these widths, not run\n", name.c_str(), b.first.c_str());
        continue;
      }
      Bound bound = (name == "tiny" && b.first == "int8shiftAll") ? randomShifted : b.second;
      auto err = compareWithReference(name, b.first);
      EXPECT_LE(err.logProb, bound.logProb) << name << " " << b.first;
      EXPECT_LE(err.alignment, bound.alignment) << name << " " << b.first;
      std::printf("%s %s: log-probability %.5f, alignment %.5f\n", name.c_str(), b.first.c_str(), err.logProb,
                  err.alignment);
    }
}

TEST(ReferenceOutputs, IntegerStepsAtEveryLowerLevel) {
  if(std::getenv("KWANTMUL_CPUID"))
    GTEST_SKIP() << "already capped";
  expectPassUnderEveryLowerCap("ReferenceOutputs.IntegerStepsStayNearTheTwin");
}

}  // namespace
}  // namespace valtren
