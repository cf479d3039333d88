#pragma once

// Models of the older "pellorin" toolkit: a bidirectional encoder and a decoder of its own GRU
// cells, possibly with deep transitions, stored under the toolkit's parameter names.

#include "models/encoder_decoder.h"
#include "models/older_format_items.h"

namespace valtren {

class Pellorin : public EncoderDecoder {
  older::NameMap nameMap_;     // older name -> graph name
  older::NameMap reverseMap_;  // filled at the first save

public:
  Pellorin(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~Pellorin() override {}

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items, bool markReloaded = true)
      override;
  // Renamed first, as load() does.
  void loadOwned(std::shared_ptr<ExpressionGraph> graph, std::vector<io::Item>&& items, bool markReloaded = true)
      override {
    load(graph, items, markReloaded);
  }
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig = false)
      override;

  const older::NameMap& nameMap() const { return nameMap_; }
  const older::NameMap& reverseMap() const { return reverseMap_; }

private:
  older::NameMap buildNameMap() const;
  void writeOstrakConfig(const std::string& name);
};

}  // namespace valtren
