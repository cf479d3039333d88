#pragma once

// The random transformer-base size model the search benchmarks time: its configuration, its 8-bit
// form and a lexical shortlist of realistic size.

#include "common/io.h"
#include "common/options.h"
#include "data/binary_shortlist.h"
#include "data/vocab_base.h"
#include "product_weights.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace bench {

const int kBaseWords = 32000;

// The configuration of the committed model (its model.npz) at the base size.
inline YAML::Node baseModelConfig(const std::string& committedModel) {
  YAML::Node config;
  auto committed = io::loadItems(committedModel);
  io::getYamlFromModel(config, "special:model.yml", committed);
  config["dim-emb"] = 512;
  config["transformer-heads"] = 8;
  config["transformer-dim-ffn"] = 2048;
  config["enc-depth"] = 6;
  config["dec-depth"] = 6;
  config["dim-vocabs"] = std::vector<int>{kBaseWords, kBaseWords};
  return config;
}

// Word ids as names, "0" .. "31999": a shortlist's import and checks ask of a vocabulary only its
// size and the id of a name, and the random base model has no vocabulary of its own.
class CountVocab : public IVocab {
  std::string name_;
  std::vector<std::string> none_;

public:
  std::size_t load(const std::string&, std::size_t) override { return size(); }
  void create(const std::string&, const std::vector<std::string>&, std::size_t) override {}
  const std::string& canonicalSuffix() const override { return name_; }
  const std::vector<std::string>& suffixes() const override { return none_; }
  const std::string& operator[](Word) const override { return name_; }
  Word lookupWord(const std::string& word) const override { return Word::fromWordIndex(std::stoul(word)); }
  Words encode(const std::string&, bool, bool) const override { return {}; }
  std::string decode(const Words&, bool) const override { return ""; }
  std::string surfaceForm(const Words&) const override { return ""; }
  std::size_t size() const override { return kBaseWords; }
  std::string type() const override { return "count"; }
  Word getEosId() const override { return Word::fromWordIndex(0); }
  Word getUnkId() const override { return Word::fromWordIndex(1); }
  void createFake() override {}
};

inline std::string stripScorer(const std::string& name) {
  auto colons = name.rfind("::");  // the scorer's namespace, which loading adds again
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

inline void writeEightBitModel(std::vector<io::Item> items, const std::string& file) {
  std::vector<io::Item> out;
  for(auto& item : items) {
    // The tied embeddings stay float for the look-up, but the output product reads them too.
    bool product = reference::isProductWeight(item);
    if(!product && item.name != "Wemb") {
      out.push_back(std::move(item));
      continue;
    }
    std::string name = item.name;
    out.push_back(product ? reference::quantised(item) : std::move(item));
    // Activations of a random model have no measured range: one bound for every product.
    io::Item alpha;
    alpha.name = name + "_QuantMultA";
    alpha.shape = Shape({1});
    float multiplier = 127.f / 8.f;
    alpha.bytes.resize(sizeof(float));
    std::memcpy(alpha.bytes.data(), &multiplier, sizeof(float));
    out.push_back(std::move(alpha));
  }
  io::saveItems(file, out);
}

// A shortlist with the size profile of one the reference tools make (the 100 most frequent words
// plus the 100 best of each source word) but random, fixed content: only its sizes matter for
// speed. A word's translations are drawn without repetition with weights (id + 20)^-1.3, so that
// frequent words are in many lists: these weights give a random table of the committed en-de
// model's size the same selection sizes and list overlaps as its real one. Imported from a text
// table by the engine's own import.
inline void writeShortlist(const std::string& table, const std::string& file) {
  {
    std::vector<double> weights(kBaseWords);
    for(int w = 0; w < kBaseWords; ++w)
      weights[static_cast<std::size_t>(w)] = std::pow(w + 20.0, -1.3);
    std::discrete_distribution<unsigned> target(weights.begin(), weights.end());
    std::uniform_real_distribution<double> probability(0.0, 1.0);
    std::mt19937 gen(23);
    std::ofstream out(table);
    std::vector<char> taken(kBaseWords);
    std::vector<unsigned> chosen;
    for(int source = 0; source < kBaseWords; ++source) {
      chosen.clear();
      while(chosen.size() < 100) {
        unsigned w = target(gen);
        if(!taken[w]) {
          taken[w] = 1;
          chosen.push_back(w);
        }
      }
      for(unsigned w : chosen) {
        out << w << ' ' << source << ' ' << probability(gen) << '\n';
        taken[w] = 0;
      }
    }
  }
  auto vocab = std::make_shared<CountVocab>();
  auto options = std::make_shared<Options>();
  options->set("shortlist", std::vector<std::string>{table, "100", "100", "0"});
  data::BinaryShortlistGenerator(options, vocab, vocab, 0, 1, true).dump(file);
}

}  // namespace bench
}  // namespace valtren
