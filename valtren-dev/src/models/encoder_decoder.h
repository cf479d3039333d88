/*
 * Holds the encoders and decoders as shared pointers and exposes them both to callers that want
 * scores for a whole batch and to a search that steps word by word. The parts must be added before
 * building: without a decoder, the calls that need one abort. Options are shared with the base
 * class, while the prefix and the inference flag are fixed at construction. Shortlist, alignment
 * and row settings are forwarded to the decoders, but not all at the same moment or to the same
 * decoders.
 */
#pragma once

// The encoder-decoder model: its encoders and decoders, loading and saving through the graph
// with the model's configuration, and the start state and steps the search drives.

#include "layers/generic.h"
#include "models/decoder.h"
#include "models/encoder.h"
#include "models/model_base.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace valtren {

class EncoderDecoder : public IEncoderDecoder, public LayerBase {
protected:
  // Null until a generator is set, which means that initialState makes no shortlist.
  std::shared_ptr<const data::ShortlistGenerator> shortlistGenerator_;
  const std::string prefix_;
  // Read once from the options, so changing "inference" there later has no effect on this member.
  const bool inference_;
  // The order of adding is kept and decides the order of the states given to the decoder.
  std::vector<std::shared_ptr<EncoderBase>> encoders_;
  // Index 0 is the decoder that is started, stepped and asked for shortlist and alignments;
  // clearing and the alignment switch reach the others too.
  std::vector<std::shared_ptr<DecoderBase>> decoders_;
  std::set<std::string> modelFeatures_;  // the options saved with the model

  // With "ignore-model-config" the graph is never marked as reloaded.
  bool reloadMark(bool markReloaded) const { return markReloaded && !opt<bool>("ignore-model-config", false); }

public:
  EncoderDecoder(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);
  virtual ~EncoderDecoder() {}

  std::shared_ptr<Options> getOptions() override { return options_; }

  void addEncoder(std::shared_ptr<EncoderBase> encoder) { encoders_.push_back(encoder); }
  void addDecoder(std::shared_ptr<DecoderBase> decoder) { decoders_.push_back(decoder); }
  // Returns the member itself, so a caller that changes the vector changes the model.
  std::vector<std::shared_ptr<EncoderBase>>& getEncoders() { return encoders_; }
  std::vector<std::shared_ptr<DecoderBase>>& getDecoders() { return decoders_; }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items, bool markReloaded = true)
      override;
  // Takes over the items instead of reading them from a const reference, for callers that no
  // longer need them.
  void loadOwned(std::shared_ptr<ExpressionGraph> graph, std::vector<io::Item>&& items, bool markReloaded = true)
      override;
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      override;
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig = false)
      override;

  void clear(std::shared_ptr<ExpressionGraph> graph) override;

  std::shared_ptr<DecoderState> initialState(std::shared_ptr<ExpressionGraph> graph,
                                             std::shared_ptr<data::CorpusBatch> batch) override;
  // Empty hypIndices leave the state's rows in place; otherwise the state is reselected before the
  // words are embedded. The size of batchIndices is taken as the number of batch entries.
  std::shared_ptr<DecoderState> advance(std::shared_ptr<ExpressionGraph> graph,
                                        std::shared_ptr<DecoderState> state,
                                        const std::vector<IndexType>& hypIndices,
                                        const Words& words,
                                        const std::vector<IndexType>& batchIndices,
                                        int beamSize) override;

  // The whole target sequence at once, teacher-forced.
  virtual std::shared_ptr<DecoderState> stepAll(std::shared_ptr<ExpressionGraph> graph,
                                                std::shared_ptr<data::CorpusBatch> batch,
                                                bool clearGraph = true);
  Logits build(std::shared_ptr<ExpressionGraph> graph,
               std::shared_ptr<data::CorpusBatch> batch,
               bool clearGraph = true) override;
  // Accepts the general batch type but aborts unless it is a corpus batch, then forwards to the
  // overload above.
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch, bool clearGraph = true)
      override;

  // Stored only; it takes effect at the next initialState, which makes the shortlist for its
  // batch.
  void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) override {
    shortlistGenerator_ = generator;
  }
  std::shared_ptr<data::Shortlist> getShortlist() override;
  std::vector<std::vector<float>> getAlignment() override;
  // Reaches the decoders present at the time of the call, so one added afterwards is not told.
  void setAlignmentsWanted(bool wanted) override {
    for(auto& decoder : decoders_)
      decoder->setAlignmentsWanted(wanted);
  }
  // Returns false when there is no decoder, and otherwise the first decoder's own answer. The rows
  // are passed on as a raw pointer, without a copy being made here.
  bool scoreOnlyRows(const std::vector<IndexType>* rows) override {
    return !decoders_.empty() && decoders_[0]->scoreOnlyRows(rows);
  }

  // The saved options (when set), "type" from "original-type", and "version".
  YAML::Node modelConfigNode() const;
  std::string modelConfigAsYaml() const;
  // Writes <name>.decoder.yml for translating with the saved model.
  void createDecoderConfig(const std::string& name);

  bool getBoolOption(const std::string& name) const { return opt<bool>(name); }
  bool getBoolOption(const std::string& name, bool def) const { return opt<bool>(name, def); }
};

}  // namespace valtren
