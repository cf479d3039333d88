// The service end to end on the committed models: translations as the engine alone gives them,
// markup kept, answers from the cache inside the call, failures answered rather than thrown.

#include "async_service.h"
#include "memory_bundle.h"
#include "reference_models.h"
#include "service_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace valtren {
namespace kestrune {
namespace {

using testing::DirectTranslator;
using testing::referenceModel;
using testing::referenceOptions;

// Collects answers by request number and waits for a given count.
class Answers {
public:
  AsyncService::CallbackType callback(std::size_t i) {
    return [this, i](Response&& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      responses_[i].push_back(std::move(r));
      threads_[i] = std::this_thread::get_id();
      ++count_;
      done_.notify_all();
    };
  }
  void waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(done_.wait_for(lock, std::chrono::seconds(120), [&] { return count_ >= n; })) << count_ << " of " << n;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Exactly one answer for request i.
  const Response& only(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(responses_[i].size(), 1u) << "request " << i;
    return responses_[i].front();
  }
  std::thread::id thread(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_[i];
  }

private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::size_t, std::vector<Response>> responses_;
  std::map<std::size_t, std::thread::id> threads_;
  std::size_t count_ = 0;
};

// The PyTorch twin's beam-4 translations of the committed en-de model (reference.json).
const std::vector<std::pair<std::string, std::string>> kEnDe = {
    {"Open file", "Öffnen der Datei"},
    {"The file could not be saved.", "Die Datei konnte nicht gespeichert werden."},
    {"Cancel", "Abbruch"},
    {"Show all messages", "alle Meldungen anzeigen"},
    {"Unable to connect to the server", "Verbindung zum Server kann nicht verbunden werden"},
    {"Accessible MDI Value", "Eine MDITE-Wert"},
    {"no time propagated", "keine Zeit"},
    {"Kernel IPX routing table", "Kernel IPX-Rring-Tabelle"},
};

TEST(AsyncServiceTest, ReferenceSentencesTranslateAsTheEngineAloneAndTheTwin) {
  DirectTranslator direct(referenceOptions("en-de"));
  auto model = referenceModel("en-de", 3);
  Answers answers;
  {
    AsyncService service({3, 0, "off"});
    for(std::size_t i = 0; i < kEnDe.size(); ++i)
      service.translate(model, std::string(kEnDe[i].first), answers.callback(i), ResponseOptions());
    // Several sentences in one text, each in its own paragraph, keep their gaps.
    service.translate(model, " Cancel\n\nOpen file ", answers.callback(100), ResponseOptions());
    answers.waitFor(kEnDe.size() + 1);
  }
  for(std::size_t i = 0; i < kEnDe.size(); ++i) {
    const Response& r = answers.only(i);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.target.text(), direct.translate(kEnDe[i].first)) << kEnDe[i].first;
    EXPECT_EQ(r.target.text(), kEnDe[i].second) << kEnDe[i].first;
    EXPECT_EQ(r.source.text(), kEnDe[i].first);
  }
  const Response& joined = answers.only(100);
  ASSERT_TRUE(joined.ok()) << joined.error;
  EXPECT_EQ(joined.target.text(), " " + direct.translate("Cancel") + "\n\n" + direct.translate("Open file") + " ");
  EXPECT_EQ(joined.target.numSentences(), 2u);
}

// As the application loads a model: its configuration file (the 8-bit model) and the memory
// bundle made from it, so the replicas read the model out of the buffer.
TEST(AsyncServiceTest, CommittedEightBitConfigurationTranslatesAsTheEngineAlone) {
  const std::string config = testing::referenceModelDir("en-de") + "/config.kwantmul8bitalpha.yml";
  auto options = readServiceOptionsFile(config);
  ASSERT_NE(options->get<std::vector<std::string>>("models").front().find(".bin"), std::string::npos);
  DirectTranslator direct(options);
  auto model = std::make_shared<TranslationModel>(options, getModelMemoryBundleFromConfig(options), 2);
  ASSERT_GT(model->memory().model.size(), 0u);
  // The configuration names the shortlist, so the service and the engine alone both restrict
  // their output to it.
  ASSERT_GT(model->memory().shortlist.size(), 0u);
  ASSERT_NE(model->shortlistGenerator(), nullptr);
  Answers answers;
  {
    AsyncService service({2, 0, "off"});
    for(std::size_t i = 0; i < kEnDe.size(); ++i)
      service.translate(model, std::string(kEnDe[i].first), answers.callback(i), ResponseOptions());
    answers.waitFor(kEnDe.size());
  }
  for(std::size_t i = 0; i < kEnDe.size(); ++i) {
    const Response& r = answers.only(i);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.target.text(), direct.translate(kEnDe[i].first)) << kEnDe[i].first;
  }
}

TEST(AsyncServiceTest, HtmlKeepsItsMarkupAroundTheTranslation) {
  DirectTranslator direct(referenceOptions("en-de"));
  auto model = referenceModel("en-de", 2);
  Answers answers;
  ResponseOptions html;
  html.HTML = true;
  {
    AsyncService service({2, 0, "off"});
    service.translate(model, "<p>The file could not be saved.</p>", answers.callback(0), html);
    service.translate(model, "<b>Cancel</b>", answers.callback(1), html);
    answers.waitFor(2);
  }
  const Response& p = answers.only(0);
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.source.text(), "<p>The file could not be saved.</p>");
  EXPECT_EQ(p.target.text(), "<p>" + direct.translate("The file could not be saved.") + "</p>");
  const Response& b = answers.only(1);
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_EQ(b.target.text(), "<b>" + direct.translate("Cancel") + "</b>");
}

// A sentence of 300 words is cut at "max-length-break" (128) into pieces; their translations,
// each the engine's translation of that piece alone, are joined with a space, not glued.
TEST(AsyncServiceTest, ALongSentenceIsTranslatedInPiecesJoinedAsWords) {
  const std::size_t beam = 2;
  DirectTranslator direct(referenceOptions("en-de", beam));
  auto model = referenceModel("en-de", 2, beam);
  // Words that are one vocabulary piece each, so that every cut falls between words.
  auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 0);
  vocab->load(testing::referenceModelDir("en-de") + "/vocab.spm");
  std::vector<std::string> words;
  for(const char* w : {"we", "talk", "about", "the", "car", "and", "house", "of", "a", "man", "in", "city"})
    if(vocab->impl()->encode(w, false, true).size() == 1)
      words.push_back(w);
  ASSERT_GE(words.size(), 6u);
  std::string sentence;
  for(std::size_t i = 0; i < 300; ++i)
    sentence += (i ? " " : "") + words[i % words.size()];
  sentence += ".";
  const std::size_t tokens = vocab->impl()->encode(sentence, false, true).size();
  ASSERT_EQ(tokens, 301u);
  std::promise<Response> answer;
  {
    AsyncService service({2, 0, "off"});
    service.translate(model, std::string(sentence), [&](Response&& r) { answer.set_value(std::move(r)); },
                      ResponseOptions());
  }
  Response r = answer.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error;
  // 301 tokens make pieces of 127, 127 and 47, each with the end of sentence.
  ASSERT_EQ(r.source.numSentences(), 3u);
  std::string expected;
  for(std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(r.source.numWords(k), k < 2 ? 128u : 48u);
    std::string piece(r.source.sentence(k));
    if(k > 0) {
      EXPECT_EQ(r.source.gap(k), "");
      ASSERT_EQ(piece.front(), ' ') << "a piece starts at a word";
      piece.erase(0, 1);
    }
    std::string translated = direct.translate(piece);
    ASSERT_FALSE(translated.empty());
    expected += (k ? " " : "") + translated;
  }
  EXPECT_EQ(r.target.text(), expected);
}

TEST(AsyncServiceTest, AnswersInsideTheCallWhenNothingNeedsTranslating) {
  auto model = referenceModel("en-de", 1);
  AsyncService service({1, 65536, "off"});

  bool answered = false;
  service.translate(model, "", [&](Response&& r) {
    EXPECT_EQ(r.target.numSentences(), 0u);
    answered = true;
  }, ResponseOptions());
  EXPECT_TRUE(answered) << "an empty text is answered inside translate";

  std::promise<std::string> first;
  service.translate(model, "Show all messages", [&](Response&& r) { first.set_value(r.target.text()); }, ResponseOptions());
  const std::string translated = first.get_future().get();

  std::string again;
  service.translate(model, "Show all messages", [&](Response&& r) { again = r.target.text(); }, ResponseOptions());
  EXPECT_EQ(again, translated) << "the second time comes from the cache, inside translate";

  // A cache whose byte bound holds no translation answers nothing from it.
  AsyncService tiny({1, 65536, "off", 64});
  for(int round = 0; round < 2; ++round) {
    std::promise<std::pair<std::string, std::thread::id>> done;
    tiny.translate(model, "Show all messages", [&](Response&& r) {
      done.set_value({r.target.text(), std::this_thread::get_id()});
    }, ResponseOptions());
    auto answer = done.get_future().get();
    EXPECT_EQ(answer.first, translated);
    EXPECT_NE(answer.second, std::this_thread::get_id()) << "round " << round << ": translated again on the worker";
  }
}

// Text with nothing to translate comes back as it went in, markup and all, directly, through an
// intermediate language and with the cache on, so a caller that pairs lines keeps its place.
TEST(AsyncServiceTest, ATextWithoutASentenceComesBackAsItIs) {
  auto enDe = referenceModel("en-de", 1), deEn = referenceModel("de-en", 1), enFr = referenceModel("en-fr", 1);
  const struct {
    std::string text;
    bool html;
  } cases[] = {
      {"\n\n\n", false},           {"  ", false},
      {" \t\r\n\n", false},        {"<p> </p>", true},
      {"<p>\n</p>\n<br>\n", true}, {"  <b> </b><!-- x -->\n", true},
  };
  for(std::size_t cacheSize : {std::size_t(0), std::size_t(65536)}) {
    AsyncService service({1, cacheSize, "off"});
    for(const auto& c : cases) {
      ResponseOptions options;
      options.HTML = c.html;
      for(bool pivot : {false, true}) {
        SCOPED_TRACE("\"" + c.text + "\"" + (pivot ? " through English" : "") + (cacheSize ? " with the cache" : ""));
        std::optional<Response> answer;
        auto keep = [&](Response&& r) { answer = std::move(r); };
        if(pivot)
          service.pivot(deEn, enFr, std::string(c.text), keep, options);
        else
          service.translate(enDe, std::string(c.text), keep, options);
        ASSERT_TRUE(answer) << "answered inside the call";
        ASSERT_TRUE(answer->ok()) << answer->error;
        EXPECT_EQ(answer->target.numSentences(), 0u);
        EXPECT_EQ(answer->target.text(), c.text);
        EXPECT_EQ(answer->source.text(), c.text);
      }
    }
  }
}

TEST(AsyncServiceTest, QualityScoresAndAlignmentsDescribeTheTargetSentences) {
  auto model = referenceModel("en-de", 2);
  ResponseOptions options;
  options.qualityScores = true;
  options.alignment = true;
  std::promise<Response> answer;
  {
    AsyncService service({2, 0, "off"});
    service.translate(model, "The file could not be saved.\n\nShow all messages",
                      [&](Response&& r) { answer.set_value(std::move(r)); }, options);
  }
  Response r = answer.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.target.numSentences(), 2u);
  ASSERT_EQ(r.qualityScores.size(), 2u);
  ASSERT_EQ(r.alignments.size(), 2u);
  for(std::size_t s = 0; s < 2; ++s) {
    std::istringstream words{std::string(r.target.sentence(s))};
    std::size_t count = 0;
    for(std::string w; words >> w;)
      ++count;
    EXPECT_EQ(r.qualityScores[s].wordScores.size(), count) << "one score per whitespace-separated word";
    for(float q : r.qualityScores[s].wordScores)
      EXPECT_LT(q, 0.f);
    // One row per target token (end of sentence included), a distribution over the source tokens.
    ASSERT_EQ(r.alignments[s].size(), r.target.numWords(s));
    for(const auto& row : r.alignments[s]) {
      ASSERT_EQ(row.size(), r.source.numWords(s));
      float sum = 0.f;
      for(float v : row)
        sum += v;
      EXPECT_NEAR(sum, 1.f, 1e-4f);
    }
  }
}

// A model whose options ask for alignments builds them only for callers that read them (asked
// for, or markup to restore), and the cache never answers those with a history made without.
TEST(AsyncServiceTest, AlignmentsOnlyForTheCallersThatReadThem) {
  DirectTranslator direct(referenceOptions("en-de"));
  const std::string expected = direct.translate("Show all messages");
  auto model = referenceModel("en-de", 1);
  AsyncService service({1, 65536, "off"});
  auto translate = [&](const std::string& text, const ResponseOptions& options) {
    std::promise<Response> answer;
    service.translate(model, std::string(text), [&](Response&& r) { answer.set_value(std::move(r)); }, options);
    return answer.get_future().get();
  };
  ResponseOptions plain, aligned, html;
  aligned.alignment = true;
  html.HTML = true;
  for(int round = 0; round < 2; ++round) {  // the second round is answered from the cache
    Response p = translate("Show all messages", plain);
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.target.text(), expected) << round;
    EXPECT_TRUE(p.alignments.empty()) << round;

    Response h = translate("Show <b>all</b> messages", html);
    ASSERT_TRUE(h.ok()) << h.error;
    EXPECT_NE(h.target.text().find("</b>"), std::string::npos) << h.target.text();

    Response a = translate("Show all messages", aligned);
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.target.text(), expected) << round;
    ASSERT_EQ(a.alignments.size(), 1u) << round;
    ASSERT_EQ(a.alignments[0].size(), a.target.numWords(0)) << round;
    for(const auto& row : a.alignments[0])
      ASSERT_EQ(row.size(), a.source.numWords(0)) << round;
  }
}

TEST(AsyncServiceTest, OneWorkerRunsEveryCallbackOnItsThread) {
  auto model = referenceModel("en-de", 1);
  Answers answers;
  {
    AsyncService service({1, 0, "off"});
    for(std::size_t i = 0; i < 4; ++i)
      service.translate(model, std::string(kEnDe[i].first), answers.callback(i), ResponseOptions());
    answers.waitFor(4);
  }
  EXPECT_NE(answers.thread(0), std::this_thread::get_id());
  for(std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(answers.thread(i), answers.thread(0));
}

TEST(AsyncServiceTest, FailuresReachTheirCallersAndTheServiceGoesOn) {
  auto good = referenceModel("en-de", 2);
  auto brokenOptions = referenceOptions("en-de");
  brokenOptions->set("precision", std::vector<std::string>{"float77"});  // the replica cannot be built
  auto broken = std::make_shared<TranslationModel>(brokenOptions, ModelMemoryBundle(), 2);

  ResponseOptions badStrategy;
  badStrategy.concatStrategy = 2;
  Answers answers;
  {
    AsyncService service({2, 0, "off"});
    service.translate(broken, "Open file", answers.callback(0), ResponseOptions());
    service.translate(good, "Cancel", answers.callback(1), badStrategy);
    service.translate(good, "Open file", answers.callback(2), ResponseOptions());
    service.translate(good, std::string("Open \xff file"), answers.callback(3), ResponseOptions());
    service.translate(broken, "Cancel", answers.callback(4), ResponseOptions());
    answers.waitFor(5);
    // Still serving after all of them.
    service.translate(good, "Cancel", answers.callback(5), ResponseOptions());
    answers.waitFor(6);
  }
  EXPECT_NE(answers.only(0).error.find("float77"), std::string::npos) << answers.only(0).error;
  EXPECT_NE(answers.only(4).error.find("float77"), std::string::npos) << answers.only(4).error;
  EXPECT_NE(answers.only(1).error.find("Unknown concat-strategy"), std::string::npos) << answers.only(1).error;
  EXPECT_FALSE(answers.only(3).ok()) << "text that is not UTF-8";
  EXPECT_EQ(answers.only(2).target.text(), "Öffnen der Datei");
  EXPECT_EQ(answers.only(5).target.text(), "Abbruch");
}

TEST(AsyncServiceTest, ClearAnswersEveryQueuedRequestAndLeavesTheServiceUsable) {
  auto model = referenceModel("en-de", 1);
  Answers answers;
  const std::size_t n = 40;
  AsyncService service({1, 0, "off"});
  service.clear();  // with nothing queued
  EXPECT_EQ(service.pending(), 0u);
  for(std::size_t i = 0; i < n; ++i)
    service.translate(model, std::string(kEnDe[i % kEnDe.size()].first) + " " + std::to_string(i), answers.callback(i),
                      ResponseOptions());
  service.clear();
  EXPECT_EQ(service.pending(), 0u);
  answers.waitFor(n);
  std::size_t cleared = 0;
  for(std::size_t i = 0; i < n; ++i) {
    const Response& r = answers.only(i);
    if(!r.ok()) {
      EXPECT_EQ(r.error, kClearedMessage);
      ++cleared;
    }
  }
  EXPECT_GT(cleared, 0u) << "one worker cannot have taken all of them yet";
  std::promise<std::string> after;
  service.translate(model, "Cancel", [&](Response&& r) { after.set_value(r.target.text()); }, ResponseOptions());
  EXPECT_EQ(after.get_future().get(), "Abbruch");
}

TEST(AsyncServiceTest, DestructionTranslatesEverythingQueuedFirst) {
  auto model = referenceModel("en-de", 2);
  Answers answers;
  const std::size_t n = 30;
  {
    AsyncService service({2, 0, "off"});
    for(std::size_t i = 0; i < n; ++i)
      service.translate(model, std::string(kEnDe[i % kEnDe.size()].first), answers.callback(i), ResponseOptions());
  }
  EXPECT_EQ(answers.count(), n);
  for(std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(answers.only(i).target.text(), kEnDe[i % kEnDe.size()].second);
}

// A model its caller lets go is freed once its requests are answered, while the service runs on
// with idle workers: the browser host lets go of its model at every switch. The second request is
// answered from the cache, inside the call, with nothing queued.
TEST(AsyncServiceTest, AModelLetGoIsFreedOnceItsRequestsAreAnswered) {
  AsyncService service({2, 16, "off"});
  auto model = referenceModel("en-de", 2);
  const std::weak_ptr<TranslationModel> watched = model;
  for(int i = 0; i < 2; ++i) {
    std::promise<std::string> answer;
    service.translate(
        model, "Cancel", [&](Response&& r) { answer.set_value(r.target.text()); }, ResponseOptions());
    EXPECT_EQ(answer.get_future().get(), "Abbruch");
  }
  model.reset();
  // The worker lets go right after the batch whose callback answered.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while(!watched.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watched.expired()) << "the service still holds the model";
}

TEST(AsyncServiceTest, ZeroWorkersAreRefused) {
  setThrowOnAbort();
  try {
    AsyncService service({0, 0, "off"});
    FAIL() << "accepted";
  } catch(const std::exception& e) {
    EXPECT_STREQ(e.what(), "Number of workers should be at least 1 in a threaded workflow");
  }
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
