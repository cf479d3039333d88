/*
 * Loads and saves models of a format whose recurrent cells may be several transitions deep and
 * layer-normalised. The constructor derives the name table from the configured depths, so the
 * options must match the model file. Loading applies that table, and saving applies its reverse,
 * made on the first save and then kept. Saving can also write a decoder configuration beside the
 * model.
 */
#include "models/pellorin.h"

#include "common/file_stream.h"
#include "common/io.h"
#include "common/logging.h"

#include <yaml-cpp/yaml.h>

namespace valtren {

// The table is built before the checks below run; it can read the options because the
// EncoderDecoder base is initialised first.
Pellorin::Pellorin(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : EncoderDecoder(graph, options), nameMap_(buildNameMap()) {
  ABORT_IF(opt<std::string>("enc-type") != "bidirectional",
           "--type pellorin does not support other encoder type than bidirectional, use --type s2s");
  ABORT_IF(opt<std::string>("enc-cell") != "gru-pellorin",
           "--type pellorin does not support other rnn cells than gru-pellorin, use --type s2s");
  ABORT_IF(opt<std::string>("dec-cell") != "gru-pellorin",
           "--type pellorin does not support other rnn cells than gru-pellorin, use --type s2s");
  ABORT_IF(opt<int>("dec-cell-high-depth") > 1,
           "--type pellorin does not currently support --dec-cell-high-depth > 1, use --type s2s");
}

older::NameMap Pellorin::buildNameMap() const {
  older::NameMap names = older::recurrentNames();
  names.insert({
      {"ff_state_ln_s", "decoder_ff_state_ln_s"},
      {"ff_state_ln_b", "decoder_ff_state_ln_b"},
      {"ff_logit_prev_ln_s", "decoder_ff_logit_l1_ln_s0"},
      {"ff_logit_lstm_ln_s", "decoder_ff_logit_l1_ln_s1"},
      {"ff_logit_ctx_ln_s", "decoder_ff_logit_l1_ln_s2"},
      {"ff_logit_prev_ln_b", "decoder_ff_logit_l1_ln_b0"},
      {"ff_logit_lstm_ln_b", "decoder_ff_logit_l1_ln_b1"},
      {"ff_logit_ctx_ln_b", "decoder_ff_logit_l1_ln_b2"},
  });

  // Deep-transition cells.
  const char* const suffixes[] = {"_U", "_Ux", "_b", "_bx"};
  // The first cell is already in recurrentNames(). A depth of 3 adds i = 1 and 2:
  // "encoder_U_drt_1" becomes "encoder_bi_cell2_U" and "encoder_r_U_drt_2" becomes
  // "encoder_bi_r_cell3_U". A depth of 1 adds nothing.
  int encDepth = opt<int>("enc-cell-depth");
  for(int i = 1; i < encDepth; ++i)
    for(const char* s : suffixes) {
      std::string n = std::to_string(i), cell = std::to_string(i + 1);
      names.emplace(std::string("encoder") + s + "_drt_" + n, "encoder_bi_cell" + cell + s);
      names.emplace(std::string("encoder_r") + s + "_drt_" + n, "encoder_bi_r_cell" + cell + s);
    }
  // Cells 1 and 2 have their names already, so the graph's numbering starts at cell 3 while the
  // older one starts at 1: with a depth of 4, "decoder_U_nl_drt_2" becomes "decoder_cell4_U".
  int decDepth = opt<int>("dec-cell-base-depth");
  for(int i = 3; i <= decDepth; ++i)
    for(const char* s : suffixes)
      names.emplace(std::string("decoder") + s + "_nl_drt_" + std::to_string(i - 2), "decoder_cell" + std::to_string(i) + s);

  // Layer normalisation of the recurrent cells' projections.
  older::NameMap normalisation;
  // Runs after the loops above so that the deep cells are covered too. The new names go into a
  // separate map: put into names during the walk, "encoder_U_lns" would sort after "encoder_U", be
  // visited itself and yield "encoder_U_lns_lns", without end.
  for(const auto& pair : names)
    if(pair.first.compare(0, 7, "encoder") == 0 || pair.first.compare(0, 7, "decoder") == 0) {
      normalisation.emplace(pair.first + "_lns", pair.second + "_lns");
      normalisation.emplace(pair.first + "_lnb", pair.second + "_lnb");
    }
  names.insert(normalisation.begin(), normalisation.end());
  return names;
}

void Pellorin::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool /*markReloaded*/) {
  load(graph, io::loadItems(name), true);
}

void Pellorin::load(std::shared_ptr<ExpressionGraph> graph,
                    const std::vector<io::Item>& items,
                    bool /*markReloaded*/) {
  graph->load(older::renamedForGraph(items, nameMap_), true);
}

void Pellorin::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig) {
  LOG(info, "Saving model to {}", name);
  // The constructor has already filled nameMap_, so one reversal serves all later saves.
  if(reverseMap_.empty())
    reverseMap_ = older::reversed(nameMap_);
  std::vector<io::Item> items;
  graph->save(items);
  older::prepareForSaving(items, reverseMap_, modelConfigAsYaml());
  io::saveItems(name, items);
  if(saveTranslatorConfig) {
    writeOstrakConfig(name);
    createDecoderConfig(name);
  }
}

void Pellorin::writeOstrakConfig(const std::string& name) {
  auto vocabs = opt<std::vector<std::string>>("vocabs");
  ABORT_IF(vocabs.size() < 2, "A decoder configuration needs a source and a target vocabulary, got {}",
           vocabs.size());
  // Only the vocabularies, the devices and the model path come from this model; the other settings
  // are constants, so a beam size or normalisation set in the options is not carried over. Paths
  // are written as given, in line with "relative-paths" being false.
  YAML::Node config;
  config["cpu-threads"] = 16;
  config["gpu-threads"] = 0;
  config["maxi-batch"] = 1;
  config["mini-batch"] = 1;
  config["source-vocab"] = vocabs[0];
  config["target-vocab"] = vocabs[1];
  config["devices"] = opt<std::vector<std::uint64_t>>("devices");
  config["normalize"] = true;
  config["beam-size"] = 5;
  config["relative-paths"] = false;
  config["scorers"]["F0"]["path"] = name;
  config["scorers"]["F0"]["type"] = "pellorin2";
  config["weights"]["F0"] = 1.0f;

  io::OutputFileStream out(name + ".ostrak.yml");
  YAML::Emitter emitter;
  emitter << config;
  out << emitter.c_str();
}

}  // namespace valtren
