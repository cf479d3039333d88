// Global attention: scores, masked weights and contexts against loops over given weights,
// beam layout, recorded steps, parameter sets and the unbound factory.

#include "rnn/attention_constructors.h"

#include "layers/tests/layer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;
using nodetest::uniform;

// Feeds known weights to a global attention layer and recomputes its results with plain loops.
// Fixture registers the parameters under the prefix the factory is later given, so the layer and
// expected() work from the same numbers. The first test builds the step, runs the graph once and
// only then reads values; the others check shapes, records or parameter names and need no run. The
// four sizes differ from one another, so a swapped axis shows up in a shape or an index.
constexpr int kSrc = 4, kBatch = 2, kEnc = 3, kDec = 5;

// Owns the graph and the raw operands. The parameters must be in the graph before attention()
// constructs the layer, because they are matched by name.
struct Fixture {
  Graph g = newGraph(true);
  // Row-major {kSrc, kBatch, kEnc}: entry (t, n, i) sits at (t * 2 + n) * 3 + i, so t = 2, n = 1,
  // i = 0 is element 15.
  std::vector<float> ctx = uniform(kSrc * kBatch * kEnc, -1.f, 1.f, 3);
  // Sentence 1 has two padded positions.
  std::vector<float> mask = {1, 1, 1, 1, 1, 0, 1, 0};
  std::vector<float> Wa = uniform(kDec * kEnc, -1.f, 1.f, 4), Wc = uniform(kEnc * kEnc, -1.f, 1.f, 5),
                     U = uniform(kEnc, -1.f, 1.f, 6), b = uniform(kEnc, -0.5f, 0.5f, 7);
  std::shared_ptr<EncoderState> state;

  Fixture() {
    param(g, "dec_W_comb_att", {kDec, kEnc}, Wa);
    param(g, "dec_Wc_att", {kEnc, kEnc}, Wc);
    param(g, "dec_U_att", {kEnc, 1}, U);
    param(g, "dec_b_att", {1, kEnc}, b);
    state = std::make_shared<EncoderState>(constant(g, {kSrc, kBatch, kEnc}, ctx), constant(g, {kSrc, kBatch, 1}, mask),
                                           nullptr);
  }

  // The prefix and dimState have to agree with the names and the kDec rows set up in the
  // constructor. The cast is unchecked and relies on the factory building a GlobalAttention from
  // these options.
  std::shared_ptr<rnn::GlobalAttention> attention() {
    auto f = Accumulator<rnn::AttentionFactory>("prefix", std::string("dec"))("dimState", kDec);
    return std::static_pointer_cast<rnn::GlobalAttention>(f.bindEncoderState(state).construct(g));
  }

  // Weights over t for decoder state s (one sentence n), and the context they give.
  void expected(const float* s, int n, std::vector<float>& weights, std::vector<float>& context) const {
    // The projected decoder state does not depend on the source position, so it is computed once
    // and added to every score.
    std::vector<float> ms(kEnc, 0.f);
    for(int j = 0; j < kEnc; ++j)
      for(int i = 0; i < kDec; ++i)
        ms[j] += s[i] * Wa[i * kEnc + j];
    std::vector<double> score(kSrc);
    // The maximum runs over unpadded positions only. Subtracting it before the exponential makes
    // the largest term exp(0) = 1, so nothing overflows and total is at least 1 when a position is
    // unpadded.
    double mx = -1e30;
    for(int t = 0; t < kSrc; ++t) {
      double e = 0;
      for(int j = 0; j < kEnc; ++j) {
        double mc = b[j];
        for(int i = 0; i < kEnc; ++i)
          mc += ctx[(t * kBatch + n) * kEnc + i] * Wc[i * kEnc + j];
        e += U[j] * std::tanh(mc + ms[j]);
      }
      score[t] = e;
      if(mask[t * kBatch + n] > 0)
        mx = std::max(mx, e);
    }
    double total = 0;
    weights.assign(kSrc, 0.f);
    for(int t = 0; t < kSrc; ++t)
      if(mask[t * kBatch + n] > 0)
        total += std::exp(score[t] - mx);
    // Padded positions get an exact zero and never reach the division, so a fully padded sentence
    // would give zeros and not 0 / 0.
    for(int t = 0; t < kSrc; ++t)
      weights[t] = mask[t * kBatch + n] > 0 ? static_cast<float>(std::exp(score[t] - mx) / total) : 0.f;
    context.assign(kEnc, 0.f);
    for(int t = 0; t < kSrc; ++t)
      for(int j = 0; j < kEnc; ++j)
        context[j] += weights[t] * ctx[(t * kBatch + n) * kEnc + j];
  }
};

TEST(GlobalAttention, WeighsTheUnpaddedPositionsOfEveryBeamEntry) {
  // A beam of 1 passes a state of two axes, a beam of 3 one of four axes. The alignment and
  // context have four axes in both cases.
  for(int beam : {1, 3}) {
    Fixture f;
    auto att = f.attention();
    auto s = uniform(beam * kBatch * kDec, -1.f, 1.f, 11);
    Shape stateShape = beam == 1 ? Shape({kBatch, kDec}) : Shape({beam, 1, kBatch, kDec});
    Expr context = att->apply({constant(f.g, stateShape, s), nullptr});
    Expr alignment = att->recordedAlignments().at(0);
    EXPECT_EQ(alignment->shape(), Shape({beam, kSrc, kBatch, 1}));
    EXPECT_EQ(context->shape(), Shape({beam, 1, kBatch, kEnc}));
    f.g->forward();
    auto a = values(alignment), c = values(context);
    // The context has no beam axis, so h selects only the decoder state. For h = 2, t = 3, n = 1
    // the alignment index is (2 * 4 + 3) * 2 + 1 = 23, the last of 24.
    for(int h = 0; h < beam; ++h)
      for(int n = 0; n < kBatch; ++n) {
        std::vector<float> w, ctx;
        f.expected(&s[(h * kBatch + n) * kDec], n, w, ctx);
        for(int t = 0; t < kSrc; ++t)
          EXPECT_NEAR(a[(h * kSrc + t) * kBatch + n], w[t], 1e-5f) << beam << " " << h << " " << n << " " << t;
        for(int j = 0; j < kEnc; ++j)
          EXPECT_NEAR(c[(h * kBatch + n) * kEnc + j], ctx[j], 1e-5f);
      }
    // Index 5, where the mask is 0 too. The comparison is exact because a tolerance would accept a
    // tiny leaked weight.
    EXPECT_EQ(a[(0 * kSrc + 2) * kBatch + 1], 0.f);  // padded position
  }
}

TEST(GlobalAttention, RecordsEveryStepUntilCleared) {
  Fixture f;
  auto att = f.attention();
  // The same state is used for both steps, which must still leave two records.
  auto s = constant(f.g, {kBatch, kDec}, uniform(kBatch * kDec, -1.f, 1.f, 12));
  att->apply({s, nullptr});
  att->apply({s, nullptr});
  EXPECT_EQ(att->recordedContexts().size(), 2u);
  EXPECT_EQ(att->recordedAlignments().size(), 2u);
  // The recorded steps are joined along the third axis from the end.
  EXPECT_EQ(att->concatenatedContexts()->shape()[-3], 2);
  EXPECT_EQ(att->outputWidth(), kEnc);
  att->clear();
  EXPECT_TRUE(att->recordedContexts().empty());
  EXPECT_TRUE(att->recordedAlignments().empty());
}

TEST(GlobalAttention, NormalisationOptionsChooseTheParameterSet) {
  // extra lists the parameters a case adds to the four basic ones. The second case adds none:
  // pellorin has an effect only together with layerNorm.
  struct Case {
    bool layerNorm, pellorin;
    std::vector<std::string> extra;
  } cases[] = {
      {false, false, {}},
      {false, true, {}},
      {true, false, {"a_att_gamma1", "a_att_gamma2"}},
      {true, true, {"a_W_comb_att_lnb", "a_W_comb_att_lns", "a_Wc_att_lnb", "a_Wc_att_lns"}},
  };
  for(const auto& c : cases) {
    Graph g = newGraph(true);
    // Encoder width 4 against state width 6 tells the two sides of W_comb_att apart.
    auto state = std::make_shared<EncoderState>(constant(g, {2, 1, 4}, uniform(8, -1.f, 1.f, 1)),
                                                constant(g, {2, 1, 1}, {1, 1}), nullptr);
    Accumulator<rnn::AttentionFactory>("prefix", std::string("a"))("dimState", 6)("layer-normalization", c.layerNorm)(
        "pellorin-normalization", c.pellorin)
        .bindEncoderState(state)
        .construct(g);
    std::map<std::string, Shape> expected = {
        {"a_W_comb_att", {6, 4}}, {"a_Wc_att", {4, 4}}, {"a_U_att", {4, 1}}, {"a_b_att", {1, 4}}};
    for(const auto& name : c.extra)
      expected[name] = Shape({1, 4});
    // Whole maps are compared, so a surplus parameter fails as well as a missing or misshapen one.
    EXPECT_EQ(parameterShapes(g), expected) << c.layerNorm << " " << c.pellorin;
  }
}

TEST(GlobalAttention, AnUnboundFactoryIsRefused) {
  Graph g = newGraph(true);
  expectAbort([&] { Accumulator<rnn::AttentionFactory>("prefix", std::string("a"))("dimState", 2).construct(g); },
              "EncoderState not set");
}

}  // namespace
}  // namespace valtren
