/*
 * Runs a batch through the encoders and then through the classifier heads, and writes the model's
 * settings out as YAML. Both build() overloads end in apply(), which encodes once and hands the
 * same encoder states to each head in turn. The free functions work on the options alone and need
 * neither a graph nor a model instance.
 */
#include "models/encoder_classifier.h"

#include "common/logging.h"
#include "common/utils.h"
#include "common/yaml_sorted.h"

namespace valtren {

std::set<std::string> encoderModelFeatures() {
  return {"bert-train-type-embeddings",
          "bert-type-vocab-size",
          "dec-cell",
          "dec-cell-base-depth",
          "dec-cell-high-depth",
          "dec-depth",
          "dim-emb",
          "dim-rnn",
          "dim-vocabs",
          "enc-cell",
          "enc-cell-depth",
          "enc-depth",
          "enc-type",
          "input-types",
          "layer-normalization",
          "lemma-dim-emb",
          "right-left",
          "skip",
          "special-vocab",
          "tied-embeddings",
          "tied-embeddings-all",
          "tied-embeddings-src",
          "transformer-aan-activation",
          "transformer-aan-depth",
          "transformer-aan-nogate",
          "transformer-decoder-autoreg",
          "transformer-dim-aan",
          "transformer-dim-ffn",
          "transformer-ffn-activation",
          "transformer-ffn-depth",
          "transformer-guided-alignment-layer",
          "transformer-heads",
          "transformer-no-projection",
          "transformer-postprocess",
          "transformer-postprocess-emb",
          "transformer-postprocess-top",
          "transformer-preprocess",
          "transformer-tied-layers",
          "transformer-train-position-embeddings",
          "type",
          "ulr",
          "ulr-dim-emb",
          "ulr-trainable-transformation"};
}

// The mark survives only while ignore-model-config is off; an option that is not set counts as
// off.
bool encoderReloadMark(const Options& options, bool markReloaded) {
  return markReloaded && !options.get<bool>("ignore-model-config", false);
}

// Features that the options lack are skipped, so the result holds no empty entries for them. Clone
// gives config nodes of its own, since assigning a YAML::Node would share the one in all.
std::string encoderModelConfigAsYaml(const Options& options, const std::set<std::string>& features) {
  YAML::Node all = options.copyYaml();
  YAML::Node config;
  for(const auto& key : features)
    if(all[key])
      config[key] = YAML::Clone(all[key]);
  // Has to come after the loop, which may already have copied "type": with type "b" and
  // original-type "a", the config says "a".
  if(options.has("original-type"))
    config["type"] = YAML::Clone(all["original-type"]);
  config["version"] = buildVersion();
  YAML::Emitter out;
  cli::emitYamlSorted(config, out);
  return out.c_str();
}

EncoderClassifier::EncoderClassifier(std::shared_ptr<Options> options) : EncoderWithHeads(std::move(options)) {}

// Entry i of the result comes from heads_[i]. clearGraph goes to buildEncoders alone, so the heads
// add to the graph that holds the encoder states. Without heads the result is empty.
std::vector<std::shared_ptr<ClassifierState>> EncoderClassifier::apply(std::shared_ptr<ExpressionGraph> graph,
                                                                       std::shared_ptr<data::CorpusBatch> batch,
                                                                       bool clearGraph) {
  std::vector<std::shared_ptr<EncoderState>> encoderStates = buildEncoders(graph, batch, clearGraph);
  std::vector<std::shared_ptr<ClassifierState>> states;
  for(auto& classifier : heads_)
    states.push_back(classifier->apply(graph, batch, encoderStates));
  return states;
}

Logits EncoderClassifier::build(std::shared_ptr<ExpressionGraph> graph,
                                std::shared_ptr<data::CorpusBatch> batch,
                                bool clearGraph) {
  auto states = apply(graph, batch, clearGraph);
  // Guards states[0] below. With several heads all are applied, but only the first one's log
  // probabilities are returned.
  ABORT_IF(states.empty(), "An encoder-classifier model needs a classifier head");
  return Logits(states[0]->getLogProbs());
}

Logits EncoderClassifier::build(std::shared_ptr<ExpressionGraph> graph,
                                std::shared_ptr<data::Batch> batch,
                                bool clearGraph) {
  // The cast gives null for another batch type and for a null batch, and both abort.
  auto corpusBatch = std::dynamic_pointer_cast<data::CorpusBatch>(batch);
  ABORT_IF(!corpusBatch, "An encoder-classifier model reads corpus batches");
  // The pointer's static type is now CorpusBatch, which picks the other overload instead of
  // recursing into this one.
  return build(graph, corpusBatch, clearGraph);
}

}  // namespace valtren
