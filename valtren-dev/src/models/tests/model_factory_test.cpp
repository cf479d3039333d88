// Models assembled from options: the wrapper and step chosen for the usage, the components of
// every buildable type with their options, and the refusals of the factory's error table.
#include "model_test_support.h"

#include "models/decoder_transformer.h"
#include "models/encoder_decoder.h"
#include "models/encoder_transformer.h"
#include "models/log_prob_step.h"
#include "models/stepwise.h"

namespace valtren {
namespace {

using namespace modeltest;

// Both vocabularies have the same small size, so a test only has to vary the type and can still
// build any two-stream model from these options.
std::shared_ptr<Options> transformerOptions(const std::string& type = "transformer") {
  return optionsFromYaml("type: " + type + "\ndim-vocabs: [256, 256]\ndim-emb: 32\n");
}

// Takes the model out of its Stepwise wrapper when there is one, and otherwise casts the model
// itself. A failed cast gives a null pointer, so callers assert on the result before using it.
std::shared_ptr<EncoderDecoder> unwrap(const std::shared_ptr<models::IModel>& model) {
  auto stepwise = std::dynamic_pointer_cast<models::Stepwise>(model);
  return std::dynamic_pointer_cast<EncoderDecoder>(stepwise ? stepwise->model() : model);
}

TEST(ModelFactory, TransformerForTranslation) {
  auto options = transformerOptions();
  // The options are compared as emitted YAML text, so a key added, removed or changed by the
  // factory shows up as a string difference.
  std::string before = dump(*options);
  auto model = models::createModelFromOptions(options, models::usage::translation);
  EXPECT_EQ(dump(*options), before) << "the caller's options are left alone";

  auto stepwise = std::dynamic_pointer_cast<models::Stepwise>(model);
  ASSERT_TRUE(stepwise);
  EXPECT_TRUE(std::dynamic_pointer_cast<models::LogSoftmaxStep>(stepwise->logProbStep()));
  auto encdec = unwrap(model);
  ASSERT_TRUE(encdec);
  ASSERT_EQ(encdec->getEncoders().size(), 1u);
  ASSERT_EQ(encdec->getDecoders().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<EncoderTransformer>(encdec->getEncoders()[0]));
  auto decoder = std::dynamic_pointer_cast<DecoderTransformer>(encdec->getDecoders()[0]);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->opt<std::string>("type"), "transformer");
  // The usage reaches both the component and the enclosing model as the integer 3 when the factory
  // is called for translation, so renumbering the usages fails here.
  EXPECT_EQ(decoder->opt<int>("usage"), 3);
  // The enclosing model carries no original-type here. The multi-source test below finds that key
  // on encoders whose own type was rewritten to transformer.
  EXPECT_FALSE(encdec->getOptions()->has("original-type"));
  EXPECT_EQ(encdec->getOptions()->get<int>("usage"), 3);

  // The same options object is used again with one key added, so the change from LogSoftmaxStep to
  // GumbelSoftmaxStep can only come from output-sampling.
  options->set("output-sampling", true);
  auto sampling = std::dynamic_pointer_cast<models::Stepwise>(models::createModelFromOptions(options, models::usage::translation));
  EXPECT_TRUE(std::dynamic_pointer_cast<models::GumbelSoftmaxStep>(sampling->logProbStep()));

  // With raw usage the factory returns the bare encoder-decoder, without a wrapper or a
  // log-probability step.
  auto raw = models::createModelFromOptions(transformerOptions(), models::usage::raw);
  EXPECT_FALSE(std::dynamic_pointer_cast<models::Stepwise>(raw));
  EXPECT_TRUE(std::dynamic_pointer_cast<EncoderDecoder>(raw));
}

TEST(ModelFactory, MultiSourceAndLanguageModelComponents) {
  // The prefix starts the parameter names. Two different prefixes keep the encoders' parameters
  // apart, while the same prefix twice makes both encoders use one set.
  struct Case {
    std::string type;
    std::vector<std::string> encoderPrefixes;
  } cases[] = {{"multi-transformer", {"encoder1", "encoder2"}},
               {"shared-multi-transformer", {"encoder", "encoder"}}};
  for(const auto& c : cases) {
    auto encdec = unwrap(models::createModelFromOptions(transformerOptions(c.type), models::usage::translation));
    ASSERT_TRUE(encdec) << c.type;
    ASSERT_EQ(encdec->getEncoders().size(), 2u);
    for(std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(encdec->getEncoders()[i]->opt<std::string>("prefix"), c.encoderPrefixes[i]) << c.type;
      EXPECT_EQ(encdec->getEncoders()[i]->opt<std::size_t>("index"), i) << c.type;
      EXPECT_EQ(encdec->getEncoders()[i]->opt<std::string>("type"), "transformer");
      EXPECT_EQ(encdec->getEncoders()[i]->opt<std::string>("original-type"), c.type);
    }
    // Streams are numbered through the whole model: the two encoders take 0 and 1, so the decoder
    // must read stream 2.
    EXPECT_EQ(encdec->getDecoders()[0]->opt<std::size_t>("index"), 2u);
  }

  // A language model has only a decoder, placed here at stream 2. Its vocabulary list becomes
  // three copies of the first size, {7, 7, 7}, so that position 2 exists; the 9 is not used. The
  // caller's list must still read {7, 9} afterwards.
  auto options = optionsFromYaml("type: lm-transformer\nindex: 2\ndim-vocabs: [7, 9]\n");
  auto lm = unwrap(models::createModelFromOptions(options, models::usage::raw));
  ASSERT_TRUE(lm);
  EXPECT_TRUE(lm->getEncoders().empty());
  ASSERT_EQ(lm->getDecoders().size(), 1u);
  EXPECT_EQ(lm->getDecoders()[0]->opt<std::size_t>("index"), 2u);
  EXPECT_EQ(lm->getDecoders()[0]->opt<std::vector<int>>("dim-vocabs"), (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(options->get<std::vector<int>>("dim-vocabs"), (std::vector<int>{7, 9}));
}

TEST(ModelFactory, ComponentOptionsKeepTheirOwnKeys) {
  models::encoder enc;
  enc("type", std::string("transformer"));
  auto copy = enc;
  copy("prefix", std::string("shared"));
  EXPECT_EQ(enc.getOptions()->get<std::string>("prefix"), "shared") << "copies share one option set";
  // Merging only fills in missing keys: type is already set and stays transformer, while dim-emb
  // is new and is taken over as 512.
  enc.merge(optionsFromYaml("type: s2s\ndim-emb: 512\n"));
  EXPECT_EQ(enc.getOptions()->get<std::string>("type"), "transformer");
  EXPECT_EQ(enc.getOptions()->get<int>("dim-emb"), 512);
}

TEST(ModelFactory, RefusalsNameTheProblem) {
  // A null graph is enough for both construct calls, because the type is refused before a
  // component is built.
  auto unknownEncoder = [] {
    models::encoder enc;
    enc("type", std::string("Laser"));
    enc.construct(nullptr);
  };
  auto unknownDecoder = [] {
    models::decoder dec;
    dec("type", std::string("lstm"));
    dec.construct(nullptr);
  };
  // Each call is stored as a function so that its abort is raised inside abortMessage. Type names
  // are case-sensitive, hence the refusal of "Transformer", and bert is a known type that is
  // refused only for the translation usage.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[] { models::createModelFromOptions(optionsFromYaml("dim-emb: 4\n"), models::usage::translation); },
       "Required option 'type' has not been set"},
      {[] { models::createModelFromOptions(transformerOptions("Transformer"), models::usage::translation); },
       "Unknown model type: Transformer"},
      {[] { models::createModelFromOptions(transformerOptions(), models::usage::training); },
       "'Usage' parameter must be 'translation' or 'raw'"},
      {[] { models::createModelFromOptions(transformerOptions(), models::usage::scoring); },
       "'Usage' parameter must be 'translation' or 'raw'"},
      {unknownEncoder, "Unknown encoder type"},
      {unknownDecoder, "Unknown decoder type"},
      {[] { models::createModelFromOptions(transformerOptions("bert"), models::usage::translation); },
       "'usage' parameter 'translation' cannot be applied to model type: bert"},
      {[] { models::createModelFromOptions(optionsFromYaml("type: lm\n"), models::usage::raw); },
       "Required option 'dim-vocabs' has not been set"},
  };
  // Messages are compared whole. A call that returns normally yields an empty string and so fails
  // its row as well.
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage(c.call), c.message);
}

}  // namespace
}  // namespace valtren
