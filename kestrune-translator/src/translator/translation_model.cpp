/*
 * Holds what one loaded model needs, turns source text into requests and runs batches of them.
 * Construction sets up vocabularies, text processing, quality estimator and shortlist and checks
 * the model buffer, but builds no graph. Requests carry encoded segments together with a response
 * builder; runBatch later searches a batch on the given worker's replica, which is built on first
 * use. Replicas have their own options, graph and scorers but take their parameters from one
 * store, which is loaded once under a mutex.
 */
#include "translation_model.h"

#include "best_translation.h"
#include "model_id.h"

#include "common/io.h"
#include "common/logging.h"
#include "common/options.h"
#include "common/types.h"
#include "data/binary_shortlist.h"
#include "data/corpus_base.h"
#include "graph/expression_graph.h"
#include "graph/shared_parameters.h"
#include "translator/beam_search.h"
#include "translator/scorers.h"

#include <malloc.h>

#include <algorithm>

namespace valtren {
namespace kestrune {

namespace {

// The CPU backend reads these without defaults; a model configuration rarely names them.
void fillBackendDefaults(Options& options) {
  // Each default is set only if the key is missing, so a configured value wins.
  if(!options.has("clip-gemm"))
    options.set("clip-gemm", 0.f);
  if(!options.has("gemm-precision"))
    options.set("gemm-precision", std::string("float32"));
  if(!options.has("dump-quantmult"))
    options.set("dump-quantmult", false);
  if(!options.has("use-legacy-batching"))
    options.set("use-legacy-batching", false);
}

}  // namespace

// Asks glibc to give free heap pages back to the system. Only memory released before this
// destructor runs can be returned by it.
TranslationModel::FreedMemoryReturn::~FreedMemoryReturn() { malloc_trim(0); }

// The initializers build on each other: the vocabularies need options_ and memory_, and the text
// processor needs the vocabularies, to which it keeps a reference. Members run in the order of
// their declaration, so that order must not be changed carelessly.
TranslationModel::TranslationModel(std::shared_ptr<Options> options, ModelMemoryBundle&& memory, std::size_t replicas)
    : modelId_(nextModelId()),
      options_(std::move(options)),
      memory_(std::move(memory)),
      vocabs_(options_, std::vector<std::shared_ptr<AlignedVector>>(memory_.vocabularies)),
      textProcessor_(options_, vocabs_, memory_.prefixes),
      batchingPool_(*options_),
      replicaCount_(replicas) {
  // Moved out so that the buffer does not stay in memory_ for the model's life. Bytes from the
  // bundle win; the "quality" path is read only when there are none.
  AlignedVector quality = std::move(memory_.qualityModel);
  if(quality.size() == 0) {
    std::string path = options_->get<std::string>("quality", std::string());
    if(!path.empty())
      quality = loadFileToMemory(path, 64);
  }
  qualityEstimator_ = makeQualityEstimator(std::move(quality));
  ABORT_IF(replicas == 0, "At least one replica needs to be created.");
  const bool checkBytes = options_->get<bool>("check-bytearray", false);
  // An empty buffer passes, since the model may come from files instead. The check happens here so
  // that a bad buffer is refused at construction and not by the first batch.
  checkModelBuffer(memory_.model.data(), memory_.model.size(), checkBytes);

  replicas_.resize(replicas);
  for(auto& r : replicas_) {
    // Each replica gets its own copy, so the backend defaults do not show up in options_.
    r.options = std::make_shared<Options>(*options_);
    fillBackendDefaults(*r.options);
    r.options->refreshFastView();
  }

  auto source = vocabs_.sources().front()->impl();
  auto target = vocabs_.target()->impl();
  // A shortlist in the bundle wins over the option; with neither, the generator stays null and
  // loadBackend skips it.
  if(memory_.shortlist.size() > 0) {
    shortlistGenerator_ = std::make_shared<data::BinaryShortlistGenerator>(
        memory_.shortlist.data(), memory_.shortlist.size(), source, target, 0, 1, sharedVocabulary(), checkBytes);
  } else if(options_->hasAndNotEmpty("shortlist")) {
    shortlistGenerator_ = std::make_shared<data::BinaryShortlistGenerator>(options_, source, target, 0, 1, sharedVocabulary());
  }
  options_->refreshFastView();
}

// An empty buffer selects the unsupervised estimator. Otherwise the regressor is read from the
// bytes, and malformed bytes make construction fail.
std::shared_ptr<const QualityEstimator> TranslationModel::makeQualityEstimator(AlignedVector&& buffer) {
  if(buffer.size() == 0)
    return std::make_shared<UnsupervisedQualityEstimator>();
  // The estimator copies what it needs; the buffer goes when this returns.
  AlignedVector owned = std::move(buffer);
  return std::make_shared<LogisticRegressorQualityEstimator>(LogisticRegressorQualityEstimator::fromAlignedMemory(owned));
}

namespace {

// Used for replicas and for the temporary graph that loads the weights, so that both get the same
// element type and backend settings. Only the first "precision" entry counts, with float32 as the
// default.
std::shared_ptr<ExpressionGraph> makeGraph(const Options& options, const std::shared_ptr<Options>& backendOptions,
                                           std::size_t worker) {
  auto graph = std::make_shared<ExpressionGraph>(true);
  auto precision = options.get<std::vector<std::string>>("precision", std::vector<std::string>{"float32"});
  ABORT_IF(precision.empty(), "The option \"precision\" names no element type");
  graph->setDefaultElementType(typeFromString(precision.front()));
  graph->setDevice({worker, DeviceType::cpu});
  graph->getBackend()->configure(backendOptions);
  return graph;
}

}  // namespace

// Null until some worker has loaded the weights. A call made during loading waits for it to
// finish.
std::shared_ptr<const SharedParameters> TranslationModel::weights() const {
  std::lock_guard<std::mutex> lock(weightsMutex_);
  return weights_ ? weights_->parameters : nullptr;
}

// The lock is held for the whole load, so a second worker that arrives meanwhile waits and then
// gets the finished store. The returned reference outlives the lock because weights_ is not
// replaced once it is set.
const TranslationModel::Weights& TranslationModel::loadWeights(const std::shared_ptr<Options>& options,
                                                              std::size_t worker) {
  std::lock_guard<std::mutex> lock(weightsMutex_);
  if(weights_)
    return *weights_;
  auto weights = std::make_shared<Weights>();
  std::vector<std::vector<io::Item>> models;
  // Remembered in the store because the buffer is dropped below, and later replicas must still
  // create their scorers in the same way.
  weights->fromImage = memory_.model.size() != 0 && memory_.model.data() != nullptr;
  if(weights->fromImage) {
    // Alignment and completeness were checked when the model was made.
    models.push_back(io::loadItems(memory_.model.data(), memory_.model.size()));
  } else {
    for(const auto& path : options->get<std::vector<std::string>>("models"))
      models.push_back(io::loadItems(path));
  }
  for(const auto& items : models) {
    weights->configurations.emplace_back();
    // The "special:" items are copied before the models are moved into the scorers. Later replicas
    // create their scorers from these alone and take the parameters from the store.
    for(const auto& item : items)
      if(item.name.compare(0, 8, "special:") == 0)
        weights->configurations.back().push_back(item);
  }

  // Laid out in a graph of their own, exactly as a replica's graph would lay them out, then handed
  // over to the store that every replica uses.
  auto graph = makeGraph(*options, options, worker);
  auto scorers = createScorers(options, std::move(models), !weights->fromImage);
  for(auto& scorer : scorers)
    scorer->loadParameters(graph);
  // Has to run before the parameters are shared and the image is dropped, since this pass is what
  // fills them.
  graph->forward();
  weights->parameters = graph->shareParameters();
  // Read out in full: the image would be a second copy of the weights for the model's whole life.
  memory_.model = AlignedVector();
  // Set last: if something above throws, weights_ stays null and the next call loads from the
  // beginning, with the image still in place.
  weights_ = weights;
  return *weights_;
}

// Builds one replica: graph, workspace, scorers, then the shared parameters. runBatch clears graph
// and scorers if a step throws.
void TranslationModel::loadBackend(std::size_t worker) {
  Replica& r = replicas_.at(worker);
  const Options& options = *r.options;
  r.graph = makeGraph(options, r.options, worker);

  const std::size_t workspace = options.get<std::size_t>("workspace");
  const std::size_t step = 128;
  // Rounds up to whole steps of 128 MB: 1 to 128 give 128, and 129 gives 256. Zero is handled
  // apart because the unsigned subtraction would wrap around.
  const std::size_t steps = workspace == 0 ? 0 : (workspace - 1) / step + 1;
  LOG(info, "[memory] Extending reserved space to {} MB (device {})", steps * step, worker);
  r.graph->reserveWorkspaceMB(steps * step);

  const Weights& weights = loadWeights(r.options, worker);
  // A copy, because createScorers takes its argument by move and the store's items are needed
  // again by the next worker.
  auto configurations = weights.configurations;
  r.scorers = createScorers(r.options, std::move(configurations), !weights.fromImage);
  // Attached before the forward pass, so the graph finds the parameters in the store and allocates
  // none of its own.
  r.graph->useParameters(weights.parameters);
  for(auto& scorer : r.scorers)
    if(shortlistGenerator_)
      scorer->setShortlistGenerator(shortlistGenerator_);
  r.graph->forward();
}

// Replicas are not locked, so calls with the same worker number must not overlap; different
// workers meet only while loading weights. A worker number beyond the replica count throws
// std::out_of_range.
void TranslationModel::runBatch(std::size_t worker, const SentenceBatch& batch) {
  Replica& r = replicas_.at(worker);
  if(!r.initialized) {
    try {
      loadBackend(worker);
    } catch(...) {
      // A later batch starts the replica again from the beginning.
      r.graph.reset();
      r.scorers.clear();
      throw;
    }
    // Set only after a complete build, so a failed one is not mistaken for a usable replica.
    r.initialized = true;
  }
  BeamSearch search(r.options, r.scorers, vocabs_.target());
  search.setAlignments(batch.needsAlignments());
  // The histories go here: requests and the cache keep only the best translations.
  batch.complete(bestTranslations(search.search(r.graph, toCorpusBatch(batch))));
}

// Lays the segments out in a rectangle as wide as the longest one. Lengths 2, 5 and 3 give 3 rows,
// width 5 and 10 counted words, eos included.
std::shared_ptr<data::CorpusBatch> TranslationModel::toCorpusBatch(const SentenceBatch& batch) const {
  const std::size_t rows = batch.size();
  std::size_t width = 0;
  for(const auto& s : batch.sentences())
    width = std::max(width, s.request->segmentLength(s.index));
  auto sub = std::make_shared<data::SubBatch>(rows, width, vocabs_.sources().at(0));
  std::size_t words = 0;
  for(std::size_t i = 0; i < rows; ++i) {
    const Segment& segment = batch[i].request->segment(batch[i].index);
    for(std::size_t k = 0; k < segment.size(); ++k) {
      // Only real tokens are written; the cells behind a shorter segment keep the filler and mask
      // 0 that the sub-batch starts with.
      sub->indices()[sub->locate(i, k)] = segment[k];
      sub->mask()[sub->locate(i, k)] = 1.f;
      ++words;
    }
  }
  sub->setWordCount(words);
  auto corpus = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  // The ids are the row numbers, so a result can be matched to its sentence by its position in the
  // batch.
  std::vector<std::size_t> ids(rows);
  for(std::size_t i = 0; i < rows; ++i)
    ids[i] = i;
  corpus->setSentenceIds(ids);
  return corpus;
}

// If the text is refused, the callback has already run with the error when this returns null, so
// the caller must neither queue the result nor answer again.
RequestPtr TranslationModel::buildRequest(std::uint64_t id,
                                          std::string&& source,
                                          ResponseCallback callback,
                                          const ResponseOptions& options,
                                          HistoryCache* cache) {
  Segments segments;
  SegmentedText segmented;
  try {
    textProcessor_.process(std::move(source), segmented, segments);
  } catch(const std::exception& e) {
    // Text the processor refuses (not UTF-8, say) is answered, not thrown at the submitter.
    Response failed;
    failed.error = e.what();
    callback(std::move(failed));
    return nullptr;
  }
  return makeRequest(id, std::move(segmented), std::move(segments), std::move(callback), options, cache);
}

// Same contract as buildRequest, but the given sentence marks are kept. The source is re-encoded
// in place before it is moved on.
RequestPtr TranslationModel::buildRequestFromSentences(std::uint64_t id,
                                                       SegmentedText&& source,
                                                       ResponseCallback callback,
                                                       const ResponseOptions& options,
                                                       HistoryCache* cache) {
  Segments segments;
  try {
    textProcessor_.processPresegmented(source, segments);
  } catch(const std::exception& e) {
    Response failed;
    failed.error = e.what();
    callback(std::move(failed));
    return nullptr;
  }
  return makeRequest(id, std::move(source), std::move(segments), std::move(callback), options, cache);
}

// The text goes to the response builder and the segments to the request, which also carries this
// model's id.
RequestPtr TranslationModel::makeRequest(std::uint64_t id,
                                         SegmentedText&& source,
                                         Segments&& segments,
                                         ResponseCallback callback,
                                         const ResponseOptions& options,
                                         HistoryCache* cache) {
  // Shared by the success and the failure handler below, so the builder lives as long as either of
  // them does.
  auto builder = std::make_shared<ResponseBuilder>(options, std::move(source), vocabs_, std::move(callback), qualityEstimator_);
  return std::make_shared<Request>(
      id, modelId_, std::move(segments),
      [builder](BestTranslations&& translations) { builder->build(translations); },
      cache,
      [builder](const std::string& message) { builder->fail(message); },
      // What the response builder reads of the histories' alignments.
      options.alignment || options.HTML);
}

}  // namespace kestrune
}  // namespace valtren
