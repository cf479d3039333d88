#include "common/yaml_load.h"

#include "common/io_item.h"
#include "common/options.h"
#include "common/tests/test_support.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>
#include <vector>

namespace valtren {
namespace {

using test::abortMessage;

const std::string kFile = "/models/en-de/config.yml";
const std::string kCycle = "an alias stands inside its own anchor, so the YAML nests without end";
const std::string kDeep = "the YAML nests deeper than 64 levels";
const std::string kRepeats = "the YAML's aliases repeat its nodes too often";

// `levels` flow sequences, one inside the other, around a scalar.
std::string nested(std::size_t levels) { return std::string(levels, '[') + "m.bin" + std::string(levels, ']'); }

// Ten copies of the level below on each of nine levels: a billion nodes once expanded.
std::string repeatedAliases() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for(int i = 1; i < 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for(int j = 0; j < 10; ++j)
      text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

// "k:" lines, each indented below the one before: `levels` maps, one inside the other.
std::string blockMaps(std::size_t levels) {
  std::string text;
  for(std::size_t i = 0; i < levels; ++i)
    text += std::string(2 * i, ' ') + "k:\n";
  return text + std::string(2 * levels, ' ') + "v\n";
}

// "- - - x": each dash opens a sequence inside the one before.
std::string blockSequences(std::size_t levels) {
  std::string text;
  for(std::size_t i = 0; i < levels; ++i)
    text += "- ";
  return text + "x\n";
}

// Every engine reader of YAML text, with the name it gives the text in a refusal.
struct Reader {
  const char* name;
  std::string source;
  std::function<YAML::Node(const std::string&)> read;
};

std::vector<Reader> readers() {
  return {
      {"loadYaml", kFile, [](const std::string& text) { return loadYaml(text, kFile); }},
      {"Options::parse", kFile,
       [](const std::string& text) {
         Options options;
         options.parse(text, kFile);
         return options.copyYaml();
       }},
      {"embedded options", kFile + " (special:model.yml)",
       [](const std::string& text) {
         std::vector<io::Item> items;
         io::appendTextItem(text, "special:model.yml", items);
         YAML::Node node;
         io::getYamlFromModel(node, "special:model.yml", items, kFile);
         return node;
       }},
  };
}

TEST(YamlLoad, GraphsWithoutEndOrTooDeepAreRefusedNamingTheirSource) {
  const struct {
    const char* name;
    std::string text;
    const std::string& says;
  } cases[] = {
      {"alias inside its own anchor", "models: [m.bin]\nx: &a [*a]\n", kCycle},
      {"alias inside a map", "x: &a {log: out.log, again: *a}\n", kCycle},
      {"alias deep inside a list", "models: [m.bin, &a [1, [2, *a]]]\n", kCycle},
      {"two anchors inside each other", "p: &a [&b {k: *a}]\nq: *b\n", kCycle},
      {"alias in a key", "? &a [*a]\n: v\n", kCycle},
      {"65 levels", "x: " + nested(64) + "\n", kDeep},
      {"100 block maps", blockMaps(100), kDeep},
      {"100,000 flow levels", "models: " + nested(100000) + "\n", kDeep},
      {"100,000 block levels", blockSequences(100000), kDeep},
      {"aliases of aliases", repeatedAliases(), kRepeats},
  };
  for(const Reader& reader : readers())
    for(const auto& c : cases)
      EXPECT_EQ(abortMessage([&] { reader.read(c.text); }), reader.source + ": " + c.says)
          << reader.name << ", " << c.name;
}

TEST(YamlLoad, SharedAnchorsAndDeepButBoundedNestingAreRead) {
  const std::string shared = "base: &v [vocab.spm]\nvocabs: *v\nm: &m {a: 1}\nmore: [*m, *m, {b: *m}]\n";
  for(const Reader& reader : readers()) {
    YAML::Node node;
    ASSERT_EQ(abortMessage([&] { node = reader.read(shared); }), "(no abort)") << reader.name;
    EXPECT_EQ(node["vocabs"][0].as<std::string>(), "vocab.spm") << reader.name;
    EXPECT_EQ(node["more"][2]["b"]["a"].as<int>(), 1) << reader.name;

    // 64 levels below the root: "x" is one, its 63 sequences, and the scalar.
    ASSERT_EQ(abortMessage([&] { node = reader.read("x: " + nested(63) + "\n"); }), "(no abort)") << reader.name;
    YAML::Node inner = node["x"];
    for(int level = 0; level < 63; ++level)
      inner = inner[0];
    EXPECT_EQ(inner.as<std::string>(), "m.bin") << reader.name;
  }
}

// The fast view of options read this way never meets a tree it cannot build.
TEST(YamlLoad, OptionsReadWithSharedAnchorsBuildTheirView) {
  Options options;
  options.parse("base: &v [vocab.spm, vocab.spm]\nvocabs: *v\nx: " + nested(63) + "\n", kFile);
  EXPECT_EQ(options.get<std::vector<std::string>>("vocabs"), (std::vector<std::string>{"vocab.spm", "vocab.spm"}));
  EXPECT_TRUE(options.has("x"));
}

}  // namespace
}  // namespace valtren
