#pragma once

// The committed reference models as the service loads them, and the same model driven by hand
// (scorers, graph and beam search, no service) for the translations the service must match.

#include "translation_model.h"

#include "common/logging.h"
#include "common/options.h"
#include "data/binary_shortlist.h"
#include "data/corpus_base.h"
#include "data/vocab_base.h"
#include "graph/expression_graph.h"
#include "tensors/cpu/backend.h"
#include "translator/beam_search.h"
#include "translator/history.h"
#include "translator/scorers.h"

#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace kestrune {
namespace testing {

inline std::string referenceModelDir(const std::string& name) {
  return std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/" + name;
}

// The settings of the model's committed configuration, with absolute paths.
inline std::shared_ptr<Options> referenceOptions(const std::string& name, std::size_t beam = 4) {
  const std::string dir = referenceModelDir(name);
  auto o = std::make_shared<Options>();
  o->set("models", std::vector<std::string>{dir + "/model.npz"},
         "vocabs", std::vector<std::string>{dir + "/vocab.spm", dir + "/vocab.spm"});
  o->set("beam-size", int(beam), "normalize", 1.0f, "word-penalty", 0.0f, "max-length-factor", 3.0f);
  o->set("mini-batch-words", 1000, "max-length-break", 128, "skerrow-mode", std::string("paragraph"));
  o->set("workspace", 128, "gemm-precision", std::string("float32"), "alignment", std::string("soft"));
  o->set("ignore-model-config", false, "skip-cost", false);
  return o;
}

inline std::shared_ptr<TranslationModel> referenceModel(const std::string& name, std::size_t workers, std::size_t beam = 4) {
  return std::make_shared<TranslationModel>(referenceOptions(name, beam), ModelMemoryBundle(), workers);
}

// One sentence through the engine alone: encode, search, decode the best entry.
class DirectTranslator {
public:
  explicit DirectTranslator(std::shared_ptr<Options> options) : options_(std::move(options)) {
    setThrowOnAbort();
    vocab_ = std::make_shared<Vocab>(options_, 0);
    vocab_->load(options_->get<std::vector<std::string>>("vocabs").front());
    graph_ = std::make_shared<ExpressionGraph>(true);
    graph_->setDevice({0, DeviceType::cpu});
    auto backend = std::make_shared<Options>();
    backend->set("gemm-precision", options_->get<std::string>("gemm-precision", "float32"), "dump-quantmult", false);
    std::static_pointer_cast<cpu::Backend>(graph_->getBackend())->setGemmPrecision(backend);
    graph_->reserveWorkspaceMB(128);
    scorers_ = createScorers(options_);
    // The shortlist its configuration names, as the service reads it from the options.
    if(options_->hasAndNotEmpty("shortlist"))
      shortlist_ = std::make_shared<data::BinaryShortlistGenerator>(options_, vocab_->impl(), vocab_->impl(), 0, 1, true);
    for(auto& s : scorers_) {
      s->loadParameters(graph_);
      if(shortlist_)
        s->setShortlistGenerator(shortlist_);
    }
    graph_->forward();
  }

  std::string translate(const std::string& sentence) {
    auto histories = search(sentence);
    return vocab_->impl()->decode(std::get<0>(histories.at(0)->top()), /*ignoreEOS=*/true);
  }

  // The search record of one sentence, as the search leaves it.
  std::vector<std::shared_ptr<History>> search(const std::string& sentence) {
    ByteRanges ranges;
    Words ids = vocab_->impl()->encodeWithByteRanges(sentence, ranges, /*addEOS=*/true, /*inference=*/true);
    auto sub = std::make_shared<data::SubBatch>(1, ids.size(), vocab_);
    for(std::size_t k = 0; k < ids.size(); ++k) {
      sub->indices()[k] = ids[k];
      sub->mask()[k] = 1.f;
    }
    sub->setWordCount(ids.size());
    auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
    batch->setSentenceIds({0});
    BeamSearch search(options_, scorers_, vocab_);
    return search.search(graph_, batch);
  }

private:
  std::shared_ptr<Options> options_;
  std::shared_ptr<Vocab> vocab_;
  std::shared_ptr<ExpressionGraph> graph_;
  std::vector<std::shared_ptr<Scorer>> scorers_;
  std::shared_ptr<data::BinaryShortlistGenerator> shortlist_;
};

}  // namespace testing
}  // namespace kestrune
}  // namespace valtren
