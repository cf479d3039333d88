#include "data/corpus_base.h"

#include "common/logging.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace valtren {
namespace data {

SubBatch::SubBatch(std::size_t size, std::size_t width, std::shared_ptr<const Vocab> vocab)
    : indices_(size * width, (vocab && vocab->impl()) ? vocab->getEosId() : Word()),
      mask_(size * width, 0.f),
      size_(size),
      width_(width),
      vocab_(std::move(vocab)) {}

std::vector<std::shared_ptr<SubBatch>> SubBatch::split(std::size_t n, std::size_t sizeLimit) const {
  ABORT_IF(size_ == 0, "Encountered sub-batch size of 0");
  ABORT_IF(n == 0, "A sub-batch cannot be split into 0 parts");
  // The limit caps the part size; it never drops the sentences beyond it.
  std::size_t partSize = static_cast<std::size_t>(std::ceil(static_cast<float>(size_) / static_cast<float>(n)));
  partSize = std::max<std::size_t>(1, std::min(partSize, std::max<std::size_t>(1, sizeLimit)));

  std::vector<std::shared_ptr<SubBatch>> parts;
  for(std::size_t pos = 0; pos < size_; pos += partSize) {
    std::size_t count = std::min(partSize, size_ - pos);
    std::size_t partWidth = 0;
    for(std::size_t t = 0; t < width_; ++t)
      for(std::size_t j = 0; j < count; ++j)
        if(mask_[t * size_ + pos + j] != 0.f)
          partWidth = t + 1;
    auto part = std::make_shared<SubBatch>(count, partWidth, vocab_);
    std::size_t words = 0;
    for(std::size_t t = 0; t < partWidth; ++t)
      for(std::size_t j = 0; j < count; ++j) {
        part->indices_[t * count + j] = indices_[t * size_ + pos + j];
        part->mask_[t * count + j] = mask_[t * size_ + pos + j];
        if(mask_[t * size_ + pos + j] != 0.f)
          ++words;
      }
    part->setWordCount(words);
    parts.push_back(part);
  }
  return parts;
}

std::size_t CorpusBatch::wordCount(int stream) const {
  int count = static_cast<int>(subBatches_.size());
  int index = stream < 0 ? count + stream : stream;
  ABORT_IF(index < 0 || index >= count, "Stream {} of a batch with {} streams", stream, count);
  return subBatches_[static_cast<std::size_t>(index)]->wordCount();
}

std::vector<std::shared_ptr<Batch>> CorpusBatch::split(std::size_t n, std::size_t sizeLimit) const {
  ABORT_IF(subBatches_.empty() || size() == 0, "Encoutered batch size of 0");

  std::vector<std::vector<std::shared_ptr<SubBatch>>> groups;
  for(const auto& sub : subBatches_) {
    auto parts = sub->split(n, sizeLimit);
    if(groups.size() < parts.size())
      groups.resize(parts.size());
    for(std::size_t k = 0; k < parts.size(); ++k)
      groups[k].push_back(parts[k]);
  }

  std::vector<std::shared_ptr<Batch>> batches;
  std::vector<std::shared_ptr<CorpusBatch>> corpusBatches;
  std::size_t pos = 0;
  for(auto& group : groups) {
    auto batch = std::make_shared<CorpusBatch>(group);
    std::vector<std::size_t> ids;
    for(std::size_t i = 0; i < batch->size() && pos + i < sentenceIds_.size(); ++i)
      ids.push_back(sentenceIds_[pos + i]);
    batch->setSentenceIds(ids);
    pos += batch->size();
    corpusBatches.push_back(batch);
  }

  if(!guidedAlignment_.empty()) {
    std::size_t oldSize = size();
    std::size_t oldTrgWidth = back()->width();
    std::size_t oldSrcWidth = front()->width();
    pos = 0;
    for(auto& batch : corpusBatches) {
      std::size_t srcWidth = batch->front()->width();
      std::size_t trgWidth = batch->back()->width();
      std::size_t sentences = batch->size();
      std::vector<float> aligns(srcWidth * sentences * trgWidth, 0.f);
      for(std::size_t i = 0; i < sentences; ++i)
        for(std::size_t s = 0; s < srcWidth && s < oldSrcWidth; ++s)
          for(std::size_t t = 0; t < trgWidth && t < oldTrgWidth; ++t)
            aligns[s * (sentences * trgWidth) + i * trgWidth + t]
                = guidedAlignment_[s * (oldSize * oldTrgWidth) + (pos + i) * oldTrgWidth + t];
      batch->setGuidedAlignment(std::move(aligns));
      pos += sentences;
    }
  }

  if(!dataWeights_.empty()) {
    std::size_t oldSize = size();
    bool sentenceWeights = dataWeights_.size() == oldSize;
    pos = 0;
    for(auto& batch : corpusBatches) {
      std::size_t weightWidth = sentenceWeights ? 1 : batch->back()->width();
      std::size_t sentences = batch->size();
      std::vector<float> weights(weightWidth * sentences, 1.f);
      for(std::size_t w = 0; w < weightWidth; ++w)
        for(std::size_t s = 0; s < sentences; ++s) {
          std::size_t from = pos + w * oldSize + s;
          if(from < dataWeights_.size())
            weights[w * sentences + s] = dataWeights_[from];
        }
      batch->setDataWeights(weights);
      pos += sentences;
    }
  }

  for(auto& batch : corpusBatches)
    batches.push_back(batch);
  return batches;
}

void CorpusBatch::debugPrint(bool printIndices) const {
  std::cerr << "batches: " << streamCount() << std::endl;
  if(!sentenceIds_.empty()) {
    std::cerr << "indices: ";
    for(auto id : sentenceIds_)
      std::cerr << id << " ";
    std::cerr << std::endl;
  }
  for(std::size_t i = 0; i < subBatches_.size(); ++i) {
    const auto& sub = subBatches_[i];
    std::cerr << "stream " << i << ": " << std::endl;
    bool asText = !printIndices && sub->vocab() && sub->vocab()->impl();
    for(std::size_t t = 0; t < sub->width(); ++t) {
      std::cerr << "\t w: ";
      for(std::size_t b = 0; b < sub->size(); ++b) {
        Word w = sub->indices()[sub->locate(b, t)];
        if(asText)
          std::cerr << (*sub->vocab())[w] << " ";
        else
          std::cerr << w.toWordIndex() << " ";
      }
      std::cerr << std::endl;
    }
  }
  if(!dataWeights_.empty()) {
    std::cerr << "weights: ";
    for(auto w : dataWeights_)
      std::cerr << w << " ";
    std::cerr << std::endl;
  }
}

}  // namespace data
}  // namespace valtren
