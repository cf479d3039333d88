/*
 * Builds hypothesis chains by hand, feeds them to a History one beam per step, and checks what
 * comes back, so no model or search runs. Each hypothesis points at its predecessor and carries
 * the score of the whole path; the traces recover words, word scores and alignments from those
 * links. A History is given the start beam first, then one beam per target position, and its
 * n-best list and top entry are read at the end.
 */
#include "translator/history.h"

#include "common/tests/test_support.h"

#include <gtest/gtest.h>

#include <queue>
#include <random>
#include <vector>

namespace valtren {
namespace {

using test::abortMessage;

// Index 0 ends a sentence; the ordinary words in these tests use indexes from 3 up, so none ends a
// hypothesis by accident.
const Word EOS = Word::fromWordIndex(0);
Word w(std::size_t i) { return Word::fromWordIndex(i); }

// New() runs once, so all slots of the beam share one root hypothesis.
Beam startBeam(std::size_t beamSize) { return Beam(beamSize, Hypothesis::New()); }

TEST(Hypothesis, WalksFollowThePathFirstWordFirst) {
  auto start = Hypothesis::New();
  auto a = Hypothesis::New(start, w(5), 0, -1.f);
  a->setAlignment({0.75f, 0.25f});
  // Scores passed in are cumulative: -2.5 after -1 gives this word -1.5, and -3 after it gives the
  // last word -0.5.
  auto b = Hypothesis::New(a, w(7), 2, -2.5f);
  b->setAlignment({0.5f, 0.5f});
  auto c = Hypothesis::New(b, EOS, 1, -3.f);
  c->setAlignment({0.f, 1.f});
  EXPECT_EQ(c->traceWords(), (Words{w(5), w(7), EOS}));
  EXPECT_EQ(c->traceWordScores(), (std::vector<float>{-1.f, -1.5f, -0.5f}));
  EXPECT_EQ(c->traceAlignments(), (std::vector<std::vector<float>>{{0.75f, 0.25f}, {0.5f, 0.5f}, {0.f, 1.f}}));
  EXPECT_TRUE(start->traceWords().empty());
  // The chain lives while its last hypothesis does.
  EXPECT_EQ(start.useCount(), 2u);
  // Dropping a and b frees nothing, because c holds b and b holds a; only the last reset unwinds
  // the chain and releases its reference to start.
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(start.useCount(), 1u);
}

TEST(Hypothesis, WordScoresSumBackToThePathScore) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> logProb(-6.f, 0.f);
  auto h = Hypothesis::New();
  float path = 0.f;
  for(int t = 0; t < 40; ++t) {
    path += logProb(gen);
    h = Hypothesis::New(h, w(3 + t), 0, path);
  }
  double sum = 0;
  for(float s : h->traceWordScores())
    sum += s;
  // The differences telescope to the last path score, up to float rounding, hence the tolerance.
  EXPECT_NEAR(sum, path, 1e-4);
}

TEST(History, NormalisesByLengthWithTheWordPenalty) {
  // pathScore -3.2 at len 4, word penalty 0.5, normalize 0.6: (-3.2 - 2.0) / 4^0.6.
  History history(17, 0.6f, 0.5f);
  auto h = Hypothesis::New();
  Beam beam = startBeam(2);
  // The start beam takes position 0, so the hypothesis ending in the fourth beam after it has
  // length 4, and size() counts five beams.
  history.add(beam, EOS);
  for(int t = 1; t <= 3; ++t) {
    h = Hypothesis::New(h, w(4 + t), 0, -0.5f * t);
    history.add({h}, EOS);
  }
  auto end = Hypothesis::New(h, EOS, 0, -3.2f);
  history.add({end, Hypothesis::New(h, w(9), 0, -1.f)}, EOS);
  EXPECT_EQ(history.size(), 5u);
  EXPECT_EQ(history.getLineNum(), 17u);
  auto [words, best, score] = history.top();
  EXPECT_NEAR(score, -2.2634f, 5e-5);
  EXPECT_EQ(best, end);
  EXPECT_EQ(words, (Words{w(5), w(6), w(7), EOS}));
  EXPECT_EQ(history.nBestList(5).size(), 1u);  // the other hypothesis did not end
}

TEST(History, RecordsWhatEndsOrEverythingAtTheLastStep) {
  struct Case {
    const char* name;
    bool startLast;
    std::vector<std::pair<Word, float>> step;
    bool last;
    float normalize, penalty;
    std::vector<float> expected;  // normalised scores, best first
  };
  const std::vector<Case> cases = {
      {"end-of-sentence first: len 1", false, {{EOS, -2.f}, {w(4), -1.f}}, false, 1.f, 0.f, {-2.f}},
      {"last records every one", false, {{EOS, -2.f}, {w(4), -1.f}}, true, 0.f, 0.f, {-1.f, -2.f}},
      {"start beam never records, even last", true, {{w(4), -1.f}}, false, 0.f, 0.f, {}},
      {"penalty at len 1", false, {{EOS, -2.f}}, false, 0.f, 0.25f, {-2.25f}}};
  for(const Case& c : cases) {
    History history(0, c.normalize, c.penalty);
    history.add(startBeam(3), EOS, c.startLast);
    Beam beam;
    for(auto [word, score] : c.step)
      beam.push_back(Hypothesis::New(Hypothesis::New(), word, 0, score));
    history.add(beam, EOS, c.last);
    std::vector<float> scores;
    for(const auto& entry : history.nBestList(10))
      scores.push_back(std::get<2>(entry));
    EXPECT_EQ(scores, c.expected) << c.name;
    // top() aborts on an empty list, and at a last step the best entry need not be an ended one:
    // in the second case w(4) at -1 beats EOS at -2.
    if(!scores.empty() && c.step[0].first == EOS && !c.last) {
      EXPECT_EQ(std::get<0>(history.top()), Words{EOS}) << c.name;
    }
  }
}

TEST(History, TopOfAnEmptyHistoryAborts) {
  History history(0);
  history.add(startBeam(2), EOS, true);
  EXPECT_TRUE(history.nBestList(1).empty());
  EXPECT_EQ(abortMessage([&] { history.top(); }), "No hypotheses in n-best list??");
}

// The heap has the score as its only key, so equal scores come out in the order of the array heap
// procedure; the standard library's priority queue follows the same procedure and serves as oracle.
TEST(History, EqualScoresComeOutInHeapOrder) {
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> pick(0, 2);
  for(int round = 0; round < 20; ++round) {
    History history(0);
    history.add(startBeam(1), EOS);
    struct Entry {
      float score;
      std::size_t step, index;
    };
    auto less = [](const Entry& a, const Entry& b) { return a.score < b.score; };
    std::priority_queue<Entry, std::vector<Entry>, decltype(less)> oracle(less);
    auto prev = Hypothesis::New();
    for(std::size_t step = 1; step <= 6; ++step) {
      Beam beam;
      // Widths run 2, 3, 1, 2, 3, 1, so twelve entries share three possible scores and ties are
      // certain.
      for(std::size_t j = 0; j < 1 + step % 3; ++j) {
        float score = -1.f - static_cast<float>(pick(gen));
        beam.push_back(Hypothesis::New(prev, w(10 * step + j), 0, score));
        // Ties depend on insertion order, so the oracle must receive entries step by step and in
        // beam order.
        oracle.push({score, step, j});
      }
      history.add(beam, EOS, /*last=*/true);
    }
    NBestList all = history.nBestList(100);
    ASSERT_EQ(all.size(), oracle.size());
    for(const auto& entry : all) {
      Entry expected = oracle.top();
      oracle.pop();
      EXPECT_EQ(std::get<2>(entry), expected.score);
      // The word identifies its entry: step 2, index 1 is word 21, and indexes stay below 3, so no
      // two entries share one.
      EXPECT_EQ(std::get<0>(entry), Words{w(10 * expected.step + expected.index)});
    }
  }
}

}  // namespace
}  // namespace valtren
