#pragma once

// Models of the older "ostrak" format: a one-layer bidirectional GRU encoder and a decoder of two
// GRU cells around one attention, stored under the older format's parameter names.

#include "models/encoder_decoder.h"
#include "models/older_format_items.h"

namespace valtren {

class Ostrak : public EncoderDecoder {
public:
  Ostrak(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  ~Ostrak() override {}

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

  // Older name -> graph name, as loading uses it.
  older::NameMap nameMap() const;

private:
  void writeOstrakConfig(const std::string& name);
};

}  // namespace valtren
