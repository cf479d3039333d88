#pragma once

// Everything a kernel caller needs to write and evaluate functor expressions.

#include "functional/expression.h"
#include "functional/float32x4.h"
#include "functional/lane_functions.h"
#include "functional/math.h"
#include "functional/operators.h"
#include "functional/shape.h"
#include "functional/tensor.h"
