/*
 * Loads a model's vocabularies from file paths or, when buffers are given, from memory. Both load
 * overloads fill one slot per entry in order, use a map so that a repeated entry reuses the handle
 * already loaded, and hand the slots to assign, which splits off the last as the target.
 */
#include "vocabs.h"

#include "common/logging.h"
#include "common/options.h"

#include <map>
#include <string_view>

namespace valtren {
namespace kestrune {

Vocabs::Vocabs(std::shared_ptr<Options> options, std::vector<std::shared_ptr<AlignedVector>>&& buffers)
    : options_(std::move(options)) {
  if(buffers.empty())
    load(options_->get<std::vector<std::string>>("vocabs"));
  else
    load(buffers);
}

void Vocabs::load(const std::vector<std::string>& paths) {
  ABORT_IF(paths.size() < 2, "Insufficient number of vocabularies.");
  std::vector<std::shared_ptr<Vocab>> all(paths.size());
  std::map<std::string, std::shared_ptr<Vocab>> byPath;
  for(std::size_t i = 0; i < paths.size(); ++i) {
    auto& vocab = byPath[paths[i]];
    if(!vocab) {
      // i is the first slot naming this path: {a, a, b} makes vocabularies with 0 and 2 only.
      vocab = std::make_shared<Vocab>(options_, i);
      vocab->load(paths[i]);
    }
    all[i] = vocab;
  }
  assign(std::move(all));
}

void Vocabs::load(const std::vector<std::shared_ptr<AlignedVector>>& buffers) {
  ABORT_IF(buffers.size() < 2, "Insufficient number of vocabularies.");
  std::vector<std::shared_ptr<Vocab>> all(buffers.size());
  // Keyed by the buffer object, not its bytes: two files with equal contents stay two vocabularies.
  std::map<const AlignedVector*, std::shared_ptr<Vocab>> byBuffer;
  for(std::size_t i = 0; i < buffers.size(); ++i) {
    ABORT_IF(!buffers[i], "Vocabulary buffer {} is missing", i);
    auto& vocab = byBuffer[buffers[i].get()];
    if(!vocab) {
      vocab = std::make_shared<Vocab>(options_, i);
      vocab->loadFromSerialized(std::string_view(buffers[i]->data(), buffers[i]->size()));
    }
    all[i] = vocab;
  }
  assign(std::move(all));
}

void Vocabs::assign(std::vector<std::shared_ptr<Vocab>>&& all) {
  // Both callers have checked for at least two entries, so sources_ is never left empty; {a, a}
  // gives one source with the target's own handle.
  target_ = all.back();
  all.pop_back();
  sources_ = std::move(all);
}

}  // namespace kestrune
}  // namespace valtren
