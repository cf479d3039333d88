// Thousands of requests from several threads at once on a small cache, plain and HTML, some on a
// model whose batches always fail and some whose answers cannot be built: every callback must
// come exactly once with the right text or an error, also when the service is destroyed with
// work still queued.

#include "async_service.h"
#include "reference_models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace valtren {
namespace kestrune {
namespace {

// Plain and Html must succeed, BrokenModel must fail while translating, and BadStrategy must fail
// on its concatStrategy.
enum class Kind { Plain, Html, BrokenModel, BadStrategy };

struct Submitted {
  Kind kind;
  std::size_t sentence;
};

// Collects the outcomes of all requests, with slot i belonging to request i of the plan. The
// callbacks keep a plain pointer to it, so it must outlive the service; the tests declare it
// before the block that holds the service.
struct Tally {
  // Atomics can be neither copied nor moved, so the vector gets its full size in the constructor
  // and cannot grow.
  std::vector<std::atomic<int>> calls;
  std::vector<std::string> texts;
  std::vector<std::string> errors;
  std::mutex mutex;  // guards texts and errors
  std::atomic<std::size_t> total{0};

  explicit Tally(std::size_t n) : calls(n), texts(n), errors(n) {}

  AsyncService::CallbackType callback(std::size_t i) {
    return [this, i](Response&& r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        texts[i] = r.target.text();
        errors[i] = r.error;
      }
      // The counters rise only after text and error are stored, so a reader that sees total reach
      // the number of requests finds the slots filled. A second callback for the same request
      // shows up as a count of 2.
      calls[i].fetch_add(1);
      total.fetch_add(1);
    };
  }
};

class ServiceStressTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    setThrowOnAbort();
    sentences_ = {"Open file", "The file could not be saved.", "Cancel", "Show all messages",
                  "Unable to connect to the server", "Accessible MDI Value", "no time propagated",
                  "Kernel IPX routing table"};
    // The size is taken before the loop because the loop appends to the same vector: 8 sentences
    // become 16.
    const std::size_t base = sentences_.size();
    for(std::size_t i = 0; i < base; ++i)
      sentences_.push_back("Please " + sentences_[i]);
    // The expected texts come from a direct translation with the same beam size, one for each
    // sentence and at the same index.
    testing::DirectTranslator direct(testing::referenceOptions("en-de", kBeam));
    for(const auto& s : sentences_)
      expected_.push_back(direct.translate(s));
  }

  // The output of mt19937 is fixed by the C++ standard, and the plain remainder avoids
  // library-dependent distributions, so a seed gives the same plan everywhere.
  static std::vector<Submitted> plan(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<Submitted> out;
    for(std::size_t i = 0; i < n; ++i) {
      // Of the 20 rolls, 0-10 give Plain, 11-16 Html, 17-18 BrokenModel and 19 BadStrategy, that
      // is 55, 30, 10 and 5 percent.
      unsigned roll = gen() % 20;
      Kind kind = roll < 11 ? Kind::Plain : roll < 17 ? Kind::Html : roll < 19 ? Kind::BrokenModel : Kind::BadStrategy;
      out.push_back({kind, std::size_t(gen() % sentences_.size())});
    }
    return out;
  }

  // Submits plan[i] for every i with i % threads == t, from `threads` threads at once.
  void submitAll(AsyncService& service, const std::vector<Submitted>& plan, Tally& tally, std::size_t threads) {
    std::vector<std::thread> submitters;
    for(std::size_t t = 0; t < threads; ++t)
      submitters.emplace_back([&, t] {
        for(std::size_t i = t; i < plan.size(); i += threads) {
          const Submitted& s = plan[i];
          ResponseOptions options;
          std::string text = sentences_[s.sentence];
          auto model = good_;
          switch(s.kind) {
            case Kind::Plain: break;
            case Kind::Html:
              options.HTML = true;
              text = "<b>" + text + "</b>";
              break;
            case Kind::BrokenModel: model = broken_; break;
            case Kind::BadStrategy: options.concatStrategy = 7; break;
          }
          service.translate(model, std::move(text), tally.callback(i), options);
        }
      });
    // The threads hold references to the arguments and to the fixture, so they must end before
    // this returns.
    for(auto& t : submitters)
      t.join();
  }

  void check(const std::vector<Submitted>& plan, Tally& tally) {
    std::lock_guard<std::mutex> lock(tally.mutex);
    for(std::size_t i = 0; i < plan.size(); ++i) {
      // Checked first, since without a callback the slot would hold only empty strings. A failed
      // ASSERT leaves check() but not the calling test.
      ASSERT_EQ(tally.calls[i].load(), 1) << "request " << i;
      const std::string& want = expected_[plan[i].sentence];
      switch(plan[i].kind) {
        case Kind::Plain:
          EXPECT_EQ(tally.errors[i], "") << i;
          EXPECT_EQ(tally.texts[i], want) << i;
          break;
        case Kind::Html:
          EXPECT_EQ(tally.errors[i], "") << i;
          EXPECT_EQ(tally.texts[i], "<b>" + want + "</b>") << i;
          break;
        case Kind::BrokenModel: EXPECT_NE(tally.errors[i].find("float77"), std::string::npos) << i; break;
        case Kind::BadStrategy: EXPECT_NE(tally.errors[i].find("Unknown concat-strategy"), std::string::npos) << i; break;
      }
    }
  }

  void SetUp() override {
    good_ = testing::referenceModel("en-de", kWorkers, kBeam);
    auto brokenOptions = testing::referenceOptions("en-de", kBeam);
    // The constructor below accepts this precision; the failure arrives later as the error of each
    // request, which check() finds by this name.
    brokenOptions->set("precision", std::vector<std::string>{"float77"});
    broken_ = std::make_shared<TranslationModel>(brokenOptions, ModelMemoryBundle(), kWorkers);
  }

  static constexpr std::size_t kWorkers = 4;
  static constexpr std::size_t kBeam = 2;
  static std::vector<std::string> sentences_;
  static std::vector<std::string> expected_;
  std::shared_ptr<TranslationModel> good_, broken_;
};

std::vector<std::string> ServiceStressTest::sentences_;
std::vector<std::string> ServiceStressTest::expected_;

TEST_F(ServiceStressTest, EveryCallbackOnceWithTheRightTextOrTheError) {
  auto requests = plan(3000, 11);
  Tally tally(requests.size());
  {
    AsyncService service({kWorkers, 5, "off"});
    submitAll(service, requests, tally, 4);
    // Waits at most 6000 * 50 ms, five minutes. Running out of time is no failure in itself;
    // pending() and check() decide.
    for(int waited = 0; tally.total.load() < requests.size() && waited < 6000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(service.pending(), 0u);
  }
  check(requests, tally);
}

TEST_F(ServiceStressTest, DestructionWithWorkQueuedAnswersEverythingFirst) {
  auto requests = plan(600, 12);
  Tally tally(requests.size());
  {
    // There is no wait in this block: the service is destroyed as soon as everything is submitted.
    // The count right after it shows that the destructor returns only once the last callback has
    // run.
    AsyncService service({kWorkers, 5, "off"});
    submitAll(service, requests, tally, 3);
  }
  EXPECT_EQ(tally.total.load(), requests.size());
  check(requests, tally);
}

TEST_F(ServiceStressTest, ClearWhileSubmittingAnswersEveryRequest) {
  auto requests = plan(1000, 13);
  Tally tally(requests.size());
  {
    AsyncService service({kWorkers, 5, "off"});
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
      while(!stop.load()) {
        service.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    submitAll(service, requests, tally, 3);
    // The clearer uses the service, so it has to be stopped and joined before the block ends and
    // destroys it.
    stop = true;
    clearer.join();
  }
  std::lock_guard<std::mutex> lock(tally.mutex);
  for(std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(tally.calls[i].load(), 1) << "request " << i;
    // A cleared request still needs exactly one callback, counted above, but has no translation to
    // compare.
    if(tally.errors[i] == kClearedMessage)
      continue;
    if(requests[i].kind == Kind::Plain) {
      EXPECT_EQ(tally.texts[i], expected_[requests[i].sentence]) << i;
    }
  }
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
