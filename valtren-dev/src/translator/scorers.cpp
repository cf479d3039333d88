/*
 * Builds the ensemble's scorers from model items and adapts each encoder-decoder model to the
 * search's interface. The createScorers overloads differ in where the items come from and whether
 * they check direction; all end in createScorersFromItems, which settles each model's options and
 * passes its items to scorerByType. The items then wait in the wrapper until loadParameters gives
 * them to a graph, which can happen once. During a search, the states that initialState and
 * advance return wrap the model's decoder state, and advance unwraps the one it is given.
 */
#include "translator/scorers.h"

#include "common/io.h"
#include "common/logging.h"
#include "models/model_factory.h"
#include "models/stepwise.h"

#include <yaml-cpp/yaml.h>

namespace valtren {

// The cast gives null for a model that is not an encoder-decoder, and construction then aborts, so
// the other methods use encdec_ unchecked.
ScorerWrapper::ScorerWrapper(std::shared_ptr<models::IModel> model,
                             const std::string& name,
                             float weight,
                             std::vector<io::Item> items)
    : Scorer(name, weight), encdec_(std::dynamic_pointer_cast<IEncoderDecoder>(model)), items_(std::move(items)) {
  ABORT_IF(!encdec_, "Scorer {} needs an encoder-decoder model", name);
}

// The scorer's name is its namespace in the graph. Scorers of an ensemble work on one graph in
// turn, so every method that builds on the graph selects its own namespace first; otherwise it
// would work under the name the previous scorer left.
void ScorerWrapper::reset(std::shared_ptr<ExpressionGraph> graph) {
  graph->setNamespace(name_);
  encdec_->clear(graph);
}

std::shared_ptr<ScorerState> ScorerWrapper::initialState(std::shared_ptr<ExpressionGraph> graph,
                                                         std::shared_ptr<data::CorpusBatch> batch) {
  graph->setNamespace(name_);
  return std::make_shared<ScorerWrapperState>(encdec_->initialState(graph, batch));
}

std::shared_ptr<ScorerState> ScorerWrapper::advance(std::shared_ptr<ExpressionGraph> graph,
                                                    std::shared_ptr<ScorerState> state,
                                                    const std::vector<IndexType>& hypIndices,
                                                    const Words& words,
                                                    const std::vector<IndexType>& batchIndices,
                                                    int beamSize) {
  graph->setNamespace(name_);
  // A state of another scorer would hand the model a foreign decoder state.
  auto wrapped = std::dynamic_pointer_cast<ScorerWrapperState>(state);
  ABORT_IF(!wrapped, "Scorer {} was given a state it did not make", name_);
  auto next = encdec_->advance(graph, wrapped->getState(), hypIndices, words, batchIndices, beamSize);
  return std::make_shared<ScorerWrapperState>(next);
}

// True only if the model is a Stepwise and accepts the request. For other models the request goes
// nowhere and the answer is false, so the caller must act on the result, not on what it asked for.
bool ScorerWrapper::leaveLogSoftmaxToSearch(bool leave) {
  auto stepwise = std::dynamic_pointer_cast<models::Stepwise>(encdec_);
  return stepwise && stepwise->leaveLogSoftmaxToCaller(leave);
}

bool ScorerWrapper::scoreOnlyRows(const std::vector<IndexType>* rows) { return encdec_->scoreOnlyRows(rows); }

void ScorerWrapper::loadParameters(std::shared_ptr<ExpressionGraph> graph) {
  // The items are let go below: a second graph would get no weights at all.
  ABORT_IF(loaded_, "Scorer {} has already given its parameters to a graph", name_);
  graph->setNamespace(name_);
  // Handed over: the graph's initialisers hold them until the parameters are laid out; kept here,
  // they would be a second copy of the whole model.
  encdec_->loadOwned(graph, std::move(items_), /*markReloaded=*/true);
  // Swapping with an empty vector releases the storage too; after a move alone, the vector's
  // content is unspecified.
  std::vector<io::Item>().swap(items_);
  loaded_ = true;
}

void ScorerWrapper::setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) {
  encdec_->setShortlistGenerator(generator);
}

std::shared_ptr<data::Shortlist> ScorerWrapper::getShortlist() { return encdec_->getShortlist(); }

// Only the first of the model's alignments is handed on; an empty result means the model has none.
std::vector<float> ScorerWrapper::getAlignment() {
  auto alignments = encdec_->getAlignment();
  if(alignments.empty())
    return {};
  return alignments.front();
}

std::shared_ptr<Scorer> scorerByType(const std::string& fname,
                                     float weight,
                                     std::vector<io::Item> items,
                                     std::shared_ptr<Options> options) {
  options->set("inference", true);
  std::string type = options->get<std::string>("type");
  // A language model gets the index just past the inputs: with two inputs, 0 and 1 are taken and
  // it reads 2.
  if(type == "lm" && options->has("input"))
    options->set("index", static_cast<int>(options->get<std::vector<std::string>>("input").size()));

  auto use = options->get<bool>("skip-cost") ? models::usage::raw : models::usage::translation;
  auto model = models::createModelFromOptions(options, use);
  LOG(info, "Loading scorer of type {} as feature {}", type, fname);
  return std::make_shared<ScorerWrapper>(model, fname, weight, std::move(items));
}

namespace {

// The file of the i-th model, where the options name one: models loaded from memory may not.
std::string modelName(const Options& options, std::size_t i) {
  const auto paths = options.get<std::vector<std::string>>("models", {});
  // Counted from 1 for messages: index 0 without a path gives "model 1".
  return i < paths.size() ? paths[i] : "model " + std::to_string(i + 1);
}

std::vector<std::shared_ptr<Scorer>> createScorersFromItems(std::shared_ptr<Options> options,
                                                            std::vector<std::vector<io::Item>>&& models,
                                                            bool checkDirection) {
  // Every model weighs 1 unless the options give weights. These are matched by position, and
  // surplus ones are ignored: three weights for two models pass, one weight aborts.
  std::vector<float> weights(models.size(), 1.f);
  if(options->hasAndNotEmpty("weights"))
    weights = options->get<std::vector<float>>("weights");
  // A short list would leave members without a weight.
  ABORT_IF(weights.size() < models.size(), "The option \"weights\" gives {} weights for {} models", weights.size(),
           models.size());

  bool rightLeft = false;
  std::vector<std::shared_ptr<Scorer>> scorers;
  for(std::size_t i = 0; i < models.size(); ++i) {
    // F0, F1 and so on: distinct names keep the members' graph namespaces apart.
    std::string fname = "F" + std::to_string(i);
    // Each model gets its own Options object, because its config is merged in here and
    // scorerByType sets further keys.
    auto modelOptions = std::make_shared<Options>(*options);
    if(!options->get<bool>("ignore-model-config")) {
      YAML::Node config;
      io::getYamlFromModel(config, "special:model.yml", models[i], modelName(*options, i));
      // A model without settings is no error: the caller's options alone then have to supply what
      // scorerByType reads, such as the type.
      if(!config || config.IsNull()) {
        LOG(warn, "No model settings found in model file");
      } else {
        LOG(info, "Loaded model config");
        // Where both define a key, the model's own setting wins over the caller's.
        modelOptions->merge(config, /*overwrite=*/true);
      }
    }
    // Models without the option are not compared. From the second model on, a value must equal the
    // last one stored, so false followed by true aborts.
    if(checkDirection && models.size() > 1 && modelOptions->has("right-left")) {
      bool value = modelOptions->get<bool>("right-left");
      ABORT_IF(i > 0 && value != rightLeft,
               "Left-to-right and right-to-left models cannot be used together in ensembles");
      rightLeft = value;
    }
    // Moved, not copied: a copy would hold the whole model twice until the scorer has loaded.
    scorers.push_back(scorerByType(fname, weights[i], std::move(models[i]), modelOptions));
  }
  return scorers;
}

}  // namespace

// The items are copied first because building the scorers moves them out; the caller's lists stay
// usable for another set of scorers.
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options,
                                                   const std::vector<std::vector<io::Item>>& models) {
  return createScorersFromItems(options, std::vector<std::vector<io::Item>>(models), /*checkDirection=*/true);
}

// The caller's item lists are emptied into the scorers and must not be read afterwards.
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options,
                                                   std::vector<std::vector<io::Item>>&& models,
                                                   bool checkDirection) {
  return createScorersFromItems(options, std::move(models), checkDirection);
}

// All model files are loaded before the first scorer is built.
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options) {
  std::vector<std::vector<io::Item>> models;
  for(const auto& path : options->get<std::vector<std::string>>("models"))
    models.push_back(io::loadItems(path));
  return createScorersFromItems(options, std::move(models), /*checkDirection=*/true);
}

// Each pair is the address and size of a model image in memory. Directions are not compared on
// this path, so the caller has to keep them consistent.
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options,
                                                   const std::vector<std::pair<const void*, std::size_t>>& models) {
  std::vector<std::vector<io::Item>> items;
  for(const auto& image : models)
    items.push_back(io::loadItems(image.first, image.second));
  return createScorersFromItems(options, std::move(items), /*checkDirection=*/false);
}

}  // namespace valtren
