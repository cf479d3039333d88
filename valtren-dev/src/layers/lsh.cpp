#include "layers/lsh.h"

#include "common/logging.h"

namespace valtren {

// The hash index is not part of this build yet: a model asking for it stops here rather than
// silently scoring every word.
Expr LSH::apply(Expr /*input*/, Expr /*weights*/, Expr /*bias*/) {
  ABORT("Approximate output search (--output-approx-knn {} {}) is not available in this build", k_, nbits_);
}

}  // namespace valtren
