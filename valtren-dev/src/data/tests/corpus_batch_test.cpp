// Batches: the token layout, word counts by stream, splitting (sizes, narrowing, the size limit,
// sentence ids, guided alignment, data weights) and the debug print.
#include "data/corpus_base.h"

#include "common/logging.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace valtren {
namespace data {
namespace {

// Sentence b has lengths[b] tokens, token t of sentence b is 100 * b + t + 1.
std::shared_ptr<SubBatch> stream(const std::vector<std::size_t>& lengths, std::size_t width) {
  // Only real tokens are written below; the other positions keep the default word and a mask of 0,
  // which is how padding looks.
  auto sub = std::make_shared<SubBatch>(lengths.size(), width);
  std::size_t words = 0;
  for(std::size_t b = 0; b < lengths.size(); ++b)
    for(std::size_t t = 0; t < lengths[b]; ++t) {
      // The value names its own origin: 104 can only be token 3 of sentence 1. That lets the split
      // tests tell where a copied token came from.
      sub->indices()[sub->locate(b, t)] = Word::fromWordIndex(100 * b + t + 1);
      sub->mask()[sub->locate(b, t)] = 1.f;
      ++words;
    }
  // The count is set by hand, since writing indices and mask directly does not go through it.
  sub->setWordCount(words);
  return sub;
}

std::vector<std::size_t> sizes(const std::vector<std::shared_ptr<SubBatch>>& parts) {
  std::vector<std::size_t> s;
  for(auto& p : parts)
    s.push_back(p->size());
  return s;
}

TEST(CorpusBatch, NewStreamsAndWordCounts) {
  SubBatch empty(2, 3);
  EXPECT_EQ(empty.indices(), Words(6, Word()));
  EXPECT_EQ(empty.mask(), std::vector<float>(6, 0.f));
  EXPECT_EQ(empty.wordCount(), 0u);
  // Sentence 1 of 2 at position 4 sits at 4 * 2 + 1 = 9: all sentences of one position lie side by
  // side.
  EXPECT_EQ(locate(1, 2, 4), 9u);

  CorpusBatch batch({stream({2, 3}, 3), stream({4, 1}, 4)});
  EXPECT_EQ(batch.size(), 2u);
  // The plain width is that of the first stream, and the target width that of the last.
  EXPECT_EQ(batch.width(), 3u);
  EXPECT_EQ(batch.targetWidth(), 4u);
  EXPECT_EQ(batch.wordCount(0), 5u);
  // Stream -1 means the last one, here the target with 4 + 1 words.
  EXPECT_EQ(batch.wordCount(-1), 5u);
  EXPECT_EQ(batch.targetWordCount(), 5u);
  EXPECT_EQ(batch.wordCount(1), batch.wordCount(-1));
  EXPECT_EQ(batch.streamCount(), 2u);
}

TEST(CorpusBatch, SplitSizesKeepEverySentence) {
  struct Case {
    std::size_t n, sizeLimit;
    std::vector<std::size_t> expected;
  } cases[] = {
      {3, SIZE_MAX, {4, 4, 2}},
      {20, SIZE_MAX, std::vector<std::size_t>(10, 1)},
      {1, SIZE_MAX, {10}},
      {2, 5, {5, 5}},     // the limit never drops sentences 5 to 9
      {1, 3, {3, 3, 3, 1}},
  };
  // Each expected size is 10 / n rounded up and then capped by the limit, with the rest in the
  // last part. Three parts give 4, 4 and 2; 20 parts cannot be filled and end as ten of 1.
  auto sub = stream(std::vector<std::size_t>(10, 2), 2);
  for(const auto& c : cases)
    EXPECT_EQ(sizes(sub->split(c.n, c.sizeLimit)), c.expected) << c.n << " parts, limit " << c.sizeLimit;
}

TEST(CorpusBatch, SplitNarrowsAndCopiesTokens) {
  auto sub = stream({2, 4, 0, 0}, 7);
  auto parts = sub->split(2);
  ASSERT_EQ(parts.size(), 2u);
  // The part shrinks to its longest sentence, 4 tokens, although the stream was made 7 wide.
  EXPECT_EQ(parts[0]->width(), 4u);
  EXPECT_EQ(parts[0]->wordCount(), 6u);
  EXPECT_EQ(parts[0]->indices()[parts[0]->locate(1, 3)], Word::fromWordIndex(104));
  EXPECT_EQ(parts[0]->indices()[parts[0]->locate(0, 1)], Word::fromWordIndex(2));
  // Sentence 0 has two tokens, so position 2 is padding inside the narrowed part.
  EXPECT_EQ(parts[0]->mask()[parts[0]->locate(0, 2)], 0.f);
  // Sentences 2 and 3 are empty, so their part has no width at all but still exists.
  EXPECT_EQ(parts[1]->width(), 0u);
  EXPECT_EQ(parts[1]->wordCount(), 0u);
}

TEST(CorpusBatch, SplitCarriesIdsAlignmentAndWeights) {
  // Three sentences, source width 2, target width 2.
  CorpusBatch batch({stream({2, 1, 2}, 2), stream({1, 2, 2}, 2)});
  batch.setSentenceIds({7, 8, 9});
  // Laid out as source position, then sentence, then target position. Each element holds its own
  // index, so the expected values show which old elements were taken.
  std::vector<float> align(2 * 3 * 2);
  for(std::size_t i = 0; i < align.size(); ++i)
    align[i] = static_cast<float>(i);
  batch.setGuidedAlignment(std::vector<float>(align));
  // Three weights for three sentences are sentence weights and split like the ids.
  batch.setDataWeights({0.5f, 0.25f, 2.f});

  auto parts = batch.split(2);
  ASSERT_EQ(parts.size(), 2u);
  auto first = std::dynamic_pointer_cast<CorpusBatch>(parts[0]);
  auto second = std::dynamic_pointer_cast<CorpusBatch>(parts[1]);
  EXPECT_EQ(first->getSentenceIds(), (std::vector<std::size_t>{7, 8}));
  EXPECT_EQ(second->getSentenceIds(), (std::vector<std::size_t>{9}));
  EXPECT_EQ(first->getDataWeights(), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(second->getDataWeights(), (std::vector<float>{2.f}));
  // Sentence 2 of the old batch: element s * (3 * 2) + 2 * 2 + t.
  EXPECT_EQ(second->getGuidedAlignment(), (std::vector<float>{4, 5, 10, 11}));
  // Sentences 0 and 1: s * 6 + i * 2 + t laid out again over 2 sentences.
  EXPECT_EQ(first->getGuidedAlignment(), (std::vector<float>{0, 1, 2, 3, 6, 7, 8, 9}));

  // Any other count of weights is word weights over the target width, time-major.
  batch.setDataWeights({1, 2, 3, 4, 5, 6});
  // Positions hold 1 2 3 and 4 5 6, one column per sentence. The first part takes columns 0 and 1,
  // giving 1 2 4 5, and the second takes column 2.
  parts = batch.split(2);
  EXPECT_EQ(std::dynamic_pointer_cast<CorpusBatch>(parts[0])->getDataWeights(), (std::vector<float>{1, 2, 4, 5}));
  EXPECT_EQ(std::dynamic_pointer_cast<CorpusBatch>(parts[1])->getDataWeights(), (std::vector<float>{3, 6}));
}

TEST(CorpusBatch, EmptyBatchesAreRefused) {
  // Without this an abort would not arrive as an exception, and EXPECT_THROW could not see it.
  setThrowOnAbort();
  SubBatch empty(0, 3);
  EXPECT_THROW(empty.split(2), std::exception);
  CorpusBatch batch({std::make_shared<SubBatch>(0, 1)});
  EXPECT_THROW(batch.split(2), std::exception);
  // A filled batch is refused as well when zero parts are asked for.
  EXPECT_THROW(stream({1}, 1)->split(0), std::exception);
}

TEST(CorpusBatch, DebugPrintShowsOnlyWhatIsSet) {
  CorpusBatch batch({stream({2, 1}, 2)});
  auto print = [&]() {
    std::stringstream captured;
    // The print goes to std::cerr, so its buffer is swapped for the duration of the call.
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    batch.debugPrint(true);
    // Must be restored before captured goes out of scope, or std::cerr would keep writing to a
    // destroyed buffer.
    std::cerr.rdbuf(old);
    return captured.str();
  };
  // Each "w:" line is one position across both sentences. The 0 on the second line is the padding
  // of the one-token sentence.
  EXPECT_EQ(print(), "batches: 1\nstream 0: \n\t w: 1 101 \n\t w: 2 0 \n");
  batch.setSentenceIds({3, 4});
  batch.setDataWeights({0.5f, 1.f});
  // The ids and weights lines show up only now that both are set.
  EXPECT_EQ(print(), "batches: 1\nindices: 3 4 \nstream 0: \n\t w: 1 101 \n\t w: 2 0 \nweights: 0.5 1 \n");
}

}  // namespace
}  // namespace data
}  // namespace valtren
