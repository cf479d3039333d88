/*
 * Reduces encoder states to one vector per sentence along the position axis, -3. Two of the
 * poolers return that vector as it is, while the similarity pooler makes one vector per encoder
 * state and then takes one of three routes: a clamped cosine, ranking with negatives taken from
 * the batch, or ranking with negatives supplied as further encoder states. The order of the
 * encoder states matters there, since the first two are the matching pair.
 */
#include "models/pooler.h"

#include "common/logging.h"
#include "graph/expression_operators.h"

namespace valtren {

namespace {

// Empty positions hold -9999, so a real token above that always wins.
Expr maskedMax(const EncoderState& state) {
  // Without the fill, the zeros of padding would beat a dimension that is negative throughout: for
  // -0.5 and -2 with one padded position the maximum must be -0.5, not 0.
  Expr context = state.getContext();
  Expr mask = state.getMask();
  return max(context * mask + (1.f - mask) * -9999.f, -3);
}

Expr firstPosition(Expr x) { return slice(x, -3, Slice(0, 1, 1)); }

// {1, batch, dim} -> {batch, 1}
Expr length(Expr v) {
  int dim = v->shape()[-1];
  int batch = v->shape()[-2];
  // With the batch in front, each row times its own transpose gives one sum of squares per
  // sentence, so {3, 4} comes out as 5 after the root.
  Expr rows = reshape(v, {batch, 1, dim});
  return reshape(sqrt(bdot(rows, rows, false, true, 1.f), 0.f), {batch, 1});
}

}  // namespace

std::vector<Expr> MaxPooler::apply(std::shared_ptr<ExpressionGraph>,
                                   std::shared_ptr<data::CorpusBatch>,
                                   const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  ABORT_IF(encoderStates.size() != 1, "Pooler expects exactly one encoder state");
  return {maskedMax(*encoderStates[0])};
}

std::vector<Expr> SlicePooler::apply(std::shared_ptr<ExpressionGraph>,
                                     std::shared_ptr<data::CorpusBatch>,
                                     const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  ABORT_IF(encoderStates.size() != 1, "Pooler expects exactly one encoder state");
  return {firstPosition(encoderStates[0]->getContext() * encoderStates[0]->getMask())};
}

std::vector<Expr> SimPooler::apply(std::shared_ptr<ExpressionGraph> graph,
                                   std::shared_ptr<data::CorpusBatch>,
                                   const std::vector<std::shared_ptr<EncoderState>>& encoderStates) {
  ABORT_IF(encoderStates.size() < 2, "SimPooler expects at least two encoder states not {}", encoderStates.size());
  std::vector<Expr> vectors;
  for(const auto& state : encoderStates) {
    auto type = opt<std::string>("original-type");
    if(type == "laser" || type == "laser-sim")
      vectors.push_back(maskedMax(*state));
    else if(type == "transformer")
      vectors.push_back(firstPosition(state->getContext()));
    else
      ABORT("Don't know what type of pooler to use for model type {}", type);
  }

  if(!options_->hasAndNotEmpty("train-embedder-rank")) {
    ABORT_IF(vectors.size() != 2, "We are expecting two inputs for similarity computation");
    Expr dot = scalar_product(vectors[0], vectors[1], -1);  // {1, batch, 1}
    // For {3, 4} and {4, 3} the quotient is 24 / (5 * 5) = 0.96; opposite vectors give -1, which
    // the final maximum raises to 0.
    Expr lengths = length(vectors[0]) * length(vectors[1]);
    // A zero vector has no direction: its similarity is 0, not the 0/0 of the plain quotient.
    Expr cosine = dot / maximum(1e-30f, lengths);
    return {maximum(0.f, cosine)};
  }

  if(vectors.size() == 2) {
    static bool logged = false;
    if(!logged) {
      LOG(info, "Sampling negative examples from batch");
      logged = true;
    }
    int dim = vectors[0]->shape()[-1];
    int batch = vectors[0]->shape()[-2];
    Expr source = reshape(vectors[0], {batch, dim});
    Expr target = reshape(vectors[1], {batch, dim});
    // Entry (i, j) is source i against target j, so the diagonal holds the matching pairs. The
    // negatives keep the {batch, batch} shape with 0 on that diagonal, and the transpose makes row
    // i target i against the other sources.
    Expr similarities = dot(source, target, false, true, 1.f);
    Expr identity = graph->constant({batch, batch}, inits::eye(1.f));
    Expr positive = sum(similarities * identity, -1);
    Expr negative1 = similarities * (1.f - identity);
    Expr negative2 = transpose(negative1);
    return {positive, negative1, negative2};
  }

  static bool loggedProvided = false;
  if(!loggedProvided) {
    LOG(info, "Using provided {} negative examples", vectors.size() - 2);
    loggedProvided = true;
  }
  Expr positive = scalar_product(vectors[0], vectors[1], -1);
  std::vector<Expr> fromSource, fromTarget;
  // States from index 2 on are negatives: five states give three columns per sentence in both
  // negative results.
  for(std::size_t k = 2; k < vectors.size(); ++k) {
    fromSource.push_back(scalar_product(vectors[0], vectors[k], -1));
    fromTarget.push_back(scalar_product(vectors[1], vectors[k], -1));
  }
  return {positive, concatenate(fromSource, -1), concatenate(fromTarget, -1)};
}

}  // namespace valtren
