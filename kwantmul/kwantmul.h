#pragma once
// Integer matrix multiplication: quantise A, prepare B once, multiply.

#include "kwantmul/bias.h"
#include "kwantmul/callbacks.h"
#include "kwantmul/cpu_type.h"
#include "kwantmul/multiply.h"
#include "kwantmul/prepare.h"
#include "kwantmul/quantize.h"
#include "kwantmul/select_columns.h"
