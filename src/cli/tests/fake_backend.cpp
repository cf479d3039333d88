/*
 * Starts one thread per request and hands each result to the request's callback on that thread.
 * Requests that cannot start throw from the call itself, while later failures arrive as a result
 * holding an error. A pivot request becomes an ordinary one with marked text, so both take the
 * same path.
 */
#include "fake_backend.h"

#include <QFileInfo>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace {
struct FakeModel : LoadedTranslationModel {
  std::string name;
};
}  // namespace

FakeBackend::~FakeBackend() {
  // A std::thread destroyed while still joinable ends the program, so this waits for each worker,
  // and callbacks may still run during destruction.
  for (std::thread& worker : workers_) worker.join();
}

std::shared_ptr<LoadedTranslationModel> FakeBackend::load(const QString& directory, const TranslationSettings&) {
  if (directory.contains("broken"))
    throw std::runtime_error("The model in " + directory.toStdString() + " is damaged.");
  auto model = std::make_shared<FakeModel>();
  model->name = QFileInfo(directory).fileName().toStdString();
  return model;
}

void FakeBackend::translate(std::shared_ptr<LoadedTranslationModel> model, std::string text,
                            const TranslateOptions& options, TranslateCallback done) {
  if (!model) throw std::runtime_error("no model");
  if (options.html && text.find("<<") != std::string::npos) throw std::runtime_error("Malformed markup in the text.");
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.emplace_back([text = std::move(text), done = std::move(done)]() mutable {
    // Only a prefix counts, so text from pivot(), which starts with "pivot:", meets neither this
    // delay nor the failure below.
    if (text.rfind("slow", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (text.rfind("late-failure", 0) == 0)
      return done(TranslateResult{{}, std::string("The engine failed."), std::nullopt});
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    done(TranslateResult{std::move(text), std::nullopt, std::nullopt});
  });
}

void FakeBackend::pivot(std::shared_ptr<LoadedTranslationModel> first, std::shared_ptr<LoadedTranslationModel> second,
                        std::string text, const TranslateOptions& options, TranslateCallback done) {
  if (!second) throw std::runtime_error("no second model");
  // A null first model is caught by translate(). The text "abc" comes back as "PIVOT:ABC".
  translate(std::move(first), "pivot:" + std::move(text), options, std::move(done));
}
