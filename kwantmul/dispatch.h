#pragma once
// How a kernel entry is bound to the processor level.
//
// Every operation is a process-wide constant Dispatched entry (dispatched.h), declared in a
// public header and defined in a .cpp compiled WITHOUT instruction-set flags. Its table is
// constant-initialised, so it is complete before any static initialiser runs and cannot be
// rebound; the level is chosen when it is called:
//
//   // public header (namespace kwantmul)
//   extern const Dispatched<void (*)(const int8_t* input, int8_t* output, uint32_t count)> Frob8;
//
//   // frob.cpp (namespace kwantmul), one six-entry table, most capable level first
//   const Dispatched<void (*)(const int8_t*, int8_t*, uint32_t)> Frob8 = PickForCPU<decltype(Frob8)>(
//       avx512vnni::Frob8, avx512bw::Frob8, avx2::Frob8, ssse3::Frob8,
//       UnsupportedEntry<decltype(Frob8)>::Call,   // SSE2 has no 8-bit variant
//       UnsupportedEntry<decltype(Frob8)>::Call);  // level 0 always raises
//
// A level without a variant of its own reuses the one written for the next lower set
// (e.g. avx512bw::Frob8 in the AVX512VNNI slot). Operations with several callback forms get
// one entry per form.
//
// The variants live in frob_<isa>.cpp files (suffixes _sse2 _ssse3 _avx2 _avx512bw
// _avx512vnni); CMakeLists.txt gives each file its target flags from that suffix and nowhere
// else. Declare them in an internal header so tests can call every level directly.
// Kernel files must keep their helpers at internal linkage (anonymous namespace or
// templates over an anonymous-namespace register type): an inline function shared between
// files of different flags could be merged into the wider instruction set's copy.
// Size checks that format messages go through checks.h, compiled without flags.

#include "kwantmul/cpu_type.h"
#include "kwantmul/dispatched.h"

#include <type_traits>

namespace kwantmul {

// Candidates in the order AVX512VNNI, AVX512BW, AVX2, SSSE3, SSE2, unsupported; D is the
// entry's own (const) Dispatched type.
template <class D>
constexpr std::remove_const_t<D> PickForCPU(typename D::Fn avx512vnni,
                                            typename D::Fn avx512bw,
                                            typename D::Fn avx2,
                                            typename D::Fn ssse3,
                                            typename D::Fn sse2,
                                            typename D::Fn unsupported) {
  return std::remove_const_t<D>(unsupported, sse2, ssse3, avx2, avx512bw, avx512vnni);
}

// The raising entry of a table: same signature as the operation, ignores its arguments.
template <class Fn>
struct UnsupportedEntry;

template <class R, class... Args>
struct UnsupportedEntry<R (*)(Args...)> {
  [[noreturn]] static R Call(Args...) { RaiseUnsupportedCPU(); }
};

template <class Fn>
struct UnsupportedEntry<const Dispatched<Fn>> : UnsupportedEntry<Fn> {};

}  // namespace kwantmul
