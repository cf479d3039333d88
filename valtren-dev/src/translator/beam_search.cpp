/*
 * Runs beam search over a batch: each step adds the scorers' log-probabilities to the path scores,
 * selects the best candidates and turns them into longer hypotheses, until no live hypothesis is
 * left or the length limit is reached. search drives the loop: stepInputs lays out the live
 * hypotheses, scoreStep builds the scores, constrain rules words out, toHyps decodes the selected
 * keys and removeFinished drops ended paths. Beams keep one place per batch entry throughout,
 * while the decoder sees rows for live entries only; the batch index map links the two numberings
 * and must change in step with the beams.
 */
#include "translator/beam_search.h"

#include "common/logging.h"
#include "graph/expression_operators.h"
#include "graph/node_initializers.h"
#include "graph/node_operators_binary.h"
#include "translator/nth_element.h"

#include <algorithm>
#include <numeric>

namespace valtren {

// beamSize_, alignments_ and nBest_ are read through options_, since the parameter has been moved
// from. Members are initialised in declaration order, so options_ must stay declared ahead of them
// in the class.
BeamSearch::BeamSearch(std::shared_ptr<Options> options,
                       const std::vector<std::shared_ptr<Scorer>>& scorers,
                       std::shared_ptr<const Vocab> trgVocab)
    : options_(std::move(options)),
      scorers_(scorers),
      beamSize_(options_->get<std::size_t>("beam-size")),
      trgVocab_(std::move(trgVocab)),
      alignments_(options_->hasAndNotEmpty("alignment")),
      nBest_(options_->get<bool>("n-best", false)) {}

// Each key is a flat index into scores laid out as row, slot, column. Beams are filled in key
// order, so keys must arrive best first within an entry for the cap on beam size to keep the best
// ones. The result has one beam per entry, and a finished entry keeps an empty one.
Beams BeamSearch::toHyps(const std::vector<std::uint32_t>& keys,
                         const std::vector<float>& pathScores,
                         std::size_t nBestBeamSize,
                         std::size_t vocabSize,
                         const Beams& beams,
                         const std::vector<std::shared_ptr<ScorerState>>& states,
                         std::shared_ptr<data::CorpusBatch> batch,
                         std::shared_ptr<const FactoredVocab> factoredVocab,
                         std::size_t factorGroup,
                         const std::vector<bool>& sourceOnlyEos,
                         const std::vector<IndexType>& batchIndexMap) const {
  ABORT_IF(keys.size() != pathScores.size(), "{} keys but {} path scores", keys.size(), pathScores.size());
  ABORT_IF(nBestBeamSize == 0 || vocabSize == 0, "Empty score matrix of {} slots and {} columns", nBestBeamSize,
           vocabSize);
  const std::size_t batchSize = beams.size();
  ABORT_IF(sourceOnlyEos.size() != batchSize || batchIndexMap.size() != batchSize,
           "Search data of {} and {} entries for {} beams", sourceOnlyEos.size(), batchIndexMap.size(), batchSize);

  std::vector<float> attention;
  // Attention is fetched with the first factor group only; hypotheses of later groups copy the
  // alignment of the one they extend.
  if(alignments_ && factorGroup == 0)
    attention = scorers_.front()->getAlignment();

  Beams newBeams(batchSize);

  // Finished entries have left the decoder batch: map its rows back to their entries.
  std::vector<std::size_t> reverseMap(batchSize, batchSize);  // batchSize: no entry at that row
  // A finished entry shares its row number with the entry after it, and the later write wins. If
  // entry 1 of 3 has finished, the map is 0, 1, 1 and reverseMap[1] ends as 2, the live entry.
  // Walking j upwards is therefore essential.
  for(std::size_t j = 0; j < batchSize; ++j) {
    ABORT_IF(batchIndexMap[j] >= batchSize, "Batch row {} of entry {} is beyond the batch", batchIndexMap[j], j);
    reverseMap[batchIndexMap[j]] = j;
  }
  // Entries with an empty beam have no decoder row, so this count is the batch dimension of the
  // current scores and attention.
  const std::size_t activeRows = static_cast<std::size_t>(
      std::count_if(beams.begin(), beams.end(), [](const Beam& beam) { return !beam.empty(); }));

  const bool nBest = nBest_;
  auto shortlist = scorers_.front()->getShortlist();
  const Word eos = trgVocab_->getEosId();

  for(std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t key = keys[i];
    // With 100 columns and 4 slots, key 950 gives column 50; 950 / 100 = 9, so the slot is 9 % 4 =
    // 1 and the row is 9 / 4 = 2.
    std::size_t column = key % vocabSize;
    const std::size_t slot = (key / vocabSize) % nBestBeamSize;
    const std::size_t row = (key / vocabSize) / nBestBeamSize;
    // Keys come out of a tensor: a row outside the decoder batch must not index a beam.
    ABORT_IF(row >= activeRows, "Out of bounds batch row {} of {} in key {}", row, activeRows, key);
    const std::size_t entry = reverseMap[row];
    ABORT_IF(entry >= batchSize, "Batch row {} belongs to no entry", row);

    float score = pathScores[i];
    // A source that begins with its end marker has nothing to translate, so the model's choice and
    // score are overridden. Only the first factor group does this; later groups go on from the
    // score it left.
    if(sourceOnlyEos[entry] && factorGroup == 0) {
      if(factoredVocab) {
        std::vector<std::size_t> factors;
        factoredVocab->word2factors(factoredVocab->getEosId(), factors);
        column = factors.at(0);
      } else {
        column = eos.toWordIndex();
      }
      score = 0.f;
    }

    const Beam& oldBeam = beams[entry];
    // A beam never grows beyond its previous size. Once one of 4 hypotheses has finished, the
    // entry continues with 3, and surplus candidates are dropped here.
    if(newBeams[entry].size() >= oldBeam.size())
      continue;
    // Candidates at this score come from padding or from words that were ruled out. Skipping them
    // before the slot check matters, because a padding slot lies beyond the end of a shorter beam.
    if(score == INVALID_PATH_SCORE)
      continue;

    ABORT_IF(score < INVALID_PATH_SCORE, "Actual pathScore ({}) is lower than INVALID_PATH_SCORE ({})??", score,
             INVALID_PATH_SCORE);
    ABORT_IF(slot >= oldBeam.size(), "Out of bounds beamHypIdx??");

    auto prev = oldBeam[slot];
    std::size_t prevIndex = slot;

    // With a shortlist, columns are positions in it rather than word ids, so they need translating
    // before a word can be made.
    auto wordOfColumn = [&](std::size_t c) {
      if(!shortlist)
        return c;
      ABORT_IF(c >= shortlist->wordIds().size(), "Column {} is beyond the shortlist of {} words", c,
               shortlist->wordIds().size());
      return static_cast<std::size_t>(shortlist->wordAt(static_cast<int>(c)));
    };

    Word word;
    if(!factoredVocab) {
      word = Word::fromWordIndex(wordOfColumn(column));
    } else if(factorGroup == 0) {
      std::size_t lemma = wordOfColumn(column);
      std::vector<std::size_t> factors{lemma};
      // At this point only the lemma is known. Groups the lemma uses are marked unset for later
      // passes to fill, the others inapplicable: a lemma using group 1 but not group 2 gives
      // {lemma, UNSET, INAPPLICABLE}.
      for(std::size_t g = 1; g < factoredVocab->groupCount(); ++g)
        factors.push_back(factoredVocab->lemmaUsesGroup(lemma, g) ? FactoredVocab::FACTOR_UNSET
                                                                  : FactoredVocab::FACTOR_INAPPLICABLE);
      word = factoredVocab->factors2word(factors);
      std::vector<std::size_t> check;
      factoredVocab->word2factors(word, check);
    } else {
      ABORT_IF(!factoredVocab->wordUsesGroup(prev->getWord(), factorGroup),
               "A word without this factor snuck through to here??");
      // A later factor completes the word already chosen in this time step. The new hypothesis
      // therefore replaces the partial one: it links to the partial one's predecessor and takes
      // over its state index, so the path holds one hypothesis per word and not one per factor.
      word = factoredVocab->expandFactoredWord(prev->getWord(), factorGroup, column);
      prevIndex = prev->getPrevStateIndex();
      prev = prev->getPrevHyp();
    }

    auto hyp = Hypothesis::New(prev, word, prevIndex, score);

    if(nBest) {
      // Starts from the sums of the extended hypothesis, which for a later factor group already
      // include the earlier groups of the same word. The resize supplies zeros where no breakdown
      // exists yet.
      std::vector<float> breakdown = oldBeam[slot]->getScoreBreakdown();
      ABORT_IF(factoredVocab && factorGroup > 0 && !factoredVocab->wordUsesGroup(word, factorGroup),
               "A word without this factor snuck through to here??");
      breakdown.resize(states.size(), 0.f);
      for(std::size_t j = 0; j < states.size(); ++j) {
        Tensor logits = states[j]->getLogProbs().getFactoredLogitsTensor(factorGroup);
        Shape expected{static_cast<int>(nBestBeamSize), 1, static_cast<int>(activeRows), static_cast<int>(vocabSize)};
        Shape first{1, 1, static_cast<int>(activeRows), static_cast<int>(vocabSize)};
        // The first step scores a single slot, so its slot dimension is 1 instead of
        // nBestBeamSize; that is accepted only for slot 0.
        ABORT_IF(logits->shape() != expected && !(slot == 0 && logits->shape() == first),
                 "Unexpected shape of logits?? {} != {}", logits->shape(), expected);
        // The scorer's own layout is slot, row, column, unlike the row, slot, column order of the
        // keys. With 100 columns and 3 active rows, slot 1, row 2, column 50 is at 100 * (1 * 3 +
        // 2) + 50 = 550. The scorer's weight is not applied to this value.
        breakdown[j] += logits->get<float>(vocabSize * (slot * activeRows + row) + column);
      }
      hyp->setScoreBreakdown(breakdown);
    }

    if(attention.empty())
      hyp->setAlignment(oldBeam[slot]->getAlignment());
    else
      hyp->setAlignment(hypothesisAlignment(attention, batch, slot, row, entry, activeRows));

    newBeams[entry].push_back(hyp);
  }

  // Words without this factor were not expanded, so they are carried over unchanged and compete
  // with the expanded ones by path score. With a beam of 4, 3 expanded and 2 carried over make 5,
  // and the worst is cut. nth_element only partitions, so the surviving hypotheses are not sorted.
  if(factorGroup > 0) {
    for(std::size_t i = 0; i < batchSize; ++i) {
      for(const auto& hyp : beams[i])
        if(!factoredVocab->wordUsesGroup(hyp->getWord(), factorGroup))
          newBeams[i].push_back(hyp);
      if(newBeams[i].size() > beams[i].size()) {
        std::nth_element(newBeams[i].begin(), newBeams[i].begin() + beams[i].size(), newBeams[i].end(),
                         [](const IntrusivePtr<Hypothesis>& a, const IntrusivePtr<Hypothesis>& b) {
                           return a->getPathScore() > b->getPathScore();
                         });
        newBeams[i].resize(beams[i].size());
      }
    }
  }
  return newBeams;
}

// Returns the beams without hypotheses ending in EOS and renumbers the decoder rows in place. When
// an entry loses its last hypothesis, later entries move down one row: 0, 1, 2 becomes 0, 1, 1
// after entry 1 ends. A beam that was already empty is skipped, otherwise its row would be
// subtracted again at every step.
Beams BeamSearch::removeFinished(const Beams& beams, std::vector<IndexType>& batchIndexMap) const {
  const Word eos = trgVocab_->getEosId();
  Beams kept;
  kept.reserve(beams.size());
  for(std::size_t i = 0; i < beams.size(); ++i) {
    Beam beam;
    for(const auto& hyp : beams[i])
      if(hyp->getWord() != eos)
        beam.push_back(hyp);
    if(beam.empty() && !beams[i].empty())
      for(std::size_t j = i + 1; j < batchIndexMap.size(); ++j)
        --batchIndexMap[j];
    kept.push_back(std::move(beam));
  }
  return kept;
}

// Picks one hypothesis's weights out of attention laid out as slot, source position, row. The mask
// belongs to the full corpus batch and is indexed by entry, whereas attention covers active rows
// only, hence both numbers are passed. Masked positions are left out, so the result has one weight
// per real source token.
std::vector<float> BeamSearch::hypothesisAlignment(const std::vector<float>& attention,
                                                   std::shared_ptr<data::CorpusBatch> batch,
                                                   std::size_t slot,
                                                   std::size_t row,
                                                   std::size_t entry,
                                                   std::size_t activeRows) {
  const auto& source = *batch->front();
  const std::size_t batchSize = source.size();
  const std::size_t width = source.width();
  std::vector<float> alignment;
  for(std::size_t p = 0; p < width; ++p) {
    if(source.mask()[p * batchSize + entry] == 0.f)
      continue;
    // With width 5 and 3 active rows, slot 1, position 2, row 1 is at (1 * 5 + 2) * 3 + 1 = 22.
    std::size_t index = (slot * width + p) * activeRows + row;
    // The attention list is the model's; a layout of another size must not be read past.
    ABORT_IF(index >= attention.size(), "Attention weight {} of {} is missing", index, attention.size());
    alignment.push_back(attention[index]);
  }
  return alignment;
}

// Rules a word out for every hypothesis by giving its column the score that toHyps skips. On the
// direct path the values must already be computed, because they are overwritten in place.
void BeamSearch::suppressColumn(Expr scores, std::size_t column) {
  // Scores made in one node keep their bounds, and may not be written yet (see search).
  if(auto* fused = dynamic_cast<LogSoftmaxPathScoresNodeOp*>(scores.get())) {
    fused->setColumn(column, INVALID_PATH_SCORE);
    return;
  }
  Tensor values = scores->val();
  ABORT_IF(values->type() != Type::float32, "Scores must be {}, not {}", Type::float32, values->type());
  const std::size_t columns = static_cast<std::size_t>(values->shape()[-1]);
  // Also stops on an empty last axis, before the division below could divide by zero.
  ABORT_IF(column >= columns, "Cannot suppress column {} of {}", column, columns);
  const std::size_t rows = static_cast<std::size_t>(values->shape().elements()) / columns;
  float* data = values->data<float>();
  for(std::size_t r = 0; r < rows; ++r)
    data[r * columns + column] = INVALID_PATH_SCORE;
}

// Gives the score column of the unknown word, or -1 when there is nothing to suppress: no such
// word, it is allowed, or the shortlist lacks it. With a factored vocabulary the column is that of
// its group 0 factor. A shortlist turns the id into a position, so id 500 at position 3 yields 3.
int BeamSearch::unknownWordColumn(const std::shared_ptr<const FactoredVocab>& factoredVocab) const {
  const Word unk = trgVocab_->getUnkId();
  if(unk == Word::noWord || options_->get<bool>("allow-unk", false))
    return -1;
  std::size_t column = factoredVocab ? factoredVocab->getFactor(unk, 0) : unk.toWordIndex();
  if(!scorers_.empty()) {
    if(auto shortlist = scorers_.front()->getShortlist()) {
      std::uint32_t position = shortlist->positionOf(static_cast<std::uint32_t>(column));
      // SIZE_MAX fails the range test at the end and so becomes -1.
      column = position == data::Shortlist::npos ? SIZE_MAX : position;
    }
  }
  return column <= static_cast<std::size_t>(std::numeric_limits<int>::max()) ? static_cast<int>(column) : -1;
}

// rows and activeRows must describe the batch the states were computed with. For group 0 that is
// the previous step's numbering, because finished entries are only now leaving; for later groups
// it is the current one. batchIndices then names the old rows that survive.
BeamSearch::StepInputs BeamSearch::stepInputs(const Beams& beams,
                                              std::size_t maxBeamSize,
                                              std::size_t factorGroup,
                                              const FactoredVocab* factoredVocab,
                                              const std::vector<IndexType>& rows,
                                              std::size_t activeRows) const {
  const Word eos = trgVocab_->getEosId();
  StepInputs in;
  if(factorGroup == 0)
    for(std::size_t i = 0; i < beams.size(); ++i)
      if(!beams[i].empty())
        in.batchIndices.push_back(rows[i]);
  // Slot-major, one row per live entry; a beam shorter than the widest is padded.
  for(std::size_t k = 0; k < maxBeamSize; ++k) {
    for(std::size_t i = 0; i < beams.size(); ++i) {
      if(k < beams[i].size()) {
        // Positions of real hypotheses among all rows. Beams of 1 and 2 hypotheses give rows 0 and
        // 1 for slot 0, padding at 2 and a live row at 3, so liveRows is 0, 1, 3.
        in.liveRows.push_back(static_cast<IndexType>(in.hypIndices.size()));
        const auto& hyp = beams[i][k];
        const bool canExpand = !factoredVocab || factoredVocab->wordUsesGroup(hyp->getWord(), factorGroup);
        in.anyCanExpand |= canExpand;
        // States are stored slot by slot: row 2 of 3 with previous slot 1 is at 2 + 3 * 1 = 5.
        in.hypIndices.push_back(static_cast<IndexType>(rows[i] + activeRows * hyp->getPrevStateIndex()));
        in.prevWords.push_back(hyp->getWord());
        // A hypothesis whose word lacks this factor keeps its row so the layout stays rectangular,
        // but its invalid score keeps it from being expanded; toHyps carries it over instead.
        in.prevPathScores.push_back(canExpand ? hyp->getPathScore() : INVALID_PATH_SCORE);
      } else if(!beams[i].empty()) {
        // Padding needs an index that exists, so it borrows state 0; the invalid path score keeps
        // its candidates out of the beams.
        in.hypIndices.push_back(0);
        in.prevWords.push_back(eos);
        in.prevPathScores.push_back(INVALID_PATH_SCORE);
      }
    }
  }
  return in;
}

// Only group 0 advances the decoders and replaces the states; later groups read further factor
// scores from those same states, so group 0 has to run first in each step.
Expr BeamSearch::scoreStep(const std::shared_ptr<ExpressionGraph>& graph,
                           std::vector<std::shared_ptr<ScorerState>>& states,
                           const StepInputs& in,
                           Expr prevPathScores,
                           std::size_t maxBeamSize,
                           std::size_t factorGroup,
                           std::size_t factorGroupCount,
                           bool searchNormalises,
                           bool liveRowsOnly) const {
  Expr stepScores = prevPathScores;
  for(std::size_t j = 0; j < scorers_.size(); ++j) {
    Expr logProbs;
    if(factorGroup == 0) {
      states[j] = scorers_[j]->advance(graph, states[j], in.hypIndices, in.prevWords, in.batchIndices,
                                       static_cast<int>(maxBeamSize));
      if(searchNormalises) {
        // The one scorer's raw scores: in one node with the path scores where the layout allows.
        Expr logits = states[j]->getLogProbs().getLogits();
        const Shape& shape = logits->shape();
        // Returning from inside the loop skips no scorer, since searchNormalises is set only when
        // there is exactly one, with weight 1.
        if(liveRowsOnly)
          return logSoftmaxPathScores(prevPathScores, logits, in.liveRows, static_cast<int>(maxBeamSize),
                                      static_cast<int>(in.batchIndices.size()));
        if(shape.size() == 4 && shape[1] == 1)
          return logSoftmaxPathScores(prevPathScores, logits);
        logProbs = logsoftmax(logits);
      } else if(factorGroupCount == 1)
        logProbs = states[j]->getLogProbs().getLogits();
      else
        logProbs = states[j]->getLogProbs().getFactoredLogits(0, scorers_[j]->getShortlist());
    } else {
      logProbs = states[j]->getLogProbs().getFactoredLogits(factorGroup, nullptr, in.hypIndices, maxBeamSize);
    }
    const float weight = scorers_[j]->getWeight();
    stepScores = stepScores + (weight == 1.f ? logProbs : logProbs * weight);
  }
  // Brings the batch dimension in front of the slots, which is the order toHyps relies on when it
  // splits a key.
  return swapAxes(stepScores, 0, 2);
}

void BeamSearch::constrain(Expr stepScores,
                           int unkColumn,
                           const std::vector<std::shared_ptr<ScorerState>>& states,
                           const std::shared_ptr<data::CorpusBatch>& batch) {
  if(unkColumn != -1)
    suppressColumn(stepScores, static_cast<std::size_t>(unkColumn));
  for(const auto& state : states)
    state->blacklist(stepScores, batch);
}

Histories BeamSearch::search(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch) {
  std::shared_ptr<const FactoredVocab> factoredVocab =
      std::dynamic_pointer_cast<const FactoredVocab>(trgVocab_->impl());
  // A single factor group needs no expansion passes, so such a vocabulary is handled like a plain
  // one from here on.
  if(factoredVocab && factoredVocab->groupCount() <= 1)
    factoredVocab.reset();
  const std::size_t factorGroupCount = factoredVocab ? factoredVocab->groupCount() : 1;
  const bool keepLogProbs = factorGroupCount > 1 || nBest_;

  const std::size_t batchSize = batch->size();
  const Word trgEos = trgVocab_->getEosId();

  auto getNBestList = createNBestListFunction();

  for(auto& scorer : scorers_) {
    scorer->setAlignmentsWanted(alignments_);
    scorer->reset(graph);
  }
  // One scorer at full weight whose log-probabilities nothing reads again: their log-softmax,
  // the path scores and the layout per sentence are one pass over each step's scores.
  const bool searchNormalises = scorers_.size() == 1 && scorers_[0]->getWeight() == 1.f && !keepLogProbs
                                && scorers_[0]->leaveLogSoftmaxToSearch(true);
  // Whoever advances the scorer next, inside a search or not, gets log-probabilities again.
  struct Normalised {
    const std::vector<std::shared_ptr<Scorer>>& scorers;
    bool left;
    // Runs on every way out of search, including an exception, so the scorer is not left in the
    // changed mode. When the mode was not taken over, there is nothing to undo.
    ~Normalised() {
      if(left) {
        scorers[0]->scoreOnlyRows(nullptr);
        scorers[0]->leaveLogSoftmaxToSearch(false);
      }
    }
  } normalisedAgain{scorers_, searchNormalises};

  Histories histories(batchSize);
  for(std::size_t i = 0; i < batchSize; ++i) {
    std::size_t lineNo = i < batch->getSentenceIds().size() ? batch->getSentenceIds()[i] : i;
    histories[i] =
        std::make_shared<History>(lineNo, options_->get<float>("normalize"), options_->get<float>("word-penalty"));
  }

  std::vector<std::shared_ptr<ScorerState>> states;
  for(auto& scorer : scorers_)
    states.push_back(scorer->initialState(graph, batch));

  auto start = Hypothesis::New();
  // Every slot holds the same start hypothesis. This gives the beams their full size, which toHyps
  // uses as the cap when the first step fills them.
  Beams beams(batchSize, Beam(beamSize_, start));

  const auto& source = *batch->front();
  const Word srcEos = source.vocab() ? source.vocab()->getEosId() : Word::defaultEosId;
  std::vector<IndexType> batchIndexMap(batchSize);
  std::vector<bool> sourceOnlyEos(batchSize);
  for(std::size_t i = 0; i < batchSize; ++i) {
    batchIndexMap[i] = static_cast<IndexType>(i);
    histories[i]->add(beams[i], trgEos);
    sourceOnlyEos[i] = source.width() > 0 && source.indices()[source.locate(i, 0)] == srcEos;
  }

  const int unkColumn = unknownWordColumn(factoredVocab);

  std::vector<IndexType> previousBatchIndexMap = batchIndexMap;
  std::size_t activeBatchSize = batchSize;
  std::size_t columns = 0;  // of the last step's scores, the same at every step of a batch
  const float maxLengthFactor = options_->get<float>("max-length-factor");

  for(std::size_t t = 0;; ++t) {
    ABORT_IF(beams.size() != batchSize, "Lost a batch entry??");
    std::size_t maxBeamSize = 0;
    for(const auto& beam : beams)
      maxBeamSize = std::max(maxBeamSize, beam.size());
    if(beams.empty() || maxBeamSize == 0)
      break;

    for(std::size_t g = 0; g < factorGroupCount; ++g) {
      StepInputs in;
      Expr prevPathScoresExpr;
      const bool first = t == 0 && g == 0;
      if(first) {
        // One slot with score 0 broadcasts over the batch. Scoring all the identical start
        // hypotheses would offer each first word once per slot and fill the beam with duplicates.
        prevPathScoresExpr = graph->constant({1, 1, 1, 1}, inits::fromValue(0.f));
        in.batchIndices.resize(batchSize);
        std::iota(in.batchIndices.begin(), in.batchIndices.end(), 0u);
      } else {
        in = stepInputs(beams, maxBeamSize, g, factoredVocab.get(), g == 0 ? previousBatchIndexMap : batchIndexMap,
                        activeBatchSize);
        // Updated only after stepInputs has used the old count to find the previous states; the
        // path scores below need the new one.
        if(g == 0)
          activeBatchSize = in.batchIndices.size();
        prevPathScoresExpr = graph->constant({static_cast<int>(maxBeamSize), 1, static_cast<int>(activeBatchSize), 1},
                                             inits::fromVector(in.prevPathScores));
        // No live word uses this factor, so the beams stay as they are and the next group is
        // tried.
        if(!in.anyCanExpand)
          continue;
      }

      // The padding of beams that lost hypotheses gets no output layer: the selection takes none
      // of its candidates while every sentence's live rows offer more than a beam keeps, the
      // suppressed unknown word aside.
      bool liveRowsOnly = false;
      if(searchNormalises && g == 0) {
        // Leaving rows out keeps the other rows' bits only where each row is computed apart.
        const bool padded = !first && in.liveRows.size() < in.hypIndices.size() && columns > maxBeamSize + 1
                            && productRowsApart(*graph, static_cast<std::int64_t>(in.hypIndices.size()));
        liveRowsOnly = scorers_[0]->scoreOnlyRows(padded ? &in.liveRows : nullptr);
      }
      Expr stepScores = scoreStep(graph, states, in, prevPathScoresExpr, maxBeamSize, g, factorGroupCount,
                                  searchNormalises, liveRowsOnly);
      // Scores made in one node are read only by the selection below, which writes the runs it
      // reads: most of a row's runs cannot hold a candidate by their bounds.
      auto* fused = dynamic_cast<LogSoftmaxPathScoresNodeOp*>(stepScores.get());
      if(fused)
        fused->leaveUnwritten();
      // Only the n-best breakdown and the later factor groups read a scorer's scores again.
      if(!keepLogProbs)
        for(auto& state : states)
          state->releaseLogProbs();

      if(first)
        graph->forward();
      else
        graph->forwardNext();

      columns = static_cast<std::size_t>(stepScores->shape()[-1]);
      // Has to come after the forward pass, which produces the values, and before the selection,
      // which reads them. The unknown word's column refers to group 0 scores, so later groups pass
      // -1.
      constrain(stepScores, g == 0 ? unkColumn : -1, states, batch);

      // Scores made in one node come with upper bounds per run of words, which the selection
      // reads instead of runs that cannot hold a candidate; the constraints keep them bounds.
      std::vector<float> outPathScores;
      std::vector<std::uint32_t> outKeys;
      getNBestList(stepScores->val(), maxBeamSize, outPathScores, outKeys, first, fused ? fused->bounds() : nullptr,
                   fused ? fused->unwritten() : nullptr);

      const Shape& shape = stepScores->shape();
      beams = toHyps(outKeys, outPathScores, static_cast<std::size_t>(shape[-2]), static_cast<std::size_t>(shape[-1]),
                     beams, states, batch, factoredVocab, g, sourceOnlyEos, batchIndexMap);
    }

    // Saved before removeFinished renumbers the rows, because the next step still has to find its
    // states under the old numbering.
    previousBatchIndexMap = batchIndexMap;
    Beams remaining = removeFinished(beams, batchIndexMap);

    bool reached = false;
    for(std::size_t i = 0; i < batchSize; ++i) {
      if(beams[i].empty())
        continue;
      // The limit scales with the width of the whole source batch: factor 3 and width 10 stop the
      // search once size() returns 30. This step's beam is still added, marked as the last.
      if(static_cast<float>(histories[i]->size()) >= maxLengthFactor * static_cast<float>(batch->front()->width()))
        reached = true;
      // Adds the beam from before removal, so that hypotheses that have just ended in EOS are
      // recorded too; only the remaining ones are extended.
      histories[i]->add(beams[i], trgEos, remaining[i].empty() || reached);
    }
    if(reached)
      break;
    beams = std::move(remaining);
  }
  return histories;
}

}  // namespace valtren
