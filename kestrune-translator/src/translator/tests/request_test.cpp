#include "fake_history.h"
#include "request.h"

#include "common/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace valtren {
namespace kestrune {
namespace {

using testing::fakeHistory;
using testing::wordsOf;

class RequestTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// Counts how often a request finished and keeps what it was given.
struct Finished {
  int calls = 0;
  Histories histories;
  Request::Finisher finisher() {
    return [this](Histories&& h) {
      ++calls;
      histories = std::move(h);
    };
  }
};

TEST_F(RequestTest, CacheHitsNeedKeyWordsAndAStoredHistory) {
  HistoryCache cache(8, 2);
  Words a = wordsOf({5, 6, 0}), b = wordsOf({7, 0});
  // A slot never written holds key 0: looking up key 0 must still miss.
  for(std::uint64_t key = 0; key < 8; ++key)
    EXPECT_FALSE(cache.find(key, Words()).first) << key;

  HistoryPtr h = fakeHistory();
  cache.store(42, a, h);
  auto hit = cache.find(42, a);
  EXPECT_TRUE(hit.first);
  EXPECT_EQ(hit.second, h);
  EXPECT_FALSE(cache.find(42, b).first) << "same key, other words: a hash collision must not hand out a translation";
  EXPECT_FALSE(cache.find(43, a).first);
}

TEST_F(RequestTest, OneSlotKeepsOnlyTheLastStore) {
  HistoryCache cache(1, 1);
  Words a = wordsOf({1, 0}), b = wordsOf({2, 0});
  HistoryPtr ha = fakeHistory(), hb = fakeHistory();
  cache.store(1, a, ha);
  cache.store(2, b, hb);
  EXPECT_FALSE(cache.find(1, a).first);
  EXPECT_EQ(cache.find(2, b).second, hb);
}

TEST_F(RequestTest, EmptyRequestFinishesInConstruction) {
  Finished done;
  HistoryCache cache(4, 1);
  for(HistoryCache* c : {static_cast<HistoryCache*>(nullptr), &cache}) {
    done.calls = 0;
    Request r(1, 0, Segments(), done.finisher(), c);
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.histories.empty());
  }
}

TEST_F(RequestTest, CompletionFillsTheCacheAndASecondRequestIsAnsweredFromIt) {
  HistoryCache cache(1024, 2);
  Segments segments = {wordsOf({3, 4, 0}), wordsOf({9, 0}), wordsOf({3, 4, 0})};
  Finished first;
  Request r1(1, 77, segments, first.finisher(), &cache);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(r1.remaining(), 3);
  std::vector<HistoryPtr> given = {fakeHistory(), fakeHistory(), fakeHistory()};
  for(std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(r1.hasHistory(i));
    r1.completeSegment(i, given[i]);
  }
  ASSERT_EQ(first.calls, 1);
  EXPECT_EQ(first.histories, given);

  Finished second;
  Request r2(2, 77, segments, second.finisher(), &cache);
  ASSERT_EQ(second.calls, 1) << "every segment was cached: the answer comes at once";
  EXPECT_EQ(second.histories[1], given[1]);
  EXPECT_EQ(second.histories[0], second.histories[2]) << "equal segments share one slot";
  for(std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(r2.hasHistory(i));

  Finished otherModel;
  Request r3(3, 78, segments, otherModel.finisher(), &cache);
  EXPECT_EQ(otherModel.calls, 0) << "another model's keys start from another seed";
  EXPECT_NE(r3.segmentKey(0), r1.segmentKey(0));
  EXPECT_EQ(Request(4, 78, {Words()}, Request::Finisher([](Histories&&) {}), nullptr).segmentKey(0), 78u)
      << "an empty segment keeps the model id";
}

TEST_F(RequestTest, PartlyCachedRequestWaitsOnlyForTheRest) {
  HistoryCache cache(1024, 1);
  HistoryPtr known = fakeHistory();
  Finished warm;
  Request r0(0, 5, {wordsOf({8, 0})}, warm.finisher(), &cache);
  r0.completeSegment(0, known);

  Finished done;
  Request r(1, 5, {wordsOf({1, 0}), wordsOf({8, 0})}, done.finisher(), &cache);
  EXPECT_EQ(r.remaining(), 1);
  EXPECT_FALSE(r.hasHistory(0));
  EXPECT_TRUE(r.hasHistory(1));
  HistoryPtr fresh = fakeHistory();
  r.completeSegment(0, fresh);
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.histories, (Histories{fresh, known}));
}

TEST_F(RequestTest, ConcurrentCompletionsFinishExactlyOnceWithEveryHistory) {
  constexpr std::size_t kSegments = 400;
  constexpr int kThreads = 4;
  Segments segments;
  for(std::size_t i = 0; i < kSegments; ++i)
    segments.push_back(wordsOf({std::uint32_t(i + 1), 0}));
  std::vector<HistoryPtr> given;
  for(std::size_t i = 0; i < kSegments; ++i)
    given.push_back(fakeHistory());

  HistoryCache cache(64, kThreads);
  std::atomic<int> calls{0};
  Histories seen;
  auto request = std::make_shared<Request>(
      1,
      0,
      segments,
      [&](Histories&& h) {
        ++calls;
        seen = std::move(h);
      },
      &cache);
  SentenceBatch batches[kThreads];
  for(std::size_t i = 0; i < kSegments; ++i)
    batches[i % kThreads].add(QueuedSentence{i, request});
  std::vector<std::thread> threads;
  for(int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Histories h;
      for(const auto& s : batches[t].sentences())
        h.push_back(given[s.index]);
      batches[t].complete(h);
    });
  for(auto& t : threads)
    t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen, given);
}

TEST_F(RequestTest, BatchRefusesAHistoryCountThatDoesNotMatch) {
  Finished done;
  auto request = std::make_shared<Request>(1, 0, Segments{wordsOf({1, 0})}, done.finisher(), nullptr);
  SentenceBatch batch;
  batch.add(QueuedSentence{0, request});
  EXPECT_THROW(batch.complete(Histories()), ValtrenRuntimeException);
  EXPECT_EQ(done.calls, 0);
}

TEST_F(RequestTest, AFailedRequestIsAnsweredOnceAndItsLaterCompletionsAnswerNothing) {
  Finished done;
  std::vector<std::string> failures;
  auto failer = [&](const std::string& m) { failures.push_back(m); };
  auto request = std::make_shared<Request>(1, 0, Segments{wordsOf({1, 0}), wordsOf({2, 0})}, done.finisher(), nullptr,
                                           failer);
  request->completeSegment(0, fakeHistory());
  request->fail("batch failed");
  request->fail("cleared");
  request->completeSegment(1, fakeHistory());
  EXPECT_EQ(done.calls, 0);
  EXPECT_EQ(failures, (std::vector<std::string>{"batch failed"}));
  EXPECT_TRUE(request->answered());

  // A finisher that throws is answered through the failer, not thrown at the completing thread.
  std::vector<std::string> thrown;
  auto throwing = std::make_shared<Request>(
      2, 0, Segments{wordsOf({1, 0})}, [](Histories&&) { throw std::runtime_error("no markup"); }, nullptr,
      [&](const std::string& m) { thrown.push_back(m); });
  EXPECT_NO_THROW(throwing->completeSegment(0, fakeHistory()));
  throwing->fail("late");
  EXPECT_EQ(thrown, (std::vector<std::string>{"no markup"}));
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
