/*
 * Checks that the options describe a network this format can hold, and moves its parameters
 * between older and graph names. Loading reads the items and renames them before the graph takes
 * them; saving collects the graph's items, renames them back, adds the model configuration and
 * writes the file. On request, saving also writes a decoder configuration beside the model.
 */
#include "models/ostrak.h"

#include "common/file_stream.h"
#include "common/io.h"
#include "common/logging.h"
#include "paths/path.h"
#include "paths/relative_path.h"

#include <yaml-cpp/yaml.h>

namespace valtren {

namespace {

// Built once, on the first call, and shared by all later ones. insert() leaves the entries of
// recurrentNames() in place, so these additions can only extend the table.
const older::NameMap& fixedNames() {
  static const older::NameMap names = [] {
    older::NameMap all = older::recurrentNames();
    all.insert({
        {"decoder_cell1_gamma1", "decoder_cell1_gamma1"},
        {"decoder_cell1_gamma2", "decoder_cell1_gamma2"},
        {"ff_logit_l1_gamma0", "decoder_ff_logit_l1_gamma0"},
        {"ff_logit_l1_gamma1", "decoder_ff_logit_l1_gamma1"},
        {"ff_logit_l1_gamma2", "decoder_ff_logit_l1_gamma2"},
        {"ff_state_gamma", "decoder_ff_state_gamma"},
        {"encoder_gamma1", "encoder_bi_gamma1"},
        {"encoder_gamma2", "encoder_bi_gamma2"},
        {"encoder_r_gamma1", "encoder_bi_r_gamma1"},
        {"encoder_r_gamma2", "encoder_bi_r_gamma2"},
    });
    return all;
  }();
  return names;
}

const char* const kUseS2S = ", use --type s2s";

}  // namespace

Ostrak::Ostrak(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : EncoderDecoder(graph, options) {
  ABORT_IF(opt<int>("enc-depth") > 1, "--type ostrak does not support multiple encoder layers{}", kUseS2S);
  ABORT_IF(opt<int>("enc-cell-depth") > 1, "--type ostrak does not support stacked encoder cells{}", kUseS2S);
  ABORT_IF(opt<bool>("skip"), "--type ostrak does not support skip connections{}", kUseS2S);
  ABORT_IF(opt<int>("dec-depth") > 1, "--type ostrak does not support multiple decoder layers{}", kUseS2S);
  // Unlike the depth limits around it, this one is exact: a base depth of 1 is refused as well as
  // 3.
  ABORT_IF(opt<int>("dec-cell-base-depth") != 2, "--type ostrak does not support multiple decoder base cells{}",
           kUseS2S);
  ABORT_IF(opt<int>("dec-cell-high-depth") > 1, "--type ostrak does not support multiple decoder high cells{}",
           kUseS2S);
  ABORT_IF(opt<std::string>("enc-cell") != "gru", "--type ostrak does not support other rnn cells than gru{}",
           kUseS2S);
  ABORT_IF(opt<std::string>("dec-cell") != "gru", "--type ostrak does not support other rnn cells than gru{}",
           kUseS2S);
}

older::NameMap Ostrak::nameMap() const {
  // A copy, so that the change below does not reach the shared table. That change is an assignment
  // because insert() would keep the existing entry from "Wemb" to "encoder_Wemb".
  older::NameMap names = fixedNames();
  // A shared embedding keeps its name.
  if(opt<bool>("tied-embeddings-src", false) || opt<bool>("tied-embeddings-all", false))
    names["Wemb"] = "Wemb";
  return names;
}

void Ostrak::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool /*markReloaded*/) {
  load(graph, io::loadItems(name), true);
}

void Ostrak::load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items, bool /*markReloaded*/) {
  graph->load(older::renamedForGraph(items, nameMap()), true);
}

void Ostrak::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig) {
  LOG(info, "Saving model to {}", name);
  std::vector<io::Item> items;
  graph->save(items);
  // The fixed table also serves tied embeddings: a graph item "Wemb" is no key of the reversed
  // table and keeps its name, while "encoder_Wemb" turns back into "Wemb".
  older::prepareForSaving(items, older::reversed(fixedNames()), modelConfigAsYaml());
  io::saveItems(name, items);
  if(saveTranslatorConfig) {
    writeOstrakConfig(name);
    createDecoderConfig(name);
  }
}

void Ostrak::writeOstrakConfig(const std::string& name) {
  auto vocabs = opt<std::vector<std::string>>("vocabs");
  ABORT_IF(vocabs.size() < 2, "A decoder configuration needs a source and a target vocabulary, got {}",
           vocabs.size());
  bool relative = opt<bool>("relative-paths");
  // With relative paths, the vocabularies are given relative to the model's directory and the
  // model by its file name alone: "run/model.npz" is written as "model.npz", in the configuration
  // "run/model.npz.ostrak.yml".
  std::string dir = Pathie::Path(name).parentText();
  auto vocabPath = [&](const std::string& v) { return relative ? relativePath(v, dir) : v; };

  YAML::Node config;
  config["relative-paths"] = relative;
  config["source-vocab"] = vocabPath(vocabs[0]);
  config["target-vocab"] = vocabPath(vocabs[1]);
  config["scorers"]["F0"]["path"] = relative ? Pathie::Path(name).basename().str() : name;
  config["scorers"]["F0"]["type"] = "Pellorin";
  config["weights"]["F0"] = 1.0f;
  // Only whether normalisation is on is kept, not its strength: 0.6 gives true and 0 gives false.
  config["normalize"] = opt<float>("normalize") > 0.f;
  config["beam-size"] = opt<std::size_t>("beam-size");

  io::OutputFileStream out(name + ".ostrak.yml");
  YAML::Emitter emitter;
  emitter << config;
  out << emitter.c_str();
}

}  // namespace valtren
