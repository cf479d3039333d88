/*
 * Turns plain corpus batches into BERT batches, embeds them with position and sentence-type
 * signals, and scores the encoder's output with either a sentence classifier or a masked-word
 * head. The batch is wrapped first, before the base class runs the model on it. The type
 * embeddings and the masked-word head cast it back to reach the sentence indices, masked positions
 * and masked words, and abort on a batch that was not wrapped. Both heads accept exactly one
 * encoder state and return their scores and target words in a classifier state.
 */
#include "models/bert.h"

#include "common/global_seed.h"
#include "common/logging.h"
#include "layers/constructors.h"

#include <algorithm>

namespace valtren {

// The masking engine is seeded once per model object, from the global seed narrowed to 32 bits,
// and not again for each batch.
BertEncoderClassifier::BertEncoderClassifier(std::shared_ptr<Options> options)
    : EncoderClassifier(std::move(options)), engine_(static_cast<std::uint32_t>(globalSeed)) {}

std::vector<std::shared_ptr<ClassifierState>> BertEncoderClassifier::apply(std::shared_ptr<ExpressionGraph> graph,
                                                                           std::shared_ptr<data::CorpusBatch> batch,
                                                                           bool clearGraph) {
  auto type = options_->get<std::string>("type");
  int dimTypeVocab = options_->get<int>("bert-type-vocab-size");
  std::shared_ptr<data::BertBatch> bertBatch;
  if(type == "bert") {
    float fraction = options_->get<float>("bert-masking-fraction", 0.15f);
    auto cls = options_->get<std::string>("bert-class-symbol");
    auto sep = options_->get<std::string>("bert-sep-symbol");
    auto mask = options_->get<std::string>("bert-mask-symbol");
    // The symbols go in as mask, separator, class, all plain strings, so a swapped pair would
    // still compile. The classifier branch below masks nothing and needs neither the engine nor
    // the mask symbol.
    bertBatch = std::make_shared<data::BertBatch>(*batch, engine_, fraction, mask, sep, cls, dimTypeVocab);
  } else if(type == "bert-classifier") {
    auto cls = options_->get<std::string>("bert-class-symbol");
    auto sep = options_->get<std::string>("bert-sep-symbol");
    bertBatch = data::createBertBatch(*batch, sep, cls, dimTypeVocab);
  } else {
    ABORT("Unknown BERT-style model: {}", type);
  }
  // The qualified call runs the base implementation; an unqualified one would come back to this
  // override. It is given the wrapped batch, not the original.
  return EncoderClassifier::apply(graph, bertBatch, clearGraph);
}

// The batch defaults to null in the declaration, but a call that leaves it out aborts in
// addSentenceEmbeddings, where the cast of a null pointer yields null.
Expr BertEncoder::addExtraEmbeddings(Expr input, int startPos, std::shared_ptr<data::CorpusBatch> batch) const {
  bool trainPositions = opt<bool>("transformer-train-position-embeddings", true);
  bool trainTypes = opt<bool>("bert-train-type-embeddings", true);
  input = addPositionalEmbeddings(input, startPos, trainPositions);
  return addSentenceEmbeddings(input, batch, trainTypes);
}

Expr BertEncoder::addSentenceEmbeddings(Expr input, std::shared_ptr<data::CorpusBatch> batch, bool learned) const {
  auto bertBatch = std::dynamic_pointer_cast<data::BertBatch>(batch);
  ABORT_IF(!bertBatch, "Batch must be BertBatch for BERT training or fine-tuning");
  // Axes are counted from the end: embedding width last, then sentences, then word positions.
  int dimEmb = input->shape()[-1];
  int dimBatch = input->shape()[-2];
  int dimWords = input->shape()[-3];
  int dimTypes = opt<int>("bert-type-vocab-size", 2);

  const auto& sentenceIndices = bertBatch->sentenceIndices();
  // The indices are looked up as one flat list and then shaped like the input, so there must be
  // one per position and sentence: 10 positions and 4 sentences need 40.
  ABORT_IF(sentenceIndices.size() != static_cast<std::size_t>(dimWords) * static_cast<std::size_t>(dimBatch),
           "{} sentence indices for a batch of {} positions and {} sentences", sentenceIndices.size(), dimWords,
           dimBatch);
  std::vector<IndexType> indices(sentenceIndices.begin(), sentenceIndices.end());
  Expr signal;
  if(learned) {
    auto options = std::make_shared<Options>();
    options->set("prefix", std::string("Wtype"), "dimVocab", dimTypes, "dimEmb", dimEmb);
    signal = Embedding(graph_, options).applyIndices(indices, {dimWords, dimBatch, dimEmb});
  } else {
    // One sinusoidal row per type: a type vocabulary above 2 must not index past the table.
    int rows = std::max(2, dimTypes);
    // With one configured type the table still has 2 rows, so types 0 and 1 pass; with 4 types the
    // last valid index is 3.
    for(IndexType i : indices)
      ABORT_IF(static_cast<int>(i) >= rows, "Sentence type {} beyond the {} types of the model", i, rows);
    Expr table = graph_->constant({rows, dimEmb}, inits::sinusoidalPositionEmbeddings(0));
    // The lookup gives one row per index; the reshape restores the word and sentence axes so that
    // the sum below adds each type signal to its own word.
    signal = reshape(index_select(table, 0, indices), {dimWords, dimBatch, dimEmb});
  }
  return input + signal;
}

std::shared_ptr<ClassifierState> BertClassifier::apply(std::shared_ptr<ExpressionGraph> graph,
                                                       std::shared_ptr<data::CorpusBatch> batch,
                                                       const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  ABORT_IF(encoderStates.size() != 1, "Currently we only support a single encoder BERT model");
  Expr context = encoderStates[0]->getContext();
  // Keeps only the first word position of each sentence. The word axis stays, with size 1.
  Expr classEmbeddings = slice(context, -3, Slice(0, 1, 1));
  int dimModel = classEmbeddings->shape()[-1];
  auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
  // The same index picks the number of classes from the model's vocabularies and the labels from
  // the batch's streams, so it has to be valid in both.
  ABORT_IF(batchIndex_ >= dimVocabs.size() || batchIndex_ >= batch->streamCount(),
           "The classifier reads stream {}, which the model or batch does not have", batchIndex_);

  auto network = mlp::MLPFactory()
                     .push_back(Accumulator<mlp::DenseFactory>("prefix", prefix_ + "_ff_logit_l1")("dim", dimModel)(
                         "activation", 1))
                     .push_back(Accumulator<mlp::OutputFactory>("prefix", prefix_ + "_ff_logit_l2")(
                         "dim", dimVocabs[batchIndex_]))
                     .construct(graph);
  auto state = createClassifierState();
  // What is stored are the output layer's logits; no softmax is applied here.
  state->setLogProbs(network->applyAsLogits(classEmbeddings).getLogits());
  state->setTargetWords((*batch)[batchIndex_]->indices());
  return state;
}

std::shared_ptr<ClassifierState> BertMaskedLM::apply(std::shared_ptr<ExpressionGraph> graph,
                                                     std::shared_ptr<data::CorpusBatch> batch,
                                                     const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  auto bertBatch = std::dynamic_pointer_cast<data::BertBatch>(batch);
  ABORT_IF(!bertBatch, "Batch must be BertBatch for BERT training");
  ABORT_IF(encoderStates.size() != 1, "Currently we only support a single encoder BERT model");
  Expr context = encoderStates[0]->getContext();
  int dimModel = context->shape()[-1];
  int dimBatch = context->shape()[-2];
  int dimWords = context->shape()[-3];

  const auto& positions = bertBatch->maskedPositions();
  std::vector<IndexType> rows(positions.begin(), positions.end());
  int total = dimWords * dimBatch;
  // A masked position is a row of the flattened context, in which the sentences of one word
  // position are adjacent. With 4 sentences, row 11 is word position 2 of sentence 3, and 10 word
  // positions allow rows 0 to 39.
  for(IndexType p : rows)
    ABORT_IF(static_cast<int>(p) >= total, "Masked position {} beyond the {} positions of the batch", p, total);
  Expr hidden = index_select(reshape(context, {total, dimModel}), 0, graph->indices(rows));

  auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
  // Unlike the classifier, this head takes its targets from the masked words, so only the model's
  // vocabulary list is indexed.
  ABORT_IF(batchIndex_ >= dimVocabs.size(), "The masked-LM head reads stream {}, which the model does not have",
           batchIndex_);
  // The dense layer is built without an activation, because the configured one is applied
  // separately below, before the layer normalisation.
  hidden = mlp::MLPFactory()
               .push_back(Accumulator<mlp::DenseFactory>("prefix", prefix_ + "_ff_logit_l1")("dim", dimModel))
               .construct(graph)
               ->apply(hidden);

  auto activation = opt<std::string>("transformer-ffn-activation");
  if(activation == "relu")
    hidden = relu(hidden);
  else if(activation == "swish")
    hidden = swish(hidden);
  else if(activation == "gelu")
    hidden = gelu(hidden);
  else
    ABORT("Activation function {} not supported in BERT masked LM", activation);

  // Scale 1 and bias 0 make the learned part of the normalisation start as the identity.
  Expr gamma = graph->param(prefix_ + "_ff_ln_scale", {1, dimModel}, inits::fromValue(1.f));
  Expr beta = graph->param(prefix_ + "_ff_ln_bias", {1, dimModel}, inits::fromValue(0.f));
  hidden = layerNorm(hidden, gamma, beta, 1e-9f);

  auto output = Accumulator<mlp::OutputFactory>("prefix", prefix_ + "_ff_logit_l2")("dim", dimVocabs[batchIndex_]);
  // The projection reuses the word embedding matrix, so the hidden width, kept at dimModel
  // throughout, has to equal the embedding width.
  output.tieTransposed("Wemb");
  auto layer = output.construct(graph);
  auto state = createClassifierState();
  state->setLogProbs(layer->applyAsLogits(hidden).getLogits());
  // Targets pair with logits by order: masked word i must belong to masked position i, which
  // selected row i above.
  state->setTargetWords(bertBatch->maskedWords());
  return state;
}

}  // namespace valtren
