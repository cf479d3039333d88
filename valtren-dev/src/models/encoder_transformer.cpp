#include "models/encoder_transformer.h"

#include "graph/expression_operators.h"

#include <cstdint>
#include <optional>
#include <vector>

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

  // A translation's padding takes no part in the steps that compute each position on its own:
  // the layers run on the real words' rows, with the bits they have in the padded layout where
  // the products compute rows apart, and the attention sees the padding as zeros its mask leaves
  // out.
  std::optional<RealPositions> real;
  if(inference_ && productRowsApart(*graph, static_cast<std::int64_t>(dimBatch) * dimSrcWords, prefix_ + "_l")) {
    std::vector<IndexType> rows;
    for(int b = 0; b < dimBatch; ++b)
      for(int t = 0; t < dimSrcWords; ++t)
        if(subBatch->mask()[subBatch->locate(static_cast<std::size_t>(b), static_cast<std::size_t>(t))] != 0.f)
          rows.push_back(static_cast<IndexType>(b * dimSrcWords + t));
    if(!rows.empty() && rows.size() < static_cast<std::size_t>(dimBatch) * static_cast<std::size_t>(dimSrcWords))
      real = RealPositions{graph->indices(rows), layer->shape()};
  }
  if(real)
    layer = realRows(layer, *real);
  Expr prevLayer = layer;

  float drop = dropProb("transformer-dropout");
  layer = preProcess(prefix_ + "_emb", opt<std::string>("transformer-postprocess-emb"), layer, drop);

  layerMask = toAdditiveMask(reshape(layerMask, {1, dimBatch, 1, dimSrcWords}));

  int depth = opt<int>("enc-depth");
  for(int i = 1; i <= depth; ++i) {
    int heads = opt<int>("transformer-heads");
    std::string n = std::to_string(i);
    layer = LayerMHA(prefix_ + "_l" + n + "_self", layer, layer, layer, layerMask, heads, false, false, nullptr,
                     real ? &*real : nullptr, true);
    layer = LayerFFN(prefix_ + "_l" + n + "_ffn", layer);
    layer = checkpoint(layer);
  }

  layer = postProcess(prefix_ + "_top", opt<std::string>("transformer-postprocess-top", std::string()), layer,
                      prevLayer, drop);
  if(real)
    layer = padRows(layer, *real);
  Expr context = swapTimeBatchAxes(layer);
  return createEncoderState(context, batchMask, batch);
}

}  // namespace valtren
