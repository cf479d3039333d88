/*
 * Builds models from an option set, choosing classes by the "type" key. createModelFromOptions()
 * is the way in: it has createBaseModelByType() assemble the model and, for translation, wraps the
 * result so that it is driven step by step. Factories do much of the assembly: push_back()
 * collects component descriptions, and construct() merges the model's options into each one and
 * builds it. A component that sets no "type" therefore inherits the model's, which its own factory
 * must then recognise.
 */
#include "models/model_factory.h"

#include "common/logging.h"
#include "models/decoder_transformer.h"
#include "models/encoder_decoder.h"
#include "models/encoder_transformer.h"
#include "models/bert.h"
#include "models/encoder_laser.h"
#include "models/encoder_pooler.h"
#include "models/log_prob_step.h"
#include "models/pooler.h"
#include "models/ostrak.h"
#include "models/pellorin.h"
#include "models/s2s.h"
#include "models/stepwise.h"

namespace valtren {
namespace models {

namespace {

// Copies the options before setting the given pairs, so components that start from one option set
// can differ in "type" or "index" without seeing each other's values.
template <typename... Args>
std::shared_ptr<Options> cloneAndSet(const std::shared_ptr<Options>& options, const Args&... keysAndValues) {
  auto copy = std::make_shared<Options>(*options);
  if constexpr(sizeof...(Args) > 0)
    copy->set(keysAndValues...);
  return copy;
}

}  // namespace

// Reads the type from the component's merged options, so a model type such as "ostrak" that
// reaches this point unreplaced aborts.
std::shared_ptr<EncoderBase> EncoderFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto type = options_->get<std::string>("type");
  if(type == "transformer")
    return std::make_shared<EncoderTransformer>(graph, options_);
  if(type == "s2s")
    return std::make_shared<EncoderS2S>(graph, options_);
  if(type == "bert-encoder")
    return std::make_shared<BertEncoder>(graph, options_);
  if(type == "laser" || type == "laser-sim")
    return std::make_shared<EncoderLaser>(graph, options_);
  ABORT("Unknown encoder type");
}

std::shared_ptr<DecoderBase> DecoderFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto type = options_->get<std::string>("type");
  if(type == "transformer")
    return std::make_shared<DecoderTransformer>(graph, options_);
  if(type == "s2s")
    return std::make_shared<DecoderS2S>(graph, options_);
  ABORT("Unknown decoder type");
}

// "bert-classifier" names a component here and a whole model in createBaseModelByType(); only the
// factory that reads the key tells the two apart.
std::shared_ptr<ClassifierBase> ClassifierFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto type = options_->get<std::string>("type");
  if(type == "bert-masked-lm")
    return std::make_shared<BertMaskedLM>(graph, options_);
  if(type == "bert-classifier")
    return std::make_shared<BertClassifier>(graph, options_);
  ABORT("Unknown classifier type");
}

std::shared_ptr<PoolerBase> PoolerFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto type = options_->get<std::string>("type");
  if(type == "max-pooler")
    return std::make_shared<MaxPooler>(graph, options_);
  if(type == "slice-pooler")
    return std::make_shared<SlicePooler>(graph, options_);
  if(type == "sim-pooler")
    return std::make_shared<SimPooler>(graph, options_);
  ABORT("Unknown pooler type");
}

// Stores the description only; nothing is built until construct(). The element is already in this
// factory when the call returns, so callers may ignore the returned accumulator, as
// createBaseModelByType() does.
Accumulator<EncoderDecoderFactory> EncoderDecoderFactory::push_back(const encoder& enc) {
  encoders_.push_back(enc);
  return Accumulator<EncoderDecoderFactory>(*this);
}

Accumulator<EncoderDecoderFactory> EncoderDecoderFactory::push_back(const decoder& dec) {
  decoders_.push_back(dec);
  return Accumulator<EncoderDecoderFactory>(*this);
}

// Only "ostrak" and "pellorin" select a class of their own. Every other type, known or not, gives
// a plain EncoderDecoder, so a wrong name shows up only when a component inherits it.
std::shared_ptr<IModel> EncoderDecoderFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto type = options_->get<std::string>("type");
  std::shared_ptr<EncoderDecoder> model;
  if(type == "ostrak")
    model = std::make_shared<Ostrak>(graph, options_);
  else if(type == "pellorin")
    model = std::make_shared<Pellorin>(graph, options_);
  else
    model = std::make_shared<EncoderDecoder>(graph, options_);
  for(auto& enc : encoders_)
    model->addEncoder(enc.merge(options_).construct(graph));
  for(auto& dec : decoders_)
    model->addDecoder(dec.merge(options_).construct(graph));
  return model;
}

Accumulator<EncoderClassifierFactory> EncoderClassifierFactory::push_back(const encoder& enc) {
  encoders_.push_back(enc);
  return Accumulator<EncoderClassifierFactory>(*this);
}

Accumulator<EncoderClassifierFactory> EncoderClassifierFactory::push_back(const classifier& cls) {
  classifiers_.push_back(cls);
  return Accumulator<EncoderClassifierFactory>(*this);
}

// Both bert types share one model class and differ in the classifiers pushed to it.
std::shared_ptr<IModel> EncoderClassifierFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto type = options_->get<std::string>("type");
  std::shared_ptr<EncoderClassifier> model;
  if(type == "bert" || type == "bert-classifier")
    model = std::make_shared<BertEncoderClassifier>(options_);
  else
    model = std::make_shared<EncoderClassifier>(options_);
  for(auto& enc : encoders_)
    model->addEncoder(enc.merge(options_).construct(graph));
  for(auto& cls : classifiers_)
    model->addClassifier(cls.merge(options_).construct(graph));
  return model;
}

Accumulator<EncoderPoolerFactory> EncoderPoolerFactory::push_back(const encoder& enc) {
  encoders_.push_back(enc);
  return Accumulator<EncoderPoolerFactory>(*this);
}

Accumulator<EncoderPoolerFactory> EncoderPoolerFactory::push_back(const pooler& pool) {
  poolers_.push_back(pool);
  return Accumulator<EncoderPoolerFactory>(*this);
}

std::shared_ptr<IModel> EncoderPoolerFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto model = std::make_shared<EncoderPooler>(options_);
  for(auto& enc : encoders_)
    model->addEncoder(enc.merge(options_).construct(graph));
  for(auto& pool : poolers_)
    model->addPooler(pool.merge(options_).construct(graph));
  return model;
}

// The branches are tested in order: usage::embedding, or a non-empty "train-embedder-rank", comes
// before the type, so "transformer" then gives an EncoderPooler instead of an EncoderDecoder. The
// factories read "type" from the options, not from this parameter, so the two must agree unless a
// branch sets the key itself.
std::shared_ptr<IModel> createBaseModelByType(std::string type, usage use, std::shared_ptr<Options> options) {
  const int useCode = static_cast<int>(use);
  // A model factory over (a merged copy of) the given options.
  auto over = [](const std::shared_ptr<Options>& opts) {
    encoder_decoder f;
    f.merge(opts);
    return f;
  };
  auto fresh = [&]() { return over(options); };

  if(use == usage::embedding || options->hasAndNotEmpty("train-embedder-rank")) {
    auto dims = options->get<std::vector<int>>("dim-vocabs");
    ABORT_IF(dims.empty(), "Option 'dim-vocabs' holds no vocabulary size");
    int d = dims[0];
    bool rank = options->hasAndNotEmpty("train-embedder-rank");
    std::size_t n = rank ? dims.size() : 0;
    bool similarity = options->has("compute-similarity") && options->get<bool>("compute-similarity");
    // Similarity asks for two streams and wins over ranking; ranking alone gets one stream per
    // vocabulary. With three entries in "dim-vocabs", ranking gives 3 streams, ranking with
    // similarity 2, and neither of them 1. Every stream takes the first vocabulary size.
    std::size_t streams = similarity ? 2 : (rank ? n : 1);
    std::vector<std::string> inputTypes(streams, "sequence");
    std::vector<int> sizes(streams, d);
    // "type" stays as given, so the encoders are built by it, while "original-type" preserves it
    // in the pooler options, where "type" is replaced.
    auto modelOptions = cloneAndSet(options, "usage", useCode, "original-type", type);
    modelOptions->set("input-types", inputTypes);
    modelOptions->set("dim-vocabs", sizes);
    auto model = std::make_shared<EncoderPooler>(modelOptions);
    auto addEncoder = [&](int index) {
      encoder e;
      e.merge(cloneAndSet(modelOptions, "index", index));
      model->addEncoder(e.construct(nullptr));
    };
    if(similarity || rank) {
      if(!similarity)
        LOG(info, "Using {} input fields for embedder ranking training", n);
      for(std::size_t i = 0; i < streams; ++i)
        addEncoder(static_cast<int>(i));
      model->addPooler(std::make_shared<SimPooler>(nullptr, cloneAndSet(modelOptions, "type", std::string("sim-pooler"))));
    } else {
      addEncoder(0);
      // Only "laser" itself gets the MaxPooler; "laser-sim" without similarity or ranking gets the
      // SlicePooler like the other types.
      if(type == "laser")
        model->addPooler(std::make_shared<MaxPooler>(nullptr, cloneAndSet(modelOptions, "type", std::string("max-pooler"))));
      else
        model->addPooler(
            std::make_shared<SlicePooler>(nullptr, cloneAndSet(modelOptions, "type", std::string("slice-pooler"))));
    }
    return model;
  }

  // The copied options still say "ostrak" or "pellorin", which lets construct() choose the class.
  // The components must therefore set "s2s" themselves, or they would inherit a type their
  // factories reject.
  if(type == "s2s" || type == "ostrak" || type == "pellorin") {
    auto f = over(cloneAndSet(options, "usage", useCode, "original-type", type));
    f.push_back(encoder()("type", std::string("s2s")));
    f.push_back(decoder()("type", std::string("s2s")));
    return f.construct(nullptr);
  }

  if(type == "transformer") {
    auto modelOptions = cloneAndSet(options, "usage", useCode);
    auto model = std::make_shared<EncoderDecoder>(nullptr, modelOptions);
    model->addEncoder(
        std::make_shared<EncoderTransformer>(nullptr, cloneAndSet(modelOptions, "type", std::string("transformer"))));
    model->addDecoder(
        std::make_shared<DecoderTransformer>(nullptr, cloneAndSet(modelOptions, "type", std::string("transformer"))));
    return model;
  }

  if(type == "transformer_s2s") {
    auto f = fresh();
    f("usage", useCode)("original-type", type);
    f.push_back(encoder()("type", std::string("transformer")));
    f.push_back(decoder()("type", std::string("s2s")));
    return f.construct(nullptr);
  }

  if(type == "lm" || type == "lm-transformer") {
    auto dims = options->get<std::vector<int>>("dim-vocabs");
    ABORT_IF(dims.empty(), "Option 'dim-vocabs' holds no vocabulary size");
    // The decoder's stream index sets the length of its size list, so that the list has an entry
    // at that index. With index 1 and a first size of 32000, sizes is {32000, 32000}.
    std::size_t index = options->has("index") ? options->get<std::size_t>("index") : 0;
    std::vector<int> sizes(index + 1, dims[0]);
    auto dec = decoder()("index", index)("dim-vocabs", sizes);
    // A language model is a decoder alone. The decoder names no type, so the model's "type" is
    // changed to "s2s", which DecoderFactory knows, and "original-type" keeps "lm".
    if(type == "lm") {
      auto f = over(cloneAndSet(options, "usage", useCode, "type", std::string("s2s"), "original-type", type));
      f.push_back(dec);
      return f.construct(nullptr);
    }
    auto f = fresh();
    f("usage", useCode)("type", std::string("transformer"))("original-type", type);
    f.push_back(dec);
    return f.construct(nullptr);
  }

  if(type == "multi-s2s" || type == "shared-multi-s2s" || type == "multi-transformer"
     || type == "shared-multi-transformer") {
    // In the shared variants both encoders get the same prefix, "encoder"; otherwise they get
    // "encoder1" and "encoder2". The 7 is the length of "shared-".
    bool shared = type.compare(0, 7, "shared-") == 0;
    std::string componentType = type.find("transformer") != std::string::npos ? "transformer" : "s2s";
    auto f = fresh();
    // The components set no type and inherit this one: "shared-multi-transformer" becomes
    // "transformer" for both encoders and the decoder. The encoders take indices 0 and 1, the
    // decoder 2.
    f("usage", useCode)("type", componentType)("original-type", type);
    f.push_back(encoder()("prefix", std::string(shared ? "encoder" : "encoder1"))("index", 0));
    f.push_back(encoder()("prefix", std::string(shared ? "encoder" : "encoder2"))("index", 1));
    f.push_back(decoder()("index", 2));
    return f.construct(nullptr);
  }

  if(type == "bert" || type == "bert-classifier") {
    encoder_classifier f;
    f.merge(options);
    // "type" is left alone here, since construct() needs "bert" or "bert-classifier" to pick
    // BertEncoderClassifier.
    f("original-type", type)("usage", useCode);
    f.push_back(encoder()("type", std::string("bert-encoder"))("index", 0));
    if(type == "bert") {
      f.push_back(classifier()("prefix", std::string("masked-lm"))("type", std::string("bert-masked-lm"))("index", 0));
      f.push_back(classifier()("prefix", std::string("next-sentence"))("type", std::string("bert-classifier"))("index", 1));
    } else {
      f.push_back(classifier()("type", std::string("bert-classifier"))("index", 1));
    }
    return f.construct(nullptr);
  }

  ABORT("Unknown model type: {}", type);
}

std::shared_ptr<IModel> createModelFromOptions(std::shared_ptr<Options> options, usage use) {
  auto type = options->get<std::string>("type");
  auto baseModel = createBaseModelByType(type, use, options);

  if(use == usage::translation) {
    auto encdec = std::dynamic_pointer_cast<EncoderDecoder>(baseModel);
    // The cast yields null for a model that is no EncoderDecoder, which stops such a model here
    // rather than in the search.
    ABORT_IF(!encdec, "'usage' parameter 'translation' cannot be applied to model type: {}", type);
    std::shared_ptr<ILogProbStep> step;
    if(options->get<bool>("output-sampling", false))
      step = std::make_shared<GumbelSoftmaxStep>();
    else
      step = std::make_shared<LogSoftmaxStep>();
    return std::make_shared<Stepwise>(encdec, step);
  }
  // Training and scoring match neither test and end in the abort below.
  if(use == usage::raw || use == usage::embedding)
    return baseModel;
  ABORT("'Usage' parameter must be 'translation' or 'raw'");
}

}  // namespace models
}  // namespace valtren
