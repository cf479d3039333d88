#pragma once

// What the two older recurrent model formats share: their parameter names differ from the
// graph's, and they store bookkeeping items the graph has no use for.

#include "common/io_item.h"

#include <map>
#include <string>
#include <vector>

namespace valtren {
namespace older {

using NameMap = std::map<std::string, std::string>;

// Drops "decoder_c_tt", "uidx" and "history_errs" and renames every item the map names; the
// order of the others is kept.
std::vector<io::Item> renamedForGraph(const std::vector<io::Item>& items, const NameMap& toGraph);

// Renames graph items back, appends the dummy "decoder_c_tt" the older decoders expect, then the
// model configuration as "special:model.yml".
void prepareForSaving(std::vector<io::Item>& items, const NameMap& toOlder, const std::string& modelConfig);

// The older names both formats give the embeddings, the recurrent cells and the output layers.
NameMap recurrentNames();

NameMap reversed(const NameMap& map);

}  // namespace older
}  // namespace valtren
