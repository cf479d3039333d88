/*
 * Builds the recurrent encoder's graph for a batch and runs the decoder position by position. The
 * encoder passes its context and mask on in an encoder state; startState() condenses these into
 * the first recurrent state, and step() sends target embeddings through the recurrent layers, then
 * scores words from embeddings, decoder output and attention context. The decoder keeps its
 * recurrent stack and output layers between steps. The stack is bound to encoder states, so
 * clear() has to drop it before another batch is decoded, and getAlignments() needs an earlier
 * step() to read from.
 */
#include "models/s2s.h"

#include "common/logging.h"
#include "rnn/attention_constructors.h"
#include "rnn/constructors.h"

namespace valtren {

std::shared_ptr<EncoderState> EncoderS2S::build(std::shared_ptr<ExpressionGraph> graph,
                                                std::shared_ptr<data::CorpusBatch> batch) {
  graph_ = graph;
  ABORT_IF(batchIndex_ >= batch->streamCount(), "The batch has no stream {} for the encoder", batchIndex_);
  auto embedded = getEmbeddingLayer(false)->apply((*batch)[batchIndex_]);
  Expr context = buildEncoderStack(graph, embedded.first, embedded.second, opt<std::string>("enc-type"));
  return createEncoderState(context, embedded.second, batch);
}

Expr EncoderS2S::buildEncoderStack(std::shared_ptr<ExpressionGraph> graph,
                                   Expr embeddings,
                                   Expr mask,
                                   const std::string& type) {
  bool bidirectional = type == "bidirectional" || type == "alternating";
  int depth = opt<int>("enc-depth");
  // With enc-depth 4, the types "bidirectional" and "alternating" run four layers each way, while
  // other types run one layer each way and put three unidirectional layers on top.
  int biLayers = bidirectional ? depth : 1;
  int uniLayers = bidirectional ? 0 : depth - 1;
  int forward = type == "alternating" ? 2 : 0;
  int backward = type == "alternating" ? 3 : 1;
  float dropout = inference_ ? 0.f : opt<float>("dropout-rnn");

  auto network = [&](const std::string& root, int direction) {
    auto rnnFactory = Accumulator<rnn::RNNFactory>("type", opt<std::string>("enc-cell"))("direction", direction)(
        "dimInput", embeddings->shape()[-1])("dimState", opt<int>("dim-rnn"))("dropout", dropout)(
        "layer-normalization", opt<bool>("layer-normalization"))("skip", opt<bool>("skip"));
    for(int i = 1; i <= biLayers; ++i) {
      auto stacked = Accumulator<rnn::StackedCellFactory>();
      for(int j = 1; j <= opt<int>("enc-cell-depth"); ++j) {
        // The first cell of the first layer keeps the bare root and the others are numbered: _bi,
        // _bi_cell2, then _bi_l2_cell1, _bi_l2_cell2. Parameters are found by name, so another
        // scheme would no longer match stored models.
        std::string prefix = root;
        if(i > 1)
          prefix += "_l" + std::to_string(i);
        if(i > 1 || j > 1)
          prefix += "_cell" + std::to_string(j);
        stacked.push_back(Accumulator<rnn::CellFactory>("prefix", prefix)("transition", j > 1));
      }
      rnnFactory.push_back(stacked);
    }
    return rnnFactory.construct(graph);
  };

  Expr contextForward = network(prefix_ + "_bi", forward)->transduce(embeddings, mask);
  Expr contextBackward = network(prefix_ + "_bi_r", backward)->transduce(embeddings, mask);
  // Joined on the feature axis, the context is 2 * dim-rnn wide, the input width that the
  // unidirectional layers declare.
  Expr context = concatenate({contextForward, contextBackward}, -1);

  if(uniLayers > 0) {
    int dimRnn = opt<int>("dim-rnn");
    auto rnnFactory = Accumulator<rnn::RNNFactory>("type", opt<std::string>("enc-cell"))("dimInput", 2 * dimRnn)(
        "dimState", dimRnn)("dropout", dropout)("layer-normalization", opt<bool>("layer-normalization"))(
        "skip", opt<bool>("skip"));
    for(int i = biLayers + 1; i <= biLayers + uniLayers; ++i) {
      auto stacked = Accumulator<rnn::StackedCellFactory>();
      for(int j = 1; j <= opt<int>("enc-cell-depth"); ++j)
        stacked.push_back(
            Accumulator<rnn::CellFactory>("prefix", prefix_ + "_l" + std::to_string(i) + "_cell" + std::to_string(j)));
      rnnFactory.push_back(stacked);
    }
    // Padded positions are left for the attention's mask to hide.
    context = rnnFactory.construct(graph)->transduce(context);
  }
  return context;
}

bool DecoderS2S::pellorinNormalization() const {
  // The option's presence is tested first, so a configuration without it counts as false.
  return options_->has("original-type") && opt<std::string>("original-type") == "pellorin";
}

std::shared_ptr<DecoderState> DecoderS2S::startState(std::shared_ptr<ExpressionGraph> graph,
                                                     std::shared_ptr<data::CorpusBatch> batch,
                                                     std::vector<std::shared_ptr<EncoderState>>& encStates) {
  graph_ = graph;
  int dimRnn = opt<int>("dim-rnn");
  Expr start;
  if(!encStates.empty()) {
    std::vector<Expr> meanContexts;
    // The mask weights the mean over positions, so padding does not dilute short sentences: with
    // two real positions out of five, the sum is divided by two.
    for(const auto& encState : encStates)
      meanContexts.push_back(weighted_average(encState->getContext(), encState->getMask(), -3));
    auto mlp = mlp::MLPFactory()
                   .push_back(Accumulator<mlp::DenseFactory>("prefix", prefix_ + "_ff_state")("dim", dimRnn)(
                       "activation", 1)("layer-normalization", opt<bool>("layer-normalization"))(
                       "pellorin-normalization", pellorinNormalization()))
                   .construct(graph);
    // The means of several encoders enter one dense layer together and still give a single start
    // of width dim-rnn.
    start = mlp->apply(meanContexts);
  } else {
    // Without encoders there is nothing to average, so the batch itself has to supply the row
    // count.
    int dimBatch = static_cast<int>(batch->size());
    start = graph->constant({dimBatch, dimRnn}, inits::fromValue(0.f));
  }
  // The decoder layers share one start expression. There must be as many states as
  // assembleRecurrentStack() builds layers, which is dec-depth.
  rnn::States startStates(opt<std::size_t>("dec-depth"), rnn::State{start, start});
  return createDecoderState(startStates, Logits(), encStates, batch);
}

// The first layer holds cell 1, then one attention per encoder state, then the remaining base
// cells. With two encoders and a base depth of 2, its members are cell, attention, attention,
// cell. step() and getAlignments() rely on this order when they look for attention k at member k +
// 1.
std::shared_ptr<rnn::RNN> DecoderS2S::assembleRecurrentStack(std::shared_ptr<ExpressionGraph> graph,
                                                             std::shared_ptr<DecoderState> state) {
  float dropout = inference_ ? 0.f : opt<float>("dropout-rnn");
  auto rnnFactory = Accumulator<rnn::RNNFactory>("type", opt<std::string>("dec-cell"))("dimInput", opt<int>("dim-emb"))(
      "dimState", opt<int>("dim-rnn"))("dropout", dropout)("layer-normalization", opt<bool>("layer-normalization"))(
      "pellorin-normalization", pellorinNormalization())("skip", opt<bool>("skip"));

  std::size_t baseDepth = opt<std::size_t>("dec-cell-base-depth");
  const auto& encStates = state->getEncoderStates();
  auto first = Accumulator<rnn::StackedCellFactory>();
  for(std::size_t i = 1; i <= baseDepth; ++i) {
    // Cell 1 carries neither flag, cell 2 is only final, and cells from 3 on are both final and
    // transition.
    first.push_back(Accumulator<rnn::CellFactory>("prefix", prefix_ + "_cell" + std::to_string(i))("final", i > 1)(
        "transition", i > 2));
    if(i == 1)
      for(std::size_t k = 0; k < encStates.size(); ++k) {
        // A lone encoder's attention uses the decoder prefix itself; several are told apart as
        // _att1, _att2 and so on.
        std::string attPrefix = prefix_;
        if(encStates.size() > 1)
          attPrefix += "_att" + std::to_string(k + 1);
        first.push_back(Accumulator<rnn::AttentionFactory>("prefix", attPrefix).bindEncoderState(encStates[k]));
      }
  }
  rnnFactory.push_back(first);

  std::size_t depth = opt<std::size_t>("dec-depth");
  std::size_t highDepth = opt<std::size_t>("dec-cell-high-depth");
  for(std::size_t l = 2; l <= depth; ++l) {
    auto high = Accumulator<rnn::StackedCellFactory>();
    for(std::size_t j = 1; j <= highDepth; ++j)
      high.push_back(
          Accumulator<rnn::CellFactory>("prefix", prefix_ + "_l" + std::to_string(l) + "_cell" + std::to_string(j)));
    rnnFactory.push_back(high);
  }
  return rnnFactory.construct(graph);
}

std::shared_ptr<DecoderState> DecoderS2S::step(std::shared_ptr<ExpressionGraph> graph,
                                               std::shared_ptr<DecoderState> state) {
  Expr embeddings = state->getTargetEmbeddings();
  ABORT_IF(!embeddings, "A decoder step needs the target embeddings of its state");
  int dimBatch = embeddings->shape()[-2];
  // Finished sentences leave the batch: the attention must bind to the reduced encoder states.
  if(!rnn_ || dimBatch != lastDimBatch_)
    rnn_ = assembleRecurrentStack(graph, state);
  lastDimBatch_ = dimBatch;

  rnn::States startStates = state->getStates();
  Expr decoderContext = rnn_->transduce(embeddings, startStates);
  rnn::States decoderStates = rnn_->lastStates();

  const auto& encStates = state->getEncoderStates();
  Expr alignedContext;
  if(!encStates.empty()) {
    // The contexts are read after transduce() has run the attention for this step. The checks turn
    // a changed member order into an abort instead of a wrong context.
    auto stacked = std::dynamic_pointer_cast<rnn::StackedCell>(rnn_->at(0));
    ABORT_IF(!stacked, "The first decoder layer is no stacked cell");
    std::vector<Expr> contexts;
    for(std::size_t k = 0; k < encStates.size(); ++k) {
      auto attention = (*stacked)[static_cast<int>(k) + 1]->as<rnn::GlobalAttention>();
      ABORT_IF(!attention, "Member {} of the first decoder layer is no attention", k + 1);
      contexts.push_back(attention->concatenatedContexts());
    }
    alignedContext = contexts.size() > 1 ? concatenate(contexts, -1) : contexts[0];
  }

  // The output layers are built at the first step and then reused, so the options below are read
  // only once; a shortlist, when there is one, is set again before the scores are computed.
  if(!output_) {
    auto hidden = Accumulator<mlp::DenseFactory>("prefix", prefix_ + "_ff_logit_l1")("dim", opt<int>("dim-emb"))(
        "activation", 1)("layer-normalization", opt<bool>("layer-normalization"))("pellorin-normalization",
                                                                                    pellorinNormalization());
    auto dimVocabs = opt<std::vector<int>>("dim-vocabs");
    ABORT_IF(batchIndex_ >= dimVocabs.size(), "Stream {} has no entry in option 'dim-vocabs' ({} entries)",
             batchIndex_, dimVocabs.size());
    auto vocabs = opt<std::vector<std::string>>("vocabs", {});
    std::string vocab = batchIndex_ < vocabs.size() ? vocabs[batchIndex_] : std::string();
    auto last = Accumulator<mlp::OutputFactory>("prefix", prefix_ + "_ff_logit_l2")("dim", dimVocabs[batchIndex_])(
        "vocab", vocab)("lemma-dim-emb", opt<int>("lemma-dim-emb", 0))("output-omit-bias",
                                                                         opt<bool>("output-omit-bias", false));
    bool tiedAll = opt<bool>("tied-embeddings-all", false);
    // The output layer reuses an embedding matrix when tied: Wemb if source and target share it,
    // otherwise the decoder's own. Setting tied-embeddings-src alone ties nothing here.
    if(opt<bool>("tied-embeddings", false) || tiedAll)
      last.tieTransposed(tiedAll || opt<bool>("tied-embeddings-src", false) ? "Wemb" : prefix_ + "_Wemb");
    output_ = mlp::MLPFactory().push_back(hidden).push_back(last).construct(graph);
  }
  if(shortlist_)
    output_->setShortlist(shortlist_);

  Logits logits = alignedContext ? output_->applyAsLogits({embeddings, decoderContext, alignedContext})
                                 : output_->applyAsLogits({embeddings, decoderContext});
  auto next = createDecoderState(decoderStates, logits, encStates, state->getBatch());
  next->setPosition(state->getPosition() + 1);
  return next;
}

std::vector<Expr> DecoderS2S::getAlignments(int i) {
  ABORT_IF(!rnn_, "Attention alignments are asked for before a decoder step");
  auto stacked = std::dynamic_pointer_cast<rnn::StackedCell>(rnn_->at(0));
  // The bound alone does not prove that the member is an attention: with one encoder and a base
  // depth of 2 there are three members, so i = 1 passes and reaches cell 2, which the check after
  // the cast rejects.
  ABORT_IF(!stacked || static_cast<std::size_t>(i) + 1 >= stacked->size(), "The decoder has no attention {}", i);
  auto attention = (*stacked)[i + 1]->as<rnn::GlobalAttention>();
  ABORT_IF(!attention, "The decoder has no attention {}", i);
  return attention->recordedAlignments();
}

void DecoderS2S::clear() {
  // A null stack makes the next step() assemble a new one from its own encoder states, whatever
  // lastDimBatch_ still holds. The output layers object is kept and only told to clear itself.
  rnn_ = nullptr;
  if(output_)
    output_->clear();
}

}  // namespace valtren
