#pragma once

// Compile-time functor expressions. An expression is a small tree whose type fixes its shape,
// operators and placeholders; its only data are captured float constants, so one kernel instance
// serves every value of a node's parameter and evaluation inlines into the innermost loop.
//
// Leaves: Placeholder<N> (_1 .. _4: the N-th tensor of the kernel's list, or the N-th value) and
// Constant (a float; in four lanes its broadcast). Nodes: UnaryNode<Op, A>, BinaryNode<Op, L, R>
// and the root AssignNode<N, E> of element kernels, which writes E into tensor N and yields it.
//
// Three evaluations, each on float or float32x4:
//   e.at(tensors, i)    placeholder N reads element i of tensor N;
//   e.at(tensors, idx)  placeholder N reads element idx[N-1] of tensor N;
//   e(a1, ..., ak)      placeholder N yields aN (aggregators: accumulator first).
// Operands are evaluated left before right, each operator rounded on its own.

#include "functional/tensor.h"

#include <type_traits>

namespace valtren {
namespace functional {

struct ExpressionTag {};

template <class E> constexpr bool isExpression = std::is_base_of<ExpressionTag, std::decay_t<E>>::value;

namespace context {

template <typename T, std::size_t K> struct AtIndex {
  using value_type = T;
  const TensorList<T, K>& tensors;
  const IndexArray<K>& idx;
  template <int N> T get() const {
    static_assert(N >= 1 && N <= static_cast<int>(K), "placeholder beyond the tensor list");
    return tensors[N - 1].load(idx[N - 1]);
  }
  template <int N> void set(const T& v) const { tensors[N - 1].store(idx[N - 1], v); }
};

template <typename T, std::size_t K> struct AtFlat {
  using value_type = T;
  const TensorList<T, K>& tensors;
  int i;
  template <int N> T get() const {
    static_assert(N >= 1 && N <= static_cast<int>(K), "placeholder beyond the tensor list");
    return tensors[N - 1].load(i);
  }
  template <int N> void set(const T& v) const { tensors[N - 1].store(i, v); }
};

template <typename T, std::size_t K> struct OnValues {
  using value_type = T;
  T* values;
  template <int N> T get() const {
    static_assert(N >= 1 && N <= static_cast<int>(K), "placeholder beyond the values");
    return values[N - 1];
  }
  template <int N> void set(const T& v) const { values[N - 1] = v; }
};

}  // namespace context

template <class Derived> struct Expression : ExpressionTag {
  template <typename T, std::size_t K> T at(const TensorList<T, K>& tensors, const IndexArray<K>& idx) const {
    return self().eval(context::AtIndex<T, K>{tensors, idx});
  }
  template <typename T, std::size_t K> T at(const TensorList<T, K>& tensors, int i) const {
    return self().eval(context::AtFlat<T, K>{tensors, i});
  }
  template <typename T, typename... Rest> T operator()(const T& first, const Rest&... rest) const {
    T values[] = {first, T(rest)...};
    return self().eval(context::OnValues<T, 1 + sizeof...(Rest)>{values});
  }

private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

struct Constant : Expression<Constant> {
  float value;
  constexpr explicit Constant(float v) : value(v) {}
  template <class Ctx> typename Ctx::value_type eval(const Ctx&) const { return typename Ctx::value_type(value); }
};

template <class Op, class A> struct UnaryNode : Expression<UnaryNode<Op, A>> {
  A a;
  constexpr explicit UnaryNode(const A& operand) : a(operand) {}
  template <class Ctx> typename Ctx::value_type eval(const Ctx& c) const { return Op::apply(a.eval(c)); }
};

template <class Op, class L, class R> struct BinaryNode : Expression<BinaryNode<Op, L, R>> {
  L l;
  R r;
  constexpr BinaryNode(const L& left, const R& right) : l(left), r(right) {}
  template <class Ctx> typename Ctx::value_type eval(const Ctx& c) const {
    typename Ctx::value_type x = l.eval(c);
    typename Ctx::value_type y = r.eval(c);
    return Op::apply(x, y);
  }
};

template <int N, class E> struct AssignNode : Expression<AssignNode<N, E>> {
  E e;
  constexpr explicit AssignNode(const E& value) : e(value) {}
  template <class Ctx> typename Ctx::value_type eval(const Ctx& c) const {
    typename Ctx::value_type v = e.eval(c);
    c.template set<N>(v);
    return v;
  }
};

// A float (or any arithmetic value) operand becomes a captured Constant.
template <class E, std::enable_if_t<isExpression<E>, int> = 0> constexpr const E& toExpression(const E& e) { return e; }
template <class V, std::enable_if_t<std::is_arithmetic<V>::value, int> = 0> constexpr Constant toExpression(V v) {
  return Constant(static_cast<float>(v));
}
template <class A> using ExpressionOf = std::decay_t<decltype(toExpression(std::declval<A>()))>;

namespace ops {
struct Plus;
}

template <int N> struct Placeholder : Expression<Placeholder<N>> {
  static_assert(N >= 1 && N <= 4, "placeholders _1 to _4");
  template <class Ctx> typename Ctx::value_type eval(const Ctx& c) const { return c.template get<N>(); }

  template <class E> constexpr AssignNode<N, ExpressionOf<E>> operator=(const E& e) const {
    return AssignNode<N, ExpressionOf<E>>(toExpression(e));
  }
  // _N += E is _N = E + _N.
  template <class E>
  constexpr AssignNode<N, BinaryNode<ops::Plus, ExpressionOf<E>, Placeholder<N>>> operator+=(const E& e) const {
    return AssignNode<N, BinaryNode<ops::Plus, ExpressionOf<E>, Placeholder<N>>>({toExpression(e), Placeholder<N>()});
  }
};

inline constexpr Placeholder<1> _1{};
inline constexpr Placeholder<2> _2{};
inline constexpr Placeholder<3> _3{};
inline constexpr Placeholder<4> _4{};

}  // namespace functional
}  // namespace valtren
