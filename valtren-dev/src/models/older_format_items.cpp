/*
 * Translates item names between the older formats and the graph, in both directions.
 * recurrentNames() gives the common older-to-graph table, which a format can extend;
 * renamedForGraph() applies such a table when loading, and prepareForSaving() applies one turned
 * round by reversed(). A name the table lacks passes through unchanged and raises no error here.
 */
#include "models/older_format_items.h"

namespace valtren {
namespace older {

std::vector<io::Item> renamedForGraph(const std::vector<io::Item>& items, const NameMap& toGraph) {
  std::vector<io::Item> renamed;
  renamed.reserve(items.size());
  for(const auto& item : items) {
    if(item.name == "decoder_c_tt" || item.name == "uidx" || item.name == "history_errs")
      continue;
    // The item is copied whole before its name changes, so the caller's items stay as they were.
    // An item the map lacks, such as "special:model.yml", keeps its name.
    renamed.push_back(item);
    auto found = toGraph.find(item.name);
    if(found != toGraph.end())
      renamed.back().name = found->second;
  }
  return renamed;
}

void prepareForSaving(std::vector<io::Item>& items, const NameMap& toOlder, const std::string& modelConfig) {
  for(auto& item : items) {
    auto found = toOlder.find(item.name);
    if(found != toOlder.end())
      item.name = found->second;
  }
  // Added after the renaming loop, so the map is not applied to it. Its shape has 1 * 0 = 0
  // elements although it carries one byte; renamedForGraph() drops the item again on loading.
  io::Item dummy;
  dummy.name = "decoder_c_tt";
  dummy.shape = Shape({1, 0});
  dummy.bytes.emplace_back(static_cast<char>(0));
  items.push_back(dummy);
  io::appendTextItem(modelConfig, "special:model.yml", items);
}

// Older name on the left, graph name on the right. Each graph name must occur once, or the
// reversed table loses an entry.
NameMap recurrentNames() {
  return {
      {"decoder_U", "decoder_cell1_U"},
      {"decoder_Ux", "decoder_cell1_Ux"},
      {"decoder_W", "decoder_cell1_W"},
      {"decoder_Wx", "decoder_cell1_Wx"},
      {"decoder_b", "decoder_cell1_b"},
      {"decoder_bx", "decoder_cell1_bx"},
      {"decoder_U_nl", "decoder_cell2_U"},
      {"decoder_Ux_nl", "decoder_cell2_Ux"},
      {"decoder_Wc", "decoder_cell2_W"},
      {"decoder_Wcx", "decoder_cell2_Wx"},
      {"decoder_b_nl", "decoder_cell2_b"},
      {"decoder_bx_nl", "decoder_cell2_bx"},
      {"ff_logit_prev_W", "decoder_ff_logit_l1_W0"},
      {"ff_logit_lstm_W", "decoder_ff_logit_l1_W1"},
      {"ff_logit_ctx_W", "decoder_ff_logit_l1_W2"},
      {"ff_logit_prev_b", "decoder_ff_logit_l1_b0"},
      {"ff_logit_lstm_b", "decoder_ff_logit_l1_b1"},
      {"ff_logit_ctx_b", "decoder_ff_logit_l1_b2"},
      {"ff_logit_W", "decoder_ff_logit_l2_W"},
      {"ff_logit_b", "decoder_ff_logit_l2_b"},
      {"ff_state_W", "decoder_ff_state_W"},
      {"ff_state_b", "decoder_ff_state_b"},
      {"Wemb_dec", "decoder_Wemb"},
      {"Wemb", "encoder_Wemb"},
      {"encoder_U", "encoder_bi_U"},
      {"encoder_Ux", "encoder_bi_Ux"},
      {"encoder_W", "encoder_bi_W"},
      {"encoder_Wx", "encoder_bi_Wx"},
      {"encoder_b", "encoder_bi_b"},
      {"encoder_bx", "encoder_bi_bx"},
      {"encoder_r_U", "encoder_bi_r_U"},
      {"encoder_r_Ux", "encoder_bi_r_Ux"},
      {"encoder_r_W", "encoder_bi_r_W"},
      {"encoder_r_Wx", "encoder_bi_r_Wx"},
      {"encoder_r_b", "encoder_bi_r_b"},
      {"encoder_r_bx", "encoder_bi_r_bx"},
  };
}

// emplace() keeps the first entry for a key: were two older names mapped to one graph name, the
// alphabetically first would win.
NameMap reversed(const NameMap& map) {
  NameMap reverse;
  for(const auto& pair : map)
    reverse.emplace(pair.second, pair.first);
  return reverse;
}

}  // namespace older
}  // namespace valtren
