#pragma once

// Batches of sentences as models consume them: one rectangular, time-major token matrix per input
// stream (position t of sentence s at t * size + s), shorter sentences filled up with a 0/1 mask
// telling real tokens from the filling.

#include "data/vocab_base.h"
#include "data/word.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace valtren {
namespace data {

inline std::size_t locate(std::size_t sentence, std::size_t position, std::size_t size) {
  return position * size + sentence;
}

class SubBatch {
  Words indices_;
  std::vector<float> mask_;
  std::size_t size_;
  std::size_t width_;
  std::size_t wordCount_{0};
  std::shared_ptr<const Vocab> vocab_;

public:
  // Every position holds the vocabulary's end-of-sentence id (0 without a vocabulary) and mask 0
  // until the creator writes the sentences.
  SubBatch(std::size_t size, std::size_t width, std::shared_ptr<const Vocab> vocab = nullptr);

  Words& indices() { return indices_; }
  const Words& indices() const { return indices_; }
  std::vector<float>& mask() { return mask_; }
  const std::vector<float>& mask() const { return mask_; }

  std::size_t size() const { return size_; }
  std::size_t width() const { return width_; }
  std::size_t wordCount() const { return wordCount_; }
  void setWordCount(std::size_t n) { wordCount_ = n; }
  const std::shared_ptr<const Vocab>& vocab() const { return vocab_; }

  std::size_t locate(std::size_t sentence, std::size_t position) const { return position * size_ + sentence; }

  // Consecutive parts of at most ceil(size / n) sentences, each only as wide as its longest
  // sentence. Every sentence lands in a part: a size limit below the size gives more parts.
  std::vector<std::shared_ptr<SubBatch>> split(std::size_t n, std::size_t sizeLimit = SIZE_MAX) const;
};

class Batch {
protected:
  std::vector<std::size_t> sentenceIds_;

public:
  virtual std::size_t size() const = 0;
  virtual std::size_t wordCount(int /*stream*/ = -1) const { return 0; }
  virtual std::size_t width() const { return 0; }
  virtual std::size_t targetSize() const { return 0; }
  virtual std::size_t targetWordCount() const { return 0; }
  virtual std::size_t targetWidth() const { return 0; }
  virtual void debugPrint(bool /*printIndices*/ = false) const {}
  virtual std::vector<std::shared_ptr<Batch>> split(std::size_t n, std::size_t sizeLimit = SIZE_MAX) const = 0;
  virtual void setGuidedAlignment(std::vector<float>&& alignment) = 0;
  virtual void setDataWeights(const std::vector<float>& weights) = 0;
  virtual ~Batch() {}

  const std::vector<std::size_t>& getSentenceIds() const { return sentenceIds_; }
  void setSentenceIds(const std::vector<std::size_t>& ids) { sentenceIds_ = ids; }
};

// One sentence in every stream, before it is put into a batch.
struct SentenceStreams {
  std::size_t id;
  std::vector<Words> streams;
  std::vector<float> weights;
  std::vector<std::pair<std::size_t, std::size_t>> alignmentPoints;

  explicit SentenceStreams(std::size_t sentenceId) : id(sentenceId) {}
  void push_back(const Words& words) { streams.push_back(words); }
  std::size_t size() const { return streams.size(); }
  const Words& operator[](std::size_t i) const { return streams[i]; }
};

class CorpusBatch : public Batch {
protected:
  std::vector<std::shared_ptr<SubBatch>> subBatches_;
  std::vector<float> guidedAlignment_;  // source position, sentence, target position
  std::vector<float> dataWeights_;      // one per sentence, or target width x size time-major

public:
  explicit CorpusBatch(const std::vector<std::shared_ptr<SubBatch>>& subBatches) : subBatches_(subBatches) {}

  std::shared_ptr<SubBatch> operator[](std::size_t i) const { return subBatches_[i]; }
  std::shared_ptr<SubBatch> front() const { return subBatches_.front(); }
  std::shared_ptr<SubBatch> back() const { return subBatches_.back(); }
  std::size_t streamCount() const { return subBatches_.size(); }
  const std::vector<std::shared_ptr<SubBatch>>& subBatches() const { return subBatches_; }

  std::size_t size() const override { return subBatches_[0]->size(); }
  // A negative stream counts from the back.
  std::size_t wordCount(int stream = -1) const override;
  std::size_t width() const override { return subBatches_[0]->width(); }
  std::size_t targetSize() const override { return subBatches_.back()->size(); }
  std::size_t targetWordCount() const override { return subBatches_.back()->wordCount(); }
  std::size_t targetWidth() const override { return subBatches_.back()->width(); }

  void debugPrint(bool printIndices = false) const override;
  std::vector<std::shared_ptr<Batch>> split(std::size_t n, std::size_t sizeLimit = SIZE_MAX) const override;

  const std::vector<float>& getGuidedAlignment() const { return guidedAlignment_; }
  void setGuidedAlignment(std::vector<float>&& alignment) override {
    if(&alignment != &guidedAlignment_)
      guidedAlignment_ = std::move(alignment);
  }
  const std::vector<float>& getDataWeights() const { return dataWeights_; }
  void setDataWeights(const std::vector<float>& weights) override {
    if(&weights != &dataWeights_)
      dataWeights_ = weights;
  }
};

}  // namespace data
}  // namespace valtren
