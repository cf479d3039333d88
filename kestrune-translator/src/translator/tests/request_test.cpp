/*
 * Checks the life of a translation request from its segments to its single answer. A request looks
 * its segments up in the cache, waits for the others to be completed directly or through a
 * SentenceBatch, and then hands all translations to its finisher in segment order. Completions
 * also fill the cache, under keys that depend on the model id. The later tests cover completion
 * from several threads, and the failer that answers in place of the finisher when something goes
 * wrong.
 */
#include "stand_in_translation.h"
#include "request.h"

#include "common/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace valtren {
namespace kestrune {
namespace {

using testing::standInTranslation;
using testing::wordsOf;

class RequestTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// Counts how often a request finished and keeps what it was given.
struct Finished {
  int calls = 0;
  BestTranslations translations;
  // The returned callback holds a pointer to this object, which must stay in place and outlive the
  // request.
  Request::Finisher finisher() {
    return [this](BestTranslations&& h) {
      ++calls;
      translations = std::move(h);
    };
  }
};

TEST_F(RequestTest, CacheHitsNeedKeyWordsAndAStoredTranslation) {
  HistoryCache cache(8, 2);
  Words a = wordsOf({5, 6, 0}), b = wordsOf({7, 0});
  // A slot never written holds key 0: looking up key 0 must still miss.
  for(std::uint64_t key = 0; key < 8; ++key)
    EXPECT_FALSE(cache.find(key, Words()).first) << key;

  BestTranslationPtr h = standInTranslation();
  cache.store(42, a, h);
  auto hit = cache.find(42, a);
  EXPECT_TRUE(hit.first);
  // Compares pointers: the cache hands back the very object that was stored.
  EXPECT_EQ(hit.second, h);
  EXPECT_FALSE(cache.find(42, b).first) << "same key, other words: a hash collision must not hand out a translation";
  EXPECT_FALSE(cache.find(43, a).first);
}

TEST_F(RequestTest, OneSlotKeepsOnlyTheLastStore) {
  HistoryCache cache(1, 1);
  Words a = wordsOf({1, 0}), b = wordsOf({2, 0});
  BestTranslationPtr ha = standInTranslation(), hb = standInTranslation();
  // With a single slot both keys land in the same place, so the second store replaces the first.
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
    // With no segment there is no completion to trigger the answer, so the constructor has to give
    // it, with or without a cache.
    Request r(1, 0, Segments(), done.finisher(), c);
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.translations.empty());
  }
}

TEST_F(RequestTest, CompletionFillsTheCacheAndASecondRequestIsAnsweredFromIt) {
  HistoryCache cache(1024, 2);
  // The first and last segments are equal, yet the request still waits for three completions:
  // duplicates within one request are not merged.
  Segments segments = {wordsOf({3, 4, 0}), wordsOf({9, 0}), wordsOf({3, 4, 0})};
  Finished first;
  Request r1(1, 77, segments, first.finisher(), &cache);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(r1.remaining(), 3);
  std::vector<BestTranslationPtr> given = {standInTranslation(), standInTranslation(), standInTranslation()};
  for(std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(r1.hasTranslation(i));
    r1.completeSegment(i, given[i]);
  }
  ASSERT_EQ(first.calls, 1);
  EXPECT_EQ(first.translations, given);

  Finished second;
  Request r2(2, 77, segments, second.finisher(), &cache);
  ASSERT_EQ(second.calls, 1) << "every segment was cached: the answer comes at once";
  EXPECT_EQ(second.translations[1], given[1]);
  // The slot holds one of given[0] and given[2]; the test leaves open which, and asks only that
  // both positions get the same one.
  EXPECT_EQ(second.translations[0], second.translations[2]) << "equal segments share one slot";
  for(std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(r2.hasTranslation(i));

  Finished otherModel;
  Request r3(3, 78, segments, otherModel.finisher(), &cache);
  EXPECT_EQ(otherModel.calls, 0) << "another model's keys start from another seed";
  EXPECT_NE(r3.segmentKey(0), r1.segmentKey(0));
  // The key starts from the model id and mixes in the words, so with no words it stays 78.
  EXPECT_EQ(Request(4, 78, {Words()}, Request::Finisher([](BestTranslations&&) {}), nullptr).segmentKey(0), 78u)
      << "an empty segment keeps the model id";
}

TEST_F(RequestTest, PartlyCachedRequestWaitsOnlyForTheRest) {
  HistoryCache cache(1024, 1);
  BestTranslationPtr known = standInTranslation();
  Finished warm;
  // This request exists only to put the segment {8, 0} into the cache for model id 5.
  Request r0(0, 5, {wordsOf({8, 0})}, warm.finisher(), &cache);
  r0.completeSegment(0, known);

  Finished done;
  Request r(1, 5, {wordsOf({1, 0}), wordsOf({8, 0})}, done.finisher(), &cache);
  EXPECT_EQ(r.remaining(), 1);
  EXPECT_FALSE(r.hasTranslation(0));
  EXPECT_TRUE(r.hasTranslation(1));
  BestTranslationPtr fresh = standInTranslation();
  r.completeSegment(0, fresh);
  ASSERT_EQ(done.calls, 1);
  // The cached translation keeps its place as second segment although it was there before the
  // first one arrived.
  EXPECT_EQ(done.translations, (BestTranslations{fresh, known}));
}

TEST_F(RequestTest, ConcurrentCompletionsFinishExactlyOnceWithEveryTranslation) {
  constexpr std::size_t kSegments = 400;
  constexpr int kThreads = 4;
  Segments segments;
  // Distinct first ids make all 400 segments different, so no two share a cache key by being
  // equal.
  for(std::size_t i = 0; i < kSegments; ++i)
    segments.push_back(wordsOf({std::uint32_t(i + 1), 0}));
  std::vector<BestTranslationPtr> given;
  for(std::size_t i = 0; i < kSegments; ++i)
    given.push_back(standInTranslation());

  // 400 different segments cannot fit 64 slots, so threads also overwrite entries while others
  // complete; the answer must not suffer from that.
  HistoryCache cache(64, kThreads);
  std::atomic<int> calls{0};
  BestTranslations seen;
  auto request = std::make_shared<Request>(
      1,
      0,
      segments,
      [&](BestTranslations&& h) {
        // The counter is atomic so that a wrong second call would be counted reliably; seen is a
        // plain variable, read only after the threads are joined.
        ++calls;
        seen = std::move(h);
      },
      &cache);
  SentenceBatch batches[kThreads];
  // Deals the segments out in turn, 100 to each thread: segment 5 goes to batch 1. Neighbouring
  // segments are thus completed by different threads.
  for(std::size_t i = 0; i < kSegments; ++i)
    batches[i % kThreads].add(QueuedSentence{i, request});
  std::vector<std::thread> threads;
  for(int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      BestTranslations h;
      // complete matches translations to sentences by position, so the list follows the batch's
      // own order.
      for(const auto& s : batches[t].sentences())
        h.push_back(given[s.index]);
      batches[t].complete(h);
    });
  for(auto& t : threads)
    t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen, given);
}

TEST_F(RequestTest, BatchRefusesATranslationCountThatDoesNotMatch) {
  Finished done;
  auto request = std::make_shared<Request>(1, 0, Segments{wordsOf({1, 0})}, done.finisher(), nullptr);
  SentenceBatch batch;
  batch.add(QueuedSentence{0, request});
  // One queued sentence and no translation: the batch throws before it completes anything, so the
  // request stays unanswered.
  EXPECT_THROW(batch.complete(BestTranslations()), ValtrenRuntimeException);
  EXPECT_EQ(done.calls, 0);
}

TEST_F(RequestTest, AFailedRequestIsAnsweredOnceAndItsLaterCompletionsAnswerNothing) {
  Finished done;
  std::vector<std::string> failures;
  auto failer = [&](const std::string& m) { failures.push_back(m); };
  auto request = std::make_shared<Request>(1, 0, Segments{wordsOf({1, 0}), wordsOf({2, 0})}, done.finisher(), nullptr,
                                           failer);
  // One of two segments is done when the failure comes. The second fail is ignored, and the last
  // completion, which would otherwise finish the request, must not call the finisher.
  request->completeSegment(0, standInTranslation());
  request->fail("batch failed");
  request->fail("cleared");
  request->completeSegment(1, standInTranslation());
  EXPECT_EQ(done.calls, 0);
  EXPECT_EQ(failures, (std::vector<std::string>{"batch failed"}));
  EXPECT_TRUE(request->answered());

  // A finisher that throws is answered through the failer, not thrown at the completing thread.
  std::vector<std::string> thrown;
  auto throwing = std::make_shared<Request>(
      2, 0, Segments{wordsOf({1, 0})}, [](BestTranslations&&) { throw std::runtime_error("no markup"); }, nullptr,
      [&](const std::string& m) { thrown.push_back(m); });
  // The exception's text becomes the failure message, and that counts as the answer, so the later
  // fail adds nothing.
  EXPECT_NO_THROW(throwing->completeSegment(0, standInTranslation()));
  throwing->fail("late");
  EXPECT_EQ(thrown, (std::vector<std::string>{"no markup"}));
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
