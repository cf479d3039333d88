#pragma once

// Per-layer decoder state: the recurrent library's (output, cell) record, reselected for the
// hypotheses that survive a beam-search step.

#include "rnn/types.h"
