/*
 * Turns the factories' options into cells, stacks and whole networks. A network builds its layers
 * in order, each layer builds its cell or stack, and a stack builds its members in turn. On the
 * way down, outer options are merged into the inner factories first, and the input widths are then
 * set explicitly, because they depend on what precedes each part.
 */
#include "rnn/constructors.h"

#include "common/logging.h"
#include "rnn/elementary_cells.h"
#include "rnn/gru.h"
#include "rnn/lstm.h"
#include "rnn/sru.h"

#include <string>

namespace valtren {
namespace rnn {

std::shared_ptr<Cell> CellFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  // The type may come from an enclosing factory, so options must be merged before this call.
  const std::string type = options_->get<std::string>("type");
  std::shared_ptr<Cell> cell;
  if(type == "gru")
    cell = std::make_shared<GRU>(graph, options_);
  else if(type == "gru-pellorin")
    cell = std::make_shared<GRUPellorin>(graph, options_);
  else if(type == "lstm")
    cell = std::make_shared<FastLSTM>(graph, options_);
  else if(type == "mlstm")
    cell = std::make_shared<MLSTM>(graph, options_);
  else if(type == "mgru")
    cell = std::make_shared<MGRU>(graph, options_);
  else if(type == "tanh")
    cell = std::make_shared<Tanh>(graph, options_);
  else if(type == "relu")
    cell = std::make_shared<ReLU>(graph, options_);
  else if(type == "sru")
    cell = std::make_shared<SRU>(graph, options_);
  else if(type == "ssru")
    cell = std::make_shared<SSRU>(graph, options_);
  else
    ABORT("Unknown RNN cell type");
  cell->setLazyInputs(inputs_);
  return cell;
}

std::shared_ptr<Cell> StackedCellFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto stacked = std::make_shared<StackedCell>(graph, options_);
  // Counts the input width not yet taken by a cell. With an outer width of 512 and the members
  // cell, attention of width 1024, cell, cell, the three cells get 512, 1024 and 0.
  int dimInput = options_->get<int>("dimInput");
  for(std::size_t i = 0; i < stackableFactories_.size(); ++i) {
    auto& f = stackableFactories_[i];
    if(auto cellFactory = f->as<CellFactory>()) {
      cellFactory->mergeOpts(options_);
      cellFactory->setOpt("dimInput", dimInput);
      dimInput = 0;
      // Lazy inputs given to the stack go to its first member, provided that is a cell.
      if(i == 0)
        for(auto& lazy : inputs_)
          cellFactory->addLazyInput(lazy);
      stacked->push_back(cellFactory->construct(graph));
    } else {
      auto inputFactory = f->as<InputFactory>();
      ABORT_IF(!inputFactory, "A stacked cell holds cells and cell inputs only");
      inputFactory->mergeOpts(options_);
      auto input = inputFactory->construct(graph);
      stacked->push_back(input);
      dimInput += input->outputWidth();
    }
  }
  return stacked;
}

std::shared_ptr<RNN> RNNFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto rnn = std::make_shared<RNN>(graph, options_);
  for(std::size_t i = 0; i < layerFactories_.size(); ++i) {
    auto& lf = layerFactories_[i];
    lf->mergeOpts(options_);
    if(i > 0) {
      // The previous layer's options were merged in the preceding pass, so its dimState is
      // available even when only the network sets it. A dimState of 512 with 256 extra gives 768.
      const int dimPrev = layerFactories_[i - 1]->opt<int>("dimState");
      lf->setOpt("dimInput", dimPrev + lf->opt<int>("dimInputExtra", 0));
    }
    if(options_->has("direction")) {
      const int direction = options_->get<int>("direction");
      // Value 2 gives the layers 0, 1, 0, 1 and value 3 gives 1, 0, 1, 0; other values are left as
      // merged.
      if(direction == 2)
        lf->setOpt("direction", i % 2 == 0 ? 0 : 1);
      else if(direction == 3)
        lf->setOpt("direction", i % 2 == 0 ? 1 : 0);
    }
    rnn->push_back(lf->construct(graph));
  }
  return rnn;
}

}  // namespace rnn
}  // namespace valtren
