#include "models/older_format_items.h"

namespace valtren {
namespace older {

std::vector<io::Item> renamedForGraph(const std::vector<io::Item>& items, const NameMap& toGraph) {
  std::vector<io::Item> renamed;
  renamed.reserve(items.size());
  for(const auto& item : items) {
    if(item.name == "decoder_c_tt" || item.name == "uidx" || item.name == "history_errs")
      continue;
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
  io::Item dummy;
  dummy.name = "decoder_c_tt";
  dummy.shape = Shape({1, 0});
  dummy.bytes.emplace_back(static_cast<char>(0));
  items.push_back(dummy);
  io::appendTextItem(modelConfig, "special:model.yml", items);
}

NameMap reversed(const NameMap& map) {
  NameMap reverse;
  for(const auto& pair : map)
    reverse.emplace(pair.second, pair.first);
  return reverse;
}

}  // namespace older
}  // namespace valtren
