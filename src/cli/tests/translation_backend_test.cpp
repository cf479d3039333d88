/*
 * Runs the real translation backend against the reference models, from refusals before any load to
 * direct and pivoted translation. A helper turns the callback interface into a blocking call, so
 * that results can be compared in sequence.
 */
#include "engine_front/translation_backend.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <future>

#include "common/logging.h"
#include "files/tests/test_support.h"
#include "host_support.h"

namespace {

// A null `second` selects a direct translation, otherwise the text is pivoted through both models.
// The callback may run on another thread, so the promise carries its result back to this one;
// `done` refers to the local promise, which therefore has to outlive the callback.
TranslateResult translated(TranslationBackend& backend, std::shared_ptr<LoadedTranslationModel> model,
                           std::shared_ptr<LoadedTranslationModel> second, const std::string& text) {
  std::promise<TranslateResult> result;
  auto done = [&](TranslateResult r) { result.set_value(std::move(r)); };
  if (second)
    backend.pivot(model, second, text, {}, done);
  else
    backend.translate(model, text, {}, done);
  auto future = result.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

TEST(EngineBackendThreads, TranslatesPivotsAndRefusesWhatDoesNotLoad) {
  testsupport::startApplication();
  valtren::setThrowOnAbort();
  const QString models = testsupport::sourceDir() + "/tools/reference/models/";
  auto backend = makeTranslationBackend();
  const TranslationSettings settings{0, 128, true};  // no cores given: one worker still runs

  // Nothing loaded yet: refused before anything is queued.
  EXPECT_THROW(backend->translate(nullptr, "x", {}, [](TranslateResult) { FAIL(); }), std::runtime_error);
  QTemporaryDir empty;
  // A directory without a model must make load throw, and the same backend must still load real
  // models afterwards.
  EXPECT_THROW(backend->load(empty.path(), settings), std::runtime_error);

  auto enDe = backend->load(models + "en-de", settings);
  auto deEn = backend->load(models + "de-en", settings);
  const TranslateResult direct = translated(*backend, enDe, nullptr, "The file could not be saved.");
  ASSERT_FALSE(direct.error) << *direct.error;
  EXPECT_EQ(direct.target, hosttest::referenceTranslation("The file could not be saved."));

  // Feeding the German result to the second model by hand gives the text that the pivot has to
  // match.
  const TranslateResult there = translated(*backend, deEn, nullptr, direct.target);
  const TranslateResult both = translated(*backend, enDe, deEn, "The file could not be saved.");
  ASSERT_FALSE(there.error);
  ASSERT_FALSE(both.error) << *both.error;
  EXPECT_EQ(both.target, there.target);
}

}  // namespace
