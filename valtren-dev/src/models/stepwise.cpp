/*
 * Aborts when a whole batch is built through this wrapper, which works step by step.
 */
#include "models/stepwise.h"

#include "common/logging.h"

namespace valtren {
namespace models {

Logits Stepwise::build(std::shared_ptr<ExpressionGraph>, std::shared_ptr<data::CorpusBatch>, bool) {
  ABORT("Wrong wrapper. Use models::Trainer or models::Scorer");
}

}  // namespace models
}  // namespace valtren
