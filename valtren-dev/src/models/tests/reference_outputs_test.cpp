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

StepError compareWithReference(const fs::path& dir, const std::string& precision) {
  auto m = loadModelAt(dir, precision);
  auto ref = referenceAt(dir);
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
    auto err = compareWithReference(modelsDir() / name, "float32");
    EXPECT_GT(err.steps, 0) << name;
    EXPECT_LE(err.logProb, 1e-4f) << name;
    EXPECT_LE(err.alignment, 1e-4f) << name;
  }
}

// A transformer encoder with an SSRU in place of each decoder layer's self-attention; random
// weights, written and recorded by the twin (export.py --random tiny --autoreg rnn).
fs::path ssruModelDir() { return fs::path(QUILLMERE_SOURCE_DIR) / "valtren-dev/src/models/tests/data/ssru-random"; }

TEST(ReferenceOutputs, RecurrentDecoderLayerStepsEqualTheTwin) {
  auto err = compareWithReference(ssruModelDir(), "float32");
  EXPECT_GT(err.steps, 0);
  EXPECT_LE(err.logProb, 1e-4f);
  EXPECT_LE(err.alignment, 1e-4f);
}

// Beam search reorders the recurrent layer states: a hypothesis moved to another row goes on
// from its own history, as a run that fed only its words does.
TEST(ReferenceOutputs, RecurrentDecoderStatesFollowTheirHypotheses) {
  std::vector<unsigned> source = {2, 61, 13, 12, 154, 0};
  auto lastLogProbs = [&](const std::vector<std::vector<unsigned>>& fed, const std::vector<IndexType>& reorder) {
    auto m = loadModelAt(ssruModelDir());
    auto state = m.model->initialState(m.graph, sourceBatch({source}));
    state = m.model->advance(m.graph, state, {}, {}, {0}, 1);
    int beam = static_cast<int>(fed.size());
    std::vector<IndexType> first(fed.size(), 0);
    std::vector<unsigned> w0, w1;
    for(const auto& f : fed) {
      w0.push_back(f[0]);
      w1.push_back(f[1]);
    }
    state = m.model->advance(m.graph, state, first, words(w0), {0}, beam);
    state = m.model->advance(m.graph, state, reorder, words(w1), {0}, beam);
    // The step reads only the cell, so the kept state is the cell alone: reselected by one copy.
    for(const auto& layer : state->getStates())
      EXPECT_EQ(layer.output, layer.cell);
    Expr lp = state->getLogProbs().getLogits();
    m.graph->forward();
    return values(lp);
  };
  // Rows 0 and 1 fed 169 then 142 and 98 then 7; the reselection swaps them before the second word.
  auto swapped = lastLogProbs({{169, 7}, {98, 142}}, {1, 0});
  auto alone98 = lastLogProbs({{98, 7}}, {0});
  auto alone169 = lastLogProbs({{169, 142}}, {0});
  std::size_t vocab = alone98.size();
  ASSERT_EQ(swapped.size(), 2 * vocab);
  float worst = 0.f;
  for(std::size_t i = 0; i < vocab; ++i) {
    worst = std::max(worst, std::fabs(swapped[i] - alone98[i]));
    worst = std::max(worst, std::fabs(swapped[vocab + i] - alone169[i]));
  }
  EXPECT_LE(worst, 1e-5f);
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
// shifted 8-bit kernels' 16-bit pair sums saturate often there: it gets a bound of its own. So
// does the recurrent model: its tanh states fill their range, so its products saturate some ten
// times as often as the transformers', and the recurrence carries every such error on to all
// later positions (its unshifted 8-bit error stays inside the common bound).
TEST(ReferenceOutputs, IntegerStepsStayNearTheTwin) {
  struct Bound {
    float logProb, alignment;
  };
  const std::map<std::string, Bound> bounds = {
      {"int8shiftAll", {0.45f, 0.06f}}, {"int8", {0.45f, 0.06f}}, {"int16", {0.1f, 0.012f}}};
  const Bound randomShifted = {2.5f, 0.15f};
  const Bound recurrentShifted = {1.0f, 0.06f};
  for(const auto& b : bounds)
    for(const auto& name : modelNames()) {
      if(b.first != "int16" && !eightBitFits(name)) {
        std::printf("%s %s: not available at this level for these widths, not run\n", name.c_str(), b.first.c_str());
        continue;
      }
      Bound bound = b.second;
      if(b.first == "int8shiftAll" && name == "tiny")
        bound = randomShifted;
      else if(b.first == "int8shiftAll" && name == "en-de-gru")
        bound = recurrentShifted;
      auto err = compareWithReference(modelsDir() / name, b.first);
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
