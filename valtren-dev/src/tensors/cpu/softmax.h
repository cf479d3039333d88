#pragma once

// Softmax and log-softmax over the last axis, forward and backward, on float32 tensors.
// Softmax and LogSoftmax check the types and take the widest kernel the processor has (AVX-512 or
// AVX2, softmax_kernels.h, any row width); without either, the four-lane kernel when out's last
// dimension is a multiple of 4 and the one-lane kernel otherwise. All compute the same function,
// not the same bits.

#include "tensors/cpu/score_bounds.h"
#include "tensors/cpu/step_score_runs.h"
#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

void SoftmaxX4(Tensor out, Tensor in);
void SoftmaxScalar(Tensor out, Tensor in);
void LogSoftmaxX4(Tensor out, Tensor in);
void LogSoftmaxScalar(Tensor out, Tensor in);

void Softmax(Tensor out, Tensor in);
void LogSoftmax(Tensor out, Tensor in);
// Beam search's step scores: log-softmax over each row of logits {hypotheses, 1, sentences, words}
// plus that row's path score (pathScores holds one value, or one per row as {hypotheses, 1,
// sentences, 1}), written per sentence as {sentences, 1, hypotheses, words}. The bits of LogSoftmax,
// a plus and the swap of axes 0 and 2, at every level, in one pass over the scores. bounds, when
// not null, gets scoreBoundRuns(words) values per row of out, in out's order of rows: the largest
// score of each run of kScoreBoundRun words (score_bounds.h), NaN left out.
// With `unwritten` (and bounds), out is left as it is and unwritten gets what writes any run of
// it on demand, from logits, which must then stay; that needs a wide kernel
// (pathScoresCanStayUnwritten()).
void LogSoftmaxPathScores(
    Tensor out, Tensor logits, Tensor pathScores, float* bounds = nullptr, StepScoreRuns* unwritten = nullptr);
// The same where only some rows were scored: row c of logits (any shape of rows x words) is the
// row at position rows[c] of {hypotheses, sentences}, rows (uint32) ascending; out gives the
// shape. The other rows of out, and their bounds, are -inf: rows no selection may take (a beam's
// padding once some of its hypotheses have finished).
void LogSoftmaxPathScoresOfRows(Tensor out,
                                Tensor logits,
                                Tensor pathScores,
                                Tensor rows,
                                float* bounds = nullptr,
                                StepScoreRuns* unwritten = nullptr);
bool pathScoresCanStayUnwritten();

// grad += backward of softmax; val is the softmax output.
void SoftmaxGrad(Tensor grad, Tensor adj, Tensor val);
// grad += backward of log-softmax; val is the log-softmax output.
void LogSoftmaxGrad(Tensor grad, Tensor adj, Tensor val);

}  // namespace cpu
}  // namespace valtren
