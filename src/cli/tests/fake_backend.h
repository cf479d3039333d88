#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "engine_front/translation_backend.h"

// Upper-cases text on a thread of its own per request. Texts that start with "slow" take 700 ms;
// "late-failure" fails on the worker; html text holding "<<" is refused at once; a model folder
// whose name holds "broken" does not load.
class FakeBackend : public TranslationBackend {
public:
  ~FakeBackend() override;
  std::shared_ptr<LoadedTranslationModel> load(const QString& directory, const TranslationSettings&) override;
  void translate(std::shared_ptr<LoadedTranslationModel> model, std::string text, const TranslateOptions& options,
                 TranslateCallback done) override;
  void pivot(std::shared_ptr<LoadedTranslationModel> first, std::shared_ptr<LoadedTranslationModel> second,
             std::string text, const TranslateOptions& options, TranslateCallback done) override;

private:
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};
