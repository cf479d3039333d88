#pragma once

// Models described as a tree of small factories, each an option set with a "type", and the
// entry point that builds a model from options for a usage. Nothing here touches a graph or a
// model file: the graph is handed to the model later.

#include "layers/constructors.h"
#include "models/decoder.h"
#include "models/encoder.h"
#include "models/model_base.h"

#include <memory>
#include <string>
#include <vector>

namespace valtren {

class ClassifierBase;
class PoolerBase;

namespace models {

class EncoderFactory : public Factory {
public:
  using Factory::Factory;
  EncoderFactory() : Factory() {}
  virtual std::shared_ptr<EncoderBase> construct(std::shared_ptr<ExpressionGraph> graph);
};

class DecoderFactory : public Factory {
public:
  using Factory::Factory;
  DecoderFactory() : Factory() {}
  virtual std::shared_ptr<DecoderBase> construct(std::shared_ptr<ExpressionGraph> graph);
};

class ClassifierFactory : public Factory {
public:
  using Factory::Factory;
  ClassifierFactory() : Factory() {}
  virtual std::shared_ptr<ClassifierBase> construct(std::shared_ptr<ExpressionGraph> graph);
};

class PoolerFactory : public Factory {
public:
  using Factory::Factory;
  PoolerFactory() : Factory() {}
  virtual std::shared_ptr<PoolerBase> construct(std::shared_ptr<ExpressionGraph> graph);
};

typedef Accumulator<EncoderFactory> encoder;
typedef Accumulator<DecoderFactory> decoder;
typedef Accumulator<ClassifierFactory> classifier;
typedef Accumulator<PoolerFactory> pooler;

class EncoderDecoderFactory : public Factory {
  std::vector<encoder> encoders_;
  std::vector<decoder> decoders_;

public:
  using Factory::Factory;
  EncoderDecoderFactory() : Factory() {}

  Accumulator<EncoderDecoderFactory> push_back(const encoder& enc);
  Accumulator<EncoderDecoderFactory> push_back(const decoder& dec);

  // The model for "type", then every encoder and every decoder, each completed from the model's
  // options (its own keys win).
  virtual std::shared_ptr<IModel> construct(std::shared_ptr<ExpressionGraph> graph);
};

class EncoderClassifierFactory : public Factory {
  std::vector<encoder> encoders_;
  std::vector<classifier> classifiers_;

public:
  using Factory::Factory;
  EncoderClassifierFactory() : Factory() {}

  Accumulator<EncoderClassifierFactory> push_back(const encoder& enc);
  Accumulator<EncoderClassifierFactory> push_back(const classifier& cls);

  virtual std::shared_ptr<IModel> construct(std::shared_ptr<ExpressionGraph> graph);
};

class EncoderPoolerFactory : public Factory {
  std::vector<encoder> encoders_;
  std::vector<pooler> poolers_;

public:
  using Factory::Factory;
  EncoderPoolerFactory() : Factory() {}

  Accumulator<EncoderPoolerFactory> push_back(const encoder& enc);
  Accumulator<EncoderPoolerFactory> push_back(const pooler& pool);

  virtual std::shared_ptr<IModel> construct(std::shared_ptr<ExpressionGraph> graph);
};

typedef Accumulator<EncoderDecoderFactory> encoder_decoder;
typedef Accumulator<EncoderClassifierFactory> encoder_classifier;
typedef Accumulator<EncoderPoolerFactory> encoder_pooler;

// The caller's options are never changed: every model and component gets options of its own.
std::shared_ptr<IModel> createBaseModelByType(std::string type, usage use, std::shared_ptr<Options> options);
std::shared_ptr<IModel> createModelFromOptions(std::shared_ptr<Options> options, usage use);

}  // namespace models
}  // namespace valtren
