/*
 * Turns a batch into scores along one path: every encoder builds a state, the first decoder makes
 * a start state from those, target embeddings are placed on a state, and one decoder step yields
 * the log probabilities. Training and scoring take that path in stepAll with the whole target,
 * while a search calls initialState once and then advance for each new set of words. Only the
 * decoder at index 0 is stepped here. Loading, mapping and saving go through the graph, and saving
 * passes it a filtered YAML copy of the options along with the weights.
 */
#include "models/encoder_decoder.h"

#include "common/file_stream.h"
#include "common/logging.h"
#include "common/utils.h"
#include "common/yaml_sorted.h"
#include "paths/relative_path.h"

namespace valtren {

// The members read options_ and not the options argument, because the argument has already been
// moved into the base when they are initialised.
EncoderDecoder::EncoderDecoder(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)),
      prefix_(options_->get<std::string>("prefix", "")),
      inference_(options_->get<bool>("inference", false)) {
  // This set is the filter for the saved configuration: an option that is set but not listed here
  // is left out of the model file, so a new option that has to travel with the weights must be
  // added.
  modelFeatures_ = {"type",
                    "dim-vocabs",
                    "dim-emb",
                    "dim-rnn",
                    "enc-cell",
                    "enc-type",
                    "enc-cell-depth",
                    "enc-depth",
                    "dec-depth",
                    "dec-cell",
                    "dec-cell-base-depth",
                    "dec-cell-high-depth",
                    "skip",
                    "layer-normalization",
                    "right-left",
                    "input-types",
                    "special-vocab",
                    "tied-embeddings",
                    "tied-embeddings-src",
                    "tied-embeddings-all",
                    "output-omit-bias",
                    "transformer-heads",
                    "transformer-no-projection",
                    "transformer-pool",
                    "transformer-dim-ffn",
                    "transformer-ffn-depth",
                    "transformer-ffn-activation",
                    "transformer-dim-aan",
                    "transformer-aan-depth",
                    "transformer-aan-activation",
                    "transformer-aan-nogate",
                    "transformer-preprocess",
                    "transformer-postprocess",
                    "transformer-postprocess-emb",
                    "transformer-postprocess-top",
                    "transformer-decoder-autoreg",
                    "transformer-tied-layers",
                    "transformer-guided-alignment-layer",
                    "transformer-train-position-embeddings",
                    "bert-train-type-embeddings",
                    "bert-type-vocab-size",
                    "ulr",
                    "ulr-trainable-transformation",
                    "ulr-dim-emb",
                    "lemma-dim-emb"};
}

void EncoderDecoder::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded) {
  graph->load(name, reloadMark(markReloaded));
}

void EncoderDecoder::load(std::shared_ptr<ExpressionGraph> graph,
                          const std::vector<io::Item>& items,
                          bool markReloaded) {
  graph->load(items, reloadMark(markReloaded));
}

void EncoderDecoder::loadOwned(std::shared_ptr<ExpressionGraph> graph,
                               std::vector<io::Item>&& items,
                               bool markReloaded) {
  // A named rvalue reference is an lvalue, so std::move is needed to hand the items on as an
  // rvalue.
  graph->load(std::move(items), reloadMark(markReloaded));
}

void EncoderDecoder::mmap(std::shared_ptr<ExpressionGraph> graph,
                          const void* ptr,
                          std::size_t length,
                          bool markReloaded) {
  graph->mmap(ptr, length, reloadMark(markReloaded));
}

YAML::Node EncoderDecoder::modelConfigNode() const {
  // The node is a copy, and the values picked from it are cloned, so changing the result does not
  // touch the model's options.
  YAML::Node all = options_->copyYaml();
  YAML::Node modelParams;
  for(const auto& key : modelFeatures_)
    if(all[key])
      modelParams[key] = YAML::Clone(all[key]);
  // This runs after the loop so that it overrides the copied "type": with type "a" and
  // original-type "b", the saved type is "b".
  if(all["original-type"])
    modelParams["type"] = YAML::Clone(all["original-type"]);
  // The version is that of the running build, so a model loaded and saved again carries the
  // version of the build that saved it.
  modelParams["version"] = buildVersion();
  return modelParams;
}

std::string EncoderDecoder::modelConfigAsYaml() const {
  YAML::Emitter out;
  // Sorted keys keep the text independent of the order in which the node was filled.
  cli::emitYamlSorted(modelConfigNode(), out);
  return std::string(out.c_str());
}

void EncoderDecoder::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig) {
  LOG(info, "Saving model weights and runtime parameters to {}", name);
  graph->save(name, modelConfigAsYaml());
  if(saveTranslatorConfig)
    createDecoderConfig(name);
}

void EncoderDecoder::createDecoderConfig(const std::string& name) {
  YAML::Node decoder;
  bool relative = opt<bool>("relative-paths");
  auto vocabs = opt<std::vector<std::string>>("vocabs");
  if(relative) {
    // With relative paths the model and vocabularies are written relative to the model's
    // directory, which is also where the configuration goes. For "out/en/model.npz" base is
    // "model.npz" and dir is "out/en"; a name without a slash gives ".", and "/model.npz" keeps
    // the slash as dir, where a plain substr(0, 0) would leave it empty.
    auto slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string dir = slash == std::string::npos ? std::string(".") : name.substr(0, slash == 0 ? 1 : slash);
    decoder["relative-paths"] = true;
    decoder["models"] = std::vector<std::string>{base};
    std::vector<std::string> relVocabs;
    for(const auto& v : vocabs)
      relVocabs.push_back(relativePath(v, dir));
    decoder["vocabs"] = relVocabs;
  } else {
    decoder["relative-paths"] = false;
    decoder["models"] = std::vector<std::string>{name};
    decoder["vocabs"] = vocabs;
  }
  decoder["beam-size"] = opt<std::size_t>("beam-size");
  decoder["normalize"] = opt<float>("normalize");
  decoder["word-penalty"] = opt<float>("word-penalty");
  auto miniBatch = opt<std::size_t>("valid-mini-batch");
  decoder["mini-batch"] = miniBatch;
  // A validation batch of 1 gives maxi-batch 1 without sorting, as there is nothing to group; a
  // batch of 32 gives 100 with sorting by source.
  decoder["maxi-batch"] = miniBatch > 1 ? 100 : 1;
  decoder["maxi-batch-sort"] = miniBatch > 1 ? "src" : "none";

  // The suffix is appended to the full name, so "model.npz" yields "model.npz.decoder.yml".
  io::OutputFileStream out(name + ".decoder.yml");
  out << decoder;
}

void EncoderDecoder::clear(std::shared_ptr<ExpressionGraph> graph) {
  graph->clear();
  for(auto& encoder : encoders_)
    encoder->clear();
  for(auto& decoder : decoders_)
    decoder->clear();
}

std::shared_ptr<DecoderState> EncoderDecoder::initialState(std::shared_ptr<ExpressionGraph> graph,
                                                           std::shared_ptr<data::CorpusBatch> batch) {
  ABORT_IF(decoders_.empty(), "An encoder-decoder model needs a decoder");
  std::vector<std::shared_ptr<EncoderState>> encoderStates;
  // The states are handed to the decoder in the order the encoders were added.
  for(auto& encoder : encoders_)
    encoderStates.push_back(encoder->build(graph, batch));
  // The shortlist depends on the batch and is set before the start state is made. Without a
  // generator the decoder's shortlist is left as it is.
  if(shortlistGenerator_)
    decoders_[0]->setShortlist(shortlistGenerator_->makeShortlist(batch));
  return decoders_[0]->startState(graph, batch, encoderStates);
}

std::shared_ptr<DecoderState> EncoderDecoder::advance(std::shared_ptr<ExpressionGraph> graph,
                                                      std::shared_ptr<DecoderState> state,
                                                      const std::vector<IndexType>& hypIndices,
                                                      const Words& words,
                                                      const std::vector<IndexType>& batchIndices,
                                                      int beamSize) {
  ABORT_IF(decoders_.empty(), "An encoder-decoder model needs a decoder");
  // Empty indices mean there is nothing to reorder, and the state is used as it came. Otherwise
  // the surviving hypotheses are selected first, so that the words embedded next line up with
  // their rows. Reassigning state changes this local pointer, not the caller's.
  if(!hypIndices.empty())
    state = state->select(hypIndices, batchIndices, beamSize);
  decoders_[0]->embeddingsFromPrediction(graph, state, words, static_cast<int>(batchIndices.size()), beamSize);
  return decoders_[0]->step(graph, state);
}

std::shared_ptr<DecoderState> EncoderDecoder::stepAll(std::shared_ptr<ExpressionGraph> graph,
                                                      std::shared_ptr<data::CorpusBatch> batch,
                                                      bool clearGraph) {
  // Clearing has to come before anything is built, since it would otherwise discard the nodes of
  // this batch.
  if(clearGraph)
    clear(graph);
  auto state = initialState(graph, batch);
  decoders_[0]->embeddingsFromBatch(graph, state, batch);
  auto next = decoders_[0]->step(graph, state);
  // The step returns a new state, so the target mask and words are carried over from the state it
  // started from; a caller that holds just the result can then still read them.
  next->setTargetMask(state->getTargetMask());
  next->setTargetWords(state->getTargetWords());
  return next;
}

Logits EncoderDecoder::build(std::shared_ptr<ExpressionGraph> graph,
                             std::shared_ptr<data::CorpusBatch> batch,
                             bool clearGraph) {
  return stepAll(graph, batch, clearGraph)->getLogProbs();
}

Logits EncoderDecoder::build(std::shared_ptr<ExpressionGraph> graph,
                             std::shared_ptr<data::Batch> batch,
                             bool clearGraph) {
  // The cast gives null for another kind of batch and for a null batch, and both abort. The static
  // type of corpusBatch then picks the other overload, so the call does not recurse.
  auto corpusBatch = std::dynamic_pointer_cast<data::CorpusBatch>(batch);
  ABORT_IF(!corpusBatch, "An encoder-decoder model is built from a corpus batch");
  return build(graph, corpusBatch, clearGraph);
}

std::shared_ptr<data::Shortlist> EncoderDecoder::getShortlist() {
  ABORT_IF(decoders_.empty(), "An encoder-decoder model needs a decoder");
  return decoders_[0]->getShortlist();
}

std::vector<std::vector<float>> EncoderDecoder::getAlignment() {
  ABORT_IF(decoders_.empty(), "An encoder-decoder model needs a decoder");
  std::vector<std::vector<float>> alignments;
  // Reads the alignments for index 0 only and copies each one's values out of the graph, giving
  // one flat vector per entry in the decoder's order.
  for(auto& a : decoders_[0]->getAlignments(0)) {
    std::vector<float> values;
    // A node has no value until the graph has been run forward, so reading earlier aborts.
    ABORT_IF(!a->val(), "Alignments are read after the graph has run");
    a->val()->get(values);
    alignments.push_back(values);
  }
  return alignments;
}

}  // namespace valtren
