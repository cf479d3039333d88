#pragma once

// The operator vocabulary of the functor expressions. Each operator is a scalar function and,
// where the family evaluates it in four lanes, a four-lane function. The four-lane forms of
// negate, relu and max differ from the scalar ones at signed zeros and NaN, and exp, log, sin,
// tanh and sigmoid use the approximations of math.h; everything else gives the scalar bits.
// Operators marked "scalar only" appear in gradients and reductions, which never run in lanes.

#include "functional/expression.h"
#include "functional/lane_functions.h"
#include "functional/math.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace valtren {
namespace functional {
namespace ops {

struct Plus {
  static float apply(float a, float b) { return a + b; }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return _mm_add_ps(a, b); }
};
struct Minus {
  static float apply(float a, float b) { return a - b; }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return _mm_sub_ps(a, b); }
};
struct Times {
  static float apply(float a, float b) { return a * b; }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return _mm_mul_ps(a, b); }
};
struct Divide {
  static float apply(float a, float b) { return a / b; }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return _mm_div_ps(a, b); }
};

// Scalar: the sign bit flipped (+0 gives -0). Four lanes: 0 - a (both zeros give +0).
struct Negate {
  static float apply(float a) {
    std::uint32_t u;
    std::memcpy(&u, &a, 4);
    u ^= 0x80000000u;
    std::memcpy(&a, &u, 4);
    return a;
  }
  static float32x4 apply(const float32x4& a) { return _mm_sub_ps(_mm_setzero_ps(), a); }
};
struct Abs {
  static float apply(float a) { return laneAbs(a); }
  static float32x4 apply(const float32x4& a) { return applyPerLane(laneAbs, a); }
};
// Scalar only: -1, 0 or 1; 0 for both zeros and NaN.
struct Sign {
  static float apply(float a) { return static_cast<float>((a > 0.0f) - (a < 0.0f)); }
};
struct Sqrt {
  static float apply(float a) { return std::sqrt(a); }
  static float32x4 apply(const float32x4& a) { return _mm_sqrt_ps(a); }
};
struct Exp {
  static float apply(float a) { return std::exp(a); }
  static float32x4 apply(const float32x4& a) { return expX4(a); }
};
struct Log {
  static float apply(float a) { return std::log(a); }
  static float32x4 apply(const float32x4& a) { return logX4(a); }
};
struct Sin {
  static float apply(float a) { return std::sin(a); }
  static float32x4 apply(const float32x4& a) { return sinX4(a); }
};
// Scalar only.
struct Cos {
  static float apply(float a) { return std::cos(a); }
};
struct Tanh {
  static float apply(float a) { return std::tanh(a); }
  static float32x4 apply(const float32x4& a) { return tanhX4(a); }
};
struct Sigmoid {
  static float apply(float a) { return sigmoid(a); }
  static float32x4 apply(const float32x4& a) { return sigmoidX4(a); }
};
// Scalar: NaN and -0 give +0. Four lanes: max(0, a), which passes NaN and -0 through.
struct Relu {
  static float apply(float a) { return a > 0.0f ? a : 0.0f; }
  static float32x4 apply(const float32x4& a) { return _mm_max_ps(_mm_setzero_ps(), a); }
};
// Scalar only.
struct ReluGrad {
  static float apply(float a) { return a > 0.0f ? 1.0f : 0.0f; }
};
struct PRelu {
  static float apply(float a, float s) { return lanePReLU(a, s); }
  static float32x4 apply(const float32x4& a, const float32x4& s) { return applyPerLane(lanePReLU, a, s); }
};
// Scalar only.
struct PReluGrad {
  static float apply(float a, float s) { return a > 0.0f ? 1.0f : s; }
};
struct Clip {
  static float apply(float a, float c) { return laneClip(a, c); }
  static float32x4 apply(const float32x4& a, const float32x4& c) { return applyPerLane(laneClip, a, c); }
};
// Scalar only: 0 where |a| >= c, 1 elsewhere and for NaN.
struct ClipGrad {
  static float apply(float a, float c) { return laneAbs(a) >= c ? 0.0f : 1.0f; }
};
// Scalar: b > a ? b : a. Four lanes: a > b ? a : b (NaN or a tie gives b).
struct Max {
  static float apply(float a, float b) { return b > a ? b : a; }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return _mm_max_ps(a, b); }
};
struct Min {
  static float apply(float a, float b) { return a < b ? a : b; }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return _mm_min_ps(a, b); }
};
struct LogAddExp {
  static float apply(float a, float b) { return logAddExp(a, b); }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return applyPerLane(laneLogAddExp, a, b); }
};
struct Greater {
  static float apply(float a, float b) { return laneGt(a, b); }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return applyPerLane(laneGt, a, b); }
};
struct Less {
  static float apply(float a, float b) { return laneLt(a, b); }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return applyPerLane(laneLt, a, b); }
};
struct Equal {
  static float apply(float a, float b) { return laneEq(a, b); }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return applyPerLane(laneEq, a, b); }
};
struct NotEqual {
  static float apply(float a, float b) { return laneNeq(a, b); }
  static float32x4 apply(const float32x4& a, const float32x4& b) { return applyPerLane(laneNeq, a, b); }
};
// Scalar only.
struct GreaterEqual {
  static float apply(float a, float b) { return a >= b ? 1.0f : 0.0f; }
};
struct LessEqual {
  static float apply(float a, float b) { return a <= b ? 1.0f : 0.0f; }
};

}  // namespace ops

template <class A> constexpr bool isOperand = isExpression<A> || std::is_arithmetic<std::decay_t<A>>::value;
template <class A, class B>
constexpr bool isOperandPair = (isExpression<A> || isExpression<B>) && isOperand<A> && isOperand<B>;

#define VALTREN_FUNCTIONAL_UNARY(name, Op)                                          \
  template <class A, std::enable_if_t<isExpression<A>, int> = 0>                    \
  constexpr UnaryNode<ops::Op, ExpressionOf<A>> name(const A& a) {                  \
    return UnaryNode<ops::Op, ExpressionOf<A>>(toExpression(a));                    \
  }

#define VALTREN_FUNCTIONAL_BINARY(name, Op)                                                        \
  template <class A, class B, std::enable_if_t<isOperandPair<A, B>, int> = 0>                      \
  constexpr BinaryNode<ops::Op, ExpressionOf<A>, ExpressionOf<B>> name(const A& a, const B& b) {   \
    return BinaryNode<ops::Op, ExpressionOf<A>, ExpressionOf<B>>(toExpression(a), toExpression(b)); \
  }

VALTREN_FUNCTIONAL_UNARY(negate, Negate)
VALTREN_FUNCTIONAL_UNARY(operator-, Negate)
VALTREN_FUNCTIONAL_UNARY(abs, Abs)
VALTREN_FUNCTIONAL_UNARY(sign, Sign)
VALTREN_FUNCTIONAL_UNARY(sqrt, Sqrt)
VALTREN_FUNCTIONAL_UNARY(exp, Exp)
VALTREN_FUNCTIONAL_UNARY(log, Log)
VALTREN_FUNCTIONAL_UNARY(sin, Sin)
VALTREN_FUNCTIONAL_UNARY(cos, Cos)
VALTREN_FUNCTIONAL_UNARY(tanh, Tanh)
VALTREN_FUNCTIONAL_UNARY(sigmoid, Sigmoid)
VALTREN_FUNCTIONAL_UNARY(relu, Relu)
VALTREN_FUNCTIONAL_UNARY(reluGrad, ReluGrad)

VALTREN_FUNCTIONAL_BINARY(plus, Plus)
VALTREN_FUNCTIONAL_BINARY(operator+, Plus)
VALTREN_FUNCTIONAL_BINARY(minus, Minus)
VALTREN_FUNCTIONAL_BINARY(operator-, Minus)
VALTREN_FUNCTIONAL_BINARY(times, Times)
VALTREN_FUNCTIONAL_BINARY(operator*, Times)
VALTREN_FUNCTIONAL_BINARY(divide, Divide)
VALTREN_FUNCTIONAL_BINARY(operator/, Divide)
VALTREN_FUNCTIONAL_BINARY(prelu, PRelu)
VALTREN_FUNCTIONAL_BINARY(preluGrad, PReluGrad)
VALTREN_FUNCTIONAL_BINARY(clip, Clip)
VALTREN_FUNCTIONAL_BINARY(clipGrad, ClipGrad)
VALTREN_FUNCTIONAL_BINARY(max, Max)
VALTREN_FUNCTIONAL_BINARY(min, Min)
VALTREN_FUNCTIONAL_BINARY(logAddExp, LogAddExp)
VALTREN_FUNCTIONAL_BINARY(greater, Greater)
VALTREN_FUNCTIONAL_BINARY(less, Less)
VALTREN_FUNCTIONAL_BINARY(equal, Equal)
VALTREN_FUNCTIONAL_BINARY(notEqual, NotEqual)
VALTREN_FUNCTIONAL_BINARY(greaterEqual, GreaterEqual)
VALTREN_FUNCTIONAL_BINARY(lessEqual, LessEqual)

#undef VALTREN_FUNCTIONAL_UNARY
#undef VALTREN_FUNCTIONAL_BINARY

}  // namespace functional
}  // namespace valtren
