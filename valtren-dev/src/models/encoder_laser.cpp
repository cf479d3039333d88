/*
 * Embeds one stream of the batch and runs it through a stack of bidirectional recurrent layers,
 * whose last joined output becomes the encoder context. build stores the graph, fetches the
 * embeddings and mask, and leaves the stack to buildBiRNN, which calls runDirection twice per
 * layer. The same mask goes to every layer.
 */
#include "models/encoder_laser.h"

#include "common/logging.h"
#include "rnn/constructors.h"

namespace valtren {

std::shared_ptr<EncoderState> EncoderLaser::build(std::shared_ptr<ExpressionGraph> graph,
                                                  std::shared_ptr<data::CorpusBatch> batch) {
  graph_ = graph;
  ABORT_IF(batchIndex_ >= batch->streamCount(), "The batch has no stream {} for the encoder", batchIndex_);
  auto embedded = getEmbeddingLayer(false)->apply((*batch)[batchIndex_]);
  Expr context = buildBiRNN(graph, embedded.first, embedded.second);
  return createEncoderState(context, embedded.second, batch);
}

Expr EncoderLaser::buildBiRNN(std::shared_ptr<ExpressionGraph> graph, Expr embeddings, Expr mask) {
  // Set here as well as in build because this method is public and runDirection constructs its
  // networks in graph_.
  graph_ = graph;
  int depth = opt<int>("enc-depth");
  // Dropout is off at inference, and the option is then not read at all.
  float dropout = inference_ ? 0.f : opt<float>("dropout-rnn");
  Expr output = embeddings;
  for(int layer = 0; layer < depth; ++layer) {
    Expr forward = runDirection(layer, 0, output, mask, dropout);
    Expr backward = runDirection(layer, 1, output, mask, dropout);
    // Joined on the last axis, so the width is the sum of both directions. With an "enc-depth" of
    // 0 the embeddings are returned unchanged.
    output = concatenate({forward, backward}, -1);
  }
  return output;
}

Expr EncoderLaser::runDirection(int layer, int direction, Expr input, Expr mask, float dropout) {
  auto cell = opt<std::string>("enc-cell");
  // Gives each network its own name: prefix "encoder", cell "gru", layer 1 and direction 1 make
  // "encoder_gru_l1_reverse".
  std::string prefix = prefix_ + "_" + cell + "_l" + std::to_string(layer) + (direction == 1 ? "_reverse" : "");
  // The input width is taken from the input itself, since it is the embedding width for layer 0
  // and the joined width above it.
  auto network = Accumulator<rnn::RNNFactory>("type", cell)("direction", direction)("dimInput", input->shape()[-1])(
                     "dimState", opt<int>("dim-rnn"))("dropout", dropout)(
                     "layer-normalization", opt<bool>("layer-normalization"))("skip", opt<bool>("skip"))
                     .push_back(Accumulator<rnn::CellFactory>("prefix", prefix))
                     .construct(graph_);
  return network->transduce(input, mask);
}

}  // namespace valtren
