#include "models/encoder_transformer.h"

#include "graph/expression_operators.h"

namespace valtren {

std::shared_ptr<EncoderState> EncoderTransformer::build(std::shared_ptr<ExpressionGraph> graph,
                                                        std::shared_ptr<data::CorpusBatch> batch) {
  graph_ = graph;
  ABORT_IF(batchIndex_ >= batch->streamCount(), "The encoder reads stream {} of a batch with {} streams", batchIndex_,
           batch->streamCount());
  auto subBatch = (*batch)[batchIndex_];
  int dimBatch = static_cast<int>(batch->size());
  int dimSrcWords = static_cast<int>(subBatch->width());

  auto embedded = getEmbeddingLayer(opt<bool>("ulr", false))->apply(subBatch);
  Expr batchEmbeddings = addExtraEmbeddings(embedded.first, 0, batch);
  batchEmbeddings = atleast_nd(batchEmbeddings, 4);
  Expr batchMask = atleast_nd(embedded.second, 4);

  Expr layer = swapTimeBatchAxes(batchEmbeddings);
  Expr layerMask = swapTimeBatchAxes(batchMask);
  Expr prevLayer = layer;

  float drop = dropProb("transformer-dropout");
  layer = preProcess(prefix_ + "_emb", opt<std::string>("transformer-postprocess-emb"), layer, drop);

  layerMask = toAdditiveMask(reshape(layerMask, {1, dimBatch, 1, dimSrcWords}));

  int depth = opt<int>("enc-depth");
  for(int i = 1; i <= depth; ++i) {
    int heads = opt<int>("transformer-heads");
    std::string n = std::to_string(i);
    layer = LayerMHA(prefix_ + "_l" + n + "_self", layer, layer, layer, layerMask, heads);
    layer = LayerFFN(prefix_ + "_l" + n + "_ffn", layer);
    layer = checkpoint(layer);
  }

  layer = postProcess(prefix_ + "_top", opt<std::string>("transformer-postprocess-top", std::string()), layer,
                      prevLayer, drop);
  Expr context = swapTimeBatchAxes(layer);
  return createEncoderState(context, batchMask, batch);
}

}  // namespace valtren
