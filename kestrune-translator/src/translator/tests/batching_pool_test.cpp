/*
 * Queues requests of chosen sentence lengths in BatchingPool and MultiModelPool, then drains them
 * to check which sentences share a batch, in what order, and when a model is let go. The helpers
 * build the options and the requests; the tests call takeBatch until it returns 0, which is how a
 * pool reports that it is empty. FakeModel gives the multi-model tests a bare pool without a real
 * model behind it. Each test makes its own pools, so no queued sentence passes from one test to
 * another.
 */
#include "batching_pool.h"
#include "stand_in_translation.h"
#include "multi_model_pool.h"

#include "common/logging.h"
#include "common/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace valtren {
namespace kestrune {
namespace {

using testing::standInTranslation;

class BatchingPoolTest : public ::testing::Test {
protected:
  // Runs once before the first test of the suite. The tests that expect a ValtrenRuntimeException
  // from a refused configuration depend on this mode being set.
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// With no max-length-factor set, the bucket range reaches three times the length break. At the
// default break of 128 a budget below 384 is therefore refused by the BatchingPool constructor, so
// tests that want a working pool must stay at or above that.
Options poolOptions(int miniBatchWords, int lengthBreak = 128) {
  Options o;
  o.set("mini-batch-words", miniBatchWords, "max-length-break", lengthBreak);
  return o;
}

// A request of segments with the given lengths (end-of-sentence id included).
RequestPtr requestOf(const std::vector<std::size_t>& lengths, Request::Finisher finish = [](BestTranslations&&) {}) {
  Segments segments;
  // Runs on across the segments instead of restarting, so no two segments of one request hold the
  // same words.
  std::uint32_t next = 1;
  for(auto len : lengths) {
    Segment s;
    for(std::size_t i = 0; i < len; ++i)
      s.push_back(Word::fromWordIndex(next++));
    segments.push_back(s);
  }
  // The null last argument means no cache, so every segment given here has to be queued. The two
  // leading numbers are the same for all requests made here and cannot tell them apart.
  return std::make_shared<Request>(0, 0, std::move(segments), std::move(finish), nullptr);
}

std::vector<std::size_t> repeat(std::size_t n, std::size_t len) { return std::vector<std::size_t>(n, len); }

// A batch is charged its sentence count times its longest sentence, not the sum of lengths. In the
// mixed case three 5-word sentences cost 15, but adding a 400 would make it 4 * 400 = 1600, over
// 1000, so the batch closes at three; the two 400s then fit at 800. The budget is inclusive: 4 *
// 250 = 1000 is one batch.
TEST_F(BatchingPoolTest, TakesShortestFirstUnderTheWordBudget) {
  struct Case {
    const char* name;
    int budget;
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> batchSizes;
  };
  std::vector<std::size_t> mixed = {400, 5, 400, 5, 5};
  const Case cases[] = {
      {"150 x 10 words", 1000, repeat(150, 10), {100, 50}},
      {"3 x 5 and 2 x 400", 1000, mixed, {3, 2}},
      {"exact fit", 1000, repeat(4, 250), {4}},
      {"one word each", 385, repeat(1000, 1), {385, 385, 230}},
      {"longer than the budget goes alone", 400, {3, 3, 500, 700, 3}, {3, 1, 1}},
  };
  for(const auto& c : cases) {
    BatchingPool pool(poolOptions(c.budget));
    auto request = requestOf(c.lengths);
    EXPECT_EQ(pool.addSentences(request), c.lengths.size()) << c.name;
    SentenceBatch batch;
    std::vector<std::size_t> sizes;
    // Kept outside the drain loop so that the order is checked across batches as well as inside
    // one.
    std::size_t lastLength = 0;
    while(std::size_t n = pool.takeBatch(batch)) {
      sizes.push_back(n);
      std::size_t longest = 0;
      for(const auto& s : batch.sentences()) {
        std::size_t len = request->segmentLength(s.index);
        EXPECT_GE(len, lastLength) << c.name << ": later batches never hold shorter sentences";
        lastLength = len;
        longest = std::max(longest, len);
      }
      // A sentence longer than the budget is still handed out, as a batch of one, so the bound
      // applies from two sentences up.
      if(n > 1) {
        EXPECT_LE(n * longest, std::size_t(c.budget)) << c.name;
      }
    }
    EXPECT_EQ(sizes, c.batchSizes) << c.name;
    EXPECT_EQ(pool.size(), 0u) << c.name;
  }
}

TEST_F(BatchingPoolTest, BucketRangeComesFromTheLengthBreakAndFactor) {
  // One bucket per length from 0 to 384, hence one more than the longest length.
  EXPECT_EQ(BatchingPool(poolOptions(384)).bucketCount(), 385u) << "128 + 128 * 2 + 1";
  EXPECT_THROW(BatchingPool(poolOptions(300)), ValtrenRuntimeException);
  try {
    BatchingPool pool(poolOptions(300));
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(),
                 "Fatal: max-length-break > mini-batch-words  will lead to sentences longer than what can fit in a batch.");
  }
  // An explicit factor replaces the default: 100 * 1.5 = 150, plus the bucket for length 0.
  Options o = poolOptions(1000, 100);
  o.set("max-length-factor", 1.5f);
  EXPECT_EQ(BatchingPool(o).bucketCount(), 151u);
  Options missing;
  missing.set("max-length-break", 10);
  // The braces matter: with parentheses this statement would declare a new variable called missing
  // instead of building a pool from the options.
  EXPECT_THROW(BatchingPool{missing}, ValtrenRuntimeException);
}

TEST_F(BatchingPoolTest, SentencesOfOneLengthComeInRequestAndIndexOrder) {
  BatchingPool pool(poolOptions(1000));
  auto a = requestOf({4, 4, 4}), b = requestOf({4, 4});
  pool.addSentences(b);
  pool.addSentences(a);
  EXPECT_EQ(pool.addSentences(a), 0u) << "queueing a request twice adds nothing";
  SentenceBatch batch;
  ASSERT_EQ(pool.takeBatch(batch), 5u);
  // Requests are ordered by address, which differs from run to run, so the expected first one is
  // worked out here. std::less gives a total order over unrelated pointers, which the built-in
  // comparison does not promise.
  const Request* firstReq = std::less<const Request*>()(a.get(), b.get()) ? a.get() : b.get();
  EXPECT_EQ(batch[0].request.get(), firstReq);
  // Strictly less, so this rules out a repeated sentence as well as a wrong order.
  for(std::size_t i = 1; i < batch.size(); ++i)
    EXPECT_TRUE(batch[i - 1] < batch[i]);
}

TEST_F(BatchingPoolTest, CachedSegmentsAreNotQueued) {
  HistoryCache cache(64, 1);
  Segments segments = {Segment{Word::fromWordIndex(3), Word::fromWordIndex(0)}};
  Request warm(0, 9, segments, [](BestTranslations&&) {}, &cache);
  // Finishing the segment puts its translation in the cache, where the next request with the same
  // words and the same second argument finds it.
  warm.completeSegment(0, standInTranslation());
  int calls = 0;
  auto cached = std::make_shared<Request>(1, 9, segments, [&](BestTranslations&&) { ++calls; }, &cache);
  // Checked before any pool exists: a request whose segments are all cached calls its finisher
  // while it is being constructed.
  EXPECT_EQ(calls, 1);
  BatchingPool pool(poolOptions(1000));
  EXPECT_EQ(pool.addSentences(cached), 0u);
  SentenceBatch batch;
  EXPECT_EQ(pool.takeBatch(batch), 0u);
  EXPECT_TRUE(batch.empty());
}

// Supplies what the multi-model tests need of a model, access to its batching pool. The pool
// member is public so that a test can also read its size directly.
struct FakeModel {
  explicit FakeModel(int budget) : pool(poolOptions(budget)) {}
  BatchingPool& batchingPool() { return pool; }
  BatchingPool pool;
};

TEST_F(BatchingPoolTest, MultiModelPoolServesOneModelUntilItRunsDry) {
  MultiModelPool<FakeModel> pools;
  auto m1 = std::make_shared<FakeModel>(1000), m2 = std::make_shared<FakeModel>(1000);
  EXPECT_EQ(pools.enqueue(m1, requestOf(repeat(150, 10))), 150u);
  EXPECT_EQ(pools.enqueue(m2, requestOf(repeat(20, 10))), 20u);
  EXPECT_EQ(pools.enqueue(m2, requestOf({})), 0u);
  std::shared_ptr<FakeModel> served;
  SentenceBatch batch;
  std::vector<std::pair<FakeModel*, std::size_t>> takes;
  while(std::size_t n = pools.takeBatch(served, batch))
    takes.push_back({served.get(), n});
  // 100 and 50 from the first model, 20 from the second. Alternating between models would also
  // give three takes, but two switches.
  ASSERT_EQ(takes.size(), 3u);
  // Whichever model the set yields first, its takes come together: one switch in all.
  int switches = 0;
  std::map<FakeModel*, std::size_t> perModel;
  for(std::size_t i = 0; i < takes.size(); ++i) {
    perModel[takes[i].first] += takes[i].second;
    if(i > 0 && takes[i].first != takes[i - 1].first)
      ++switches;
  }
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(perModel[m1.get()], 150u);
  EXPECT_EQ(perModel[m2.get()], 20u);
  EXPECT_EQ(pools.modelCount(), 0u) << "an empty take drops the model";
}

// The set holds a model only while it has queued sentences: nothing else would let go of a
// model its caller has dropped while the workers are idle.
TEST_F(BatchingPoolTest, AModelIsHeldOnlyWhileItHasQueuedSentences) {
  MultiModelPool<FakeModel> pools;
  auto m = std::make_shared<FakeModel>(1000);
  EXPECT_EQ(pools.enqueue(m, requestOf({})), 0u);
  EXPECT_EQ(pools.modelCount(), 0u) << "a request with nothing to translate";
  EXPECT_EQ(m.use_count(), 1);

  EXPECT_EQ(pools.enqueue(m, requestOf(repeat(150, 10))), 150u);
  std::shared_ptr<FakeModel> served;
  SentenceBatch batch;
  EXPECT_EQ(pools.takeBatch(served, batch), 100u);
  EXPECT_EQ(pools.modelCount(), 1u) << "50 still queued";
  EXPECT_EQ(pools.takeBatch(served, batch), 50u);
  EXPECT_EQ(served, m);
  EXPECT_EQ(pools.modelCount(), 0u) << "the take that empties the pool lets the model go";
  // The test's own handle from the last take still shares ownership, so it has to go before the
  // count can show that the pool kept none.
  served.reset();
  EXPECT_EQ(m.use_count(), 1);
  EXPECT_EQ(pools.takeBatch(served, batch), 0u);
  EXPECT_EQ(served, nullptr);
}

TEST_F(BatchingPoolTest, ClearEmptiesEveryPoolAndHandsTheSentencesBack) {
  MultiModelPool<FakeModel> pools;
  auto m1 = std::make_shared<FakeModel>(1000), m2 = std::make_shared<FakeModel>(1000);
  std::size_t pending = 0;
  pending += pools.enqueue(m1, requestOf(repeat(7, 12)));
  pending += pools.enqueue(m2, requestOf({3, 900, 4}));
  std::shared_ptr<FakeModel> served;
  SentenceBatch batch;
  // Which model is served first is not fixed. Serving m1 takes all 7 sentences and leaves 3;
  // serving m2 takes the 3 and the 4, since 3 * 900 exceeds the budget, and leaves 8. The checks
  // below therefore compare with pending instead of a constant.
  pending -= pools.takeBatch(served, batch);
  EXPECT_EQ(pending, m1->pool.size() + m2->pool.size());

  auto dropped = pools.clear();
  EXPECT_EQ(dropped.size(), pending);
  EXPECT_EQ(m1->pool.size() + m2->pool.size(), 0u) << "what a pending count of 0 claims must be true";
  EXPECT_EQ(pools.takeBatch(served, batch), 0u);

  // Usable again after a clear.
  EXPECT_EQ(pools.enqueue(m1, requestOf({5, 5})), 2u);
  EXPECT_EQ(pools.takeBatch(served, batch), 2u);
  EXPECT_EQ(served, m1);
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
