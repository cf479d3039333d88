/*
 * Builds shortlists from in-memory translation tables. The constructor checks every table against
 * both vocabularies once, and selectShortlist checks every source id, so the marking callback can
 * index without checks of its own. Both makeShortlist overloads end in that one selection. They
 * only read members, while dump writes the same tables out as text.
 */
#include "data/lexical_shortlist.h"

#include "common/file_stream.h"
#include "common/logging.h"
#include "data/corpus_base.h"

#include <utility>

namespace valtren {
namespace data {

LexicalShortlistGenerator::LexicalShortlistGenerator(std::shared_ptr<const IVocab> srcVocab,
                                                     std::shared_ptr<const IVocab> trgVocab,
                                                     std::size_t srcIdx,
                                                     bool shared,
                                                     std::uint64_t firstNum,
                                                     std::vector<Table> tables)
    : srcVocab_(std::move(srcVocab)),
      trgVocab_(std::move(trgVocab)),
      srcIdx_(srcIdx),
      shared_(shared),
      firstNum_(firstNum),
      tables_(std::move(tables)) {
  ABORT_IF(!srcVocab_ || !trgVocab_, "A shortlist needs its source and target vocabularies");
  // Tables are addressed by source id, so a missing one would make tables_[w] read past the end.
  ABORT_IF(tables_.size() != srcVocab_->size(), "Got {} translation tables for a source vocabulary of {} words",
           tables_.size(), srcVocab_->size());
  // The callback sets selected[entry.first] unchecked in a bitmap of target vocabulary size; this
  // loop is what keeps those writes in bounds.
  for(const Table& table : tables_)
    for(const auto& entry : table)
      ABORT_IF(entry.first >= trgVocab_->size(), "Translation table names target id {} outside a vocabulary of {}",
               entry.first, trgVocab_->size());
}

std::shared_ptr<Shortlist> LexicalShortlistGenerator::makeShortlist(std::shared_ptr<CorpusBatch> batch) const {
  // The null test comes first, so streamCount() is not reached without a batch.
  ABORT_IF(!batch || srcIdx_ >= batch->streamCount(), "The batch has no source stream {}", srcIdx_);
  return makeShortlist((*batch)[srcIdx_]->indices());
}

std::shared_ptr<Shortlist> LexicalShortlistGenerator::makeShortlist(const Words& sourceWords) const {
  return selectShortlist(sourceWords, srcVocab_->size(), trgVocab_->size(), firstNum_, shared_,
                         [this](std::size_t w, std::vector<bool>& selected) {
                           // Being listed is enough: the probability in entry.second plays no part
                           // in the choice.
                           for(const auto& entry : tables_[w])
                             selected[entry.first] = true;
                         });
}

void LexicalShortlistGenerator::dump(const std::string& prefix) const {
  LOG(info, "[data] Saving shortlist dump to {}", prefix + ".{top,dic}");
  io::OutputFileStream top(prefix + ".top");
  // firstNum_ may exceed the target vocabulary, so the loop stops at whichever is smaller.
  for(std::uint64_t i = 0; i < firstNum_ && i < trgVocab_->size(); ++i)
    top << (*trgVocab_)[Word::fromWordIndex(i)] << std::endl;
  top.close();
  io::OutputFileStream dic(prefix + ".dic");
  for(std::size_t s = 0; s < tables_.size(); ++s)
    for(const auto& entry : tables_[s])
      dic << (*srcVocab_)[Word::fromWordIndex(s)] << "\t" << (*trgVocab_)[Word::fromWordIndex(entry.first)]
          << std::endl;
  dic.close();
}

}  // namespace data
}  // namespace valtren
