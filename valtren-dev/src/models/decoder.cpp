/*
 * Puts the target-side input of a decoder into its state. Training embeds a whole stream at once,
 * together with mask and labels; search embeds only the words chosen last and sets neither.
 */
#include "models/decoder.h"

#include "graph/expression_operators.h"

namespace valtren {

void DecoderBase::embeddingsFromBatch(std::shared_ptr<ExpressionGraph> graph,
                                      std::shared_ptr<DecoderState> state,
                                      std::shared_ptr<data::CorpusBatch> batch) {
  graph_ = graph;
  ABORT_IF(batchIndex_ >= batch->streamCount(), "The decoder reads stream {} of a batch with {} streams", batchIndex_,
           batch->streamCount());
  auto subBatch = (*batch)[batchIndex_];
  auto embeddings = getEmbeddingLayer()->apply(subBatch);
  ABORT_IF(shortlist_, "How did a shortlist make it into training?");
  // Shifting by one along time keeps a position from seeing its own label: words a b c are fed as
  // 0 a b, while the labels set below stay a b c.
  Expr y = shift(embeddings.first, {1, 0, 0}, 0.f);
  state->setTargetEmbeddings(y);
  state->setTargetMask(embeddings.second);
  state->setTargetWords(subBatch->indices());
}

void DecoderBase::embeddingsFromPrediction(std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<DecoderState> state,
                                           const Words& words,
                                           int dimBatch,
                                           int dimBeam) {
  graph_ = graph;
  auto embeddingLayer = getEmbeddingLayer();
  int dimEmb = opt<int>("dim-emb");
  Expr embeddings;
  // No words means the first step, where a single zero row per sentence stands for the start and
  // the beam is 1.
  if(words.empty()) {
    embeddings = graph_->constant({1, 1, dimBatch, dimEmb}, inits::fromValue(0.f));
  } else {
    ABORT_IF(static_cast<int>(words.size()) != dimBeam * dimBatch, "{} words for a beam of {} over {} sentences",
             words.size(), dimBeam, dimBatch);
    embeddings = embeddingLayer->apply(words, {dimBeam, 1, dimBatch, dimEmb});
  }
  state->setTargetEmbeddings(embeddings);
}

}  // namespace valtren
