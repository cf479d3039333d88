#include "translation_backend.h"

#include <stdexcept>

const char* const kTranslationUnavailable =
    "Translation is not available in this build of Quillmere: it has no translation engine yet.";

namespace {
class UnavailableBackend : public TranslationBackend {
public:
  std::shared_ptr<LoadedTranslationModel> load(const QString&, const TranslationSettings&) override {
    throw std::runtime_error(kTranslationUnavailable);
  }
  void translate(std::shared_ptr<LoadedTranslationModel>, std::string, const TranslateOptions&,
                 TranslateCallback) override {
    throw std::runtime_error(kTranslationUnavailable);
  }
  void pivot(std::shared_ptr<LoadedTranslationModel>, std::shared_ptr<LoadedTranslationModel>, std::string,
             const TranslateOptions&, TranslateCallback) override {
    throw std::runtime_error(kTranslationUnavailable);
  }
};
}  // namespace

std::shared_ptr<TranslationBackend> makeTranslationBackend() { return std::make_shared<UnavailableBackend>(); }
