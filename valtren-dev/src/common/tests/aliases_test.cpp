/*
 * Checks the alias records that a ConfigParser registers on its command line for each parser mode
 * tested. The inference modes are compared with a list written here, training with a YAML file, in
 * both cases by position, so the order of registration is part of what is tested. The last test
 * merges the parser's defaults into Options and shows that an alias set there stays an ordinary
 * key.
 */
#include "common/config_parser.h"

#include "common/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valtren {
namespace {

using Texts = std::vector<std::string>;

std::string flow(const YAML::Node& node) {
  YAML::Emitter out;
  out << YAML::Flow << node;
  return out.c_str();
}

// The structure and scalar texts of a node, whatever style it was written in.
std::string canonical(const YAML::Node& node) {
  // A sequence of a and b gives ['a', 'b'], a map gives {k: 'v'}. An empty text marks the first
  // element, which works because no node yields an empty text. Map entries keep their order, so
  // two maps with reordered keys differ.
  std::string text;
  switch(node.Type()) {
    case YAML::NodeType::Scalar: return "'" + node.Scalar() + "'";
    case YAML::NodeType::Sequence:
      for(const auto& element : node)
        text += (text.empty() ? "" : ", ") + canonical(element);
      return "[" + text + "]";
    case YAML::NodeType::Map:
      for(const auto& item : node)
        text += (text.empty() ? "" : ", ") + item.first.Scalar() + ": " + canonical(item.second);
      return "{" + text + "}";
    default: return "~";
  }
}

TEST(Aliases, InferenceModesRegisterPrecisionSwitches) {
  const Texts keys = {"fp16", "int16", "optimize", "int8", "int8Alpha",
                      "int8shift", "int8shiftAlpha", "int8shiftAll", "int8shiftAlphaAll"};
  // Paired with keys by index: "int16" and "optimize" are separate aliases with the same fragment.
  const Texts fragments = {"{precision: [float16]}",
                           "{gemm-precision: int16}",
                           "{gemm-precision: int16}",
                           "{gemm-precision: int8}",
                           "{gemm-precision: int8Alpha}",
                           "{gemm-precision: int8shift}",
                           "{gemm-precision: int8shiftAlpha}",
                           "{gemm-precision: int8shiftAll}",
                           "{gemm-precision: int8shiftAlphaAll}"};
  for(ParserMode mode : {ParserMode::translation, ParserMode::scoring, ParserMode::embedding}) {
    ConfigParser parser(mode);
    const auto& aliases = parser.cli().aliases();
    ASSERT_EQ(aliases.size(), keys.size());
    for(size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(aliases[i].key, keys[i]);
      EXPECT_EQ(aliases[i].value, "true");
      EXPECT_EQ(flow(aliases[i].config), fragments[i]);
    }
  }
}

// The expected fragments were written from the preset tables.
TEST(Aliases, TrainingRegistersPresets) {
  ConfigParser parser(ParserMode::training);
  const YAML::Node expected = YAML::LoadFile(QUILLMERE_TEST_DATA_DIR "/training_aliases.yml");
  const auto& aliases = parser.cli().aliases();
  // Stops here on a mismatch, since the loop indexes both lists by the size of the first.
  ASSERT_EQ(aliases.size(), expected.size());
  for(size_t i = 0; i < aliases.size(); ++i) {
    SCOPED_TRACE(aliases[i].key + "=" + aliases[i].value);
    EXPECT_EQ(aliases[i].key, expected[i]["key"].as<std::string>());
    EXPECT_EQ(aliases[i].value, expected[i]["value"].as<std::string>());
    EXPECT_EQ(canonical(aliases[i].config), canonical(expected[i]["config"]));
  }
}

// Aliases are records only: setting one in configuration text changes no other key.
TEST(Aliases, AreNotExpandedInConfigurationText) {
  ConfigParser parser(ParserMode::translation);
  Options options;
  // Brings in the defaults first, so that the float32 values below are there to be changed if an
  // alias were expanded.
  options.merge(parser.getConfig(), false);
  options.parse("int8shiftAlphaAll: true\nfp16: true\n");
  EXPECT_TRUE(options.get<bool>("int8shiftAlphaAll"));
  EXPECT_EQ(options.get<std::string>("gemm-precision"), "float32");
  EXPECT_EQ(options.get<Texts>("precision"), Texts{"float32"});
}

}  // namespace
}  // namespace valtren
