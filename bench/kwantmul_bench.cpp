// Single-thread throughput of the integer products at every level the processor has, next to
// float GEMM (OpenBLAS) and oneDNN's u8 x s8 -> s32 GEMM, both held to one thread.
// GOPS counts 2 * M * K * N operations per call. The default run covers a representative set
// of shapes; QUILLMERE_BENCH_FULL=1 runs the whole grid, and QUILLMERE_BENCH_SHAPES="M,K,N;..."
// runs the shapes given instead (a model's own, say).

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kwantmul/callbacks.h"
#include "kwantmul/cpu_type.h"
#include "kwantmul/multiply_variants.h"
#include "kwantmul/variants.h"

namespace {

using kwantmul::CPUType;
using kwantmul::ScaleAddBiasAndStore;

// A is M x K, B is K x N and the product is M x N. The fields are 64-bit, so M * K * N does not
// overflow in SetOps.
struct Shape {
  int64_t M, K, N;
};

// One row of function pointers per instruction level, so that Integer can time every kernel with
// the same code. A level without 8-bit kernels leaves prepare8, multiply8 and multiplyShift8 null
// together; the registration below tests multiply8 alone and relies on that.
struct Level {
  const char* name;
  CPUType level;
  void (*prepare8)(const float*, int8_t*, float, uint32_t, uint32_t);
  void (*prepare16)(const float*, int16_t*, float, uint32_t, uint32_t);
  void (*multiply8)(const int8_t*, const int8_t*, uint32_t, uint32_t, uint32_t, ScaleAddBiasAndStore);
  void (*multiplyShift8)(const uint8_t*, const int8_t*, uint32_t, uint32_t, uint32_t, ScaleAddBiasAndStore);
  void (*multiply16)(const int16_t*, const int16_t*, uint32_t, uint32_t, uint32_t, ScaleAddBiasAndStore);
};

namespace k = kwantmul;
// A level may borrow from a lower one: ssse3 uses the sse2 16-bit pair, and avx512vnni multiplies
// what the avx512bw functions prepared. Each prepare function must therefore write the layout that
// the multiply functions in its row read.
const Level kLevels[] = {
    {"sse2", CPUType::SSE2, nullptr, k::sse2::PrepareB16, nullptr, nullptr, k::sse2::Multiply16},
    {"ssse3", CPUType::SSSE3, k::ssse3::PrepareB8, k::sse2::PrepareB16, k::ssse3::Multiply8, k::ssse3::MultiplyShift8,
     k::sse2::Multiply16},
    {"avx2", CPUType::AVX2, k::avx2::PrepareB8, k::avx2::PrepareB16, k::avx2::Multiply8, k::avx2::MultiplyShift8,
     k::avx2::Multiply16},
    {"avx512bw", CPUType::AVX512BW, k::avx512bw::PrepareB8, k::avx512bw::PrepareB16, k::avx512bw::Multiply8,
     k::avx512bw::MultiplyShift8, k::avx512bw::Multiply16},
    {"avx512vnni", CPUType::AVX512VNNI, k::avx512bw::PrepareB8, k::avx512bw::PrepareB16, k::avx512vnni::Multiply8,
     k::avx512vnni::MultiplyShift8, k::avx512vnni::Multiply16},
};

std::vector<float> RandomFloats(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Draws as int because uniform_int_distribution is not defined for 8-bit types. The cast keeps the
// value only while low and high fit T.
template <class T>
std::vector<T> RandomInts(size_t n, int low, int high, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(low, high);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(gen));
  return v;
}

// Gives the work of a single call; the invariant-rate flag multiplies it by the iterations and
// divides by the time. For 8 x 512 x 2048 that is 2 * 8388608 operations, about 0.0168 per call in
// units of 1e9.
void SetOps(benchmark::State& state, const Shape& s) {
  state.counters["GOPS"] =
      benchmark::Counter(2e-9 * static_cast<double>(s.M * s.K * s.N), benchmark::Counter::kIsIterationInvariantRate);
}

enum class Kind { Multiply8, MultiplyShift8, Multiply16 };

void Integer(benchmark::State& state, const Level& level, Kind kind, Shape s) {
  // Must come before any call through level, since running instructions the processor lacks would
  // end the whole process. The comparison needs the enumerators to rise with capability.
  if (static_cast<int>(kwantmul::HardwareCPUType()) < static_cast<int>(level.level)) {
    state.SkipWithError("level not available on this processor");
    return;
  }
  const auto M = static_cast<uint32_t>(s.M), K = static_cast<uint32_t>(s.K), N = static_cast<uint32_t>(s.N);
  // Widening K first makes the product 64-bit; two uint32_t factors would wrap at 2^32.
  const std::vector<float> b = RandomFloats(size_t{K} * N, 2);
  const std::vector<float> bias = RandomFloats(N, 3);
  std::vector<float> out(size_t{M} * N);
  // Receives raw pointers, so bias and out must stay alive and keep their size until the loops
  // end.
  const ScaleAddBiasAndStore callback(0.001f, bias.data(), out.data());
  if (kind == Kind::Multiply16) {
    const auto a = RandomInts<int16_t>(size_t{M} * K, -1000, 1000, 1);
    std::vector<int16_t> prepared(b.size());
    // B is prepared once, outside the timed loop, so only the multiplication is measured.
    level.prepare16(b.data(), prepared.data(), 1000.0f, K, N);
    for (auto _ : state) {
      level.multiply16(a.data(), prepared.data(), M, K, N, callback);
      benchmark::ClobberMemory();
    }
  } else {
    std::vector<int8_t> prepared(b.size());
    // The multiplier is 31.75, which takes 4.0, four standard deviations of these weights, to 127.
    level.prepare8(b.data(), prepared.data(), 127.0f / 4.0f, K, N);
    if (kind == Kind::Multiply8) {
      const auto a = RandomInts<int8_t>(size_t{M} * K, -127, 127, 1);
      for (auto _ : state) {
        level.multiply8(a.data(), prepared.data(), M, K, N, callback);
        benchmark::ClobberMemory();
      }
    } else {
      // The signed range of the Multiply8 case moved up by 127: -127 becomes 0 and 127 becomes
      // 254.
      const auto a = RandomInts<uint8_t>(size_t{M} * K, 0, 254, 1);
      for (auto _ : state) {
        level.multiplyShift8(a.data(), prepared.data(), M, K, N, callback);
        benchmark::ClobberMemory();
      }
    }
  }
  SetOps(state, s);
}

void Sgemm(benchmark::State& state, Shape s) {
  openblas_set_num_threads(1);
  const std::vector<float> a = RandomFloats(s.M * s.K, 1), b = RandomFloats(s.K * s.N, 2);
  std::vector<float> c(s.M * s.N);
  for (auto _ : state) {
    // BLAS takes M, N, K in that order. With row-major storage the leading dimensions are the row
    // lengths K, N and N, and beta 0 overwrites c on each call.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.M, s.N, s.K, 1.0f, a.data(), s.K, b.data(), s.N, 0.0f,
                c.data(), s.N);
    benchmark::ClobberMemory();
  }
  SetOps(state, s);
}

// B is handed over as a plain matrix on each call, so any repacking counts as time here, while
// Integer prepares B beforehand. The result stays int32, without the float conversion of the
// integer kernels.
void OneDnnU8S8S32(benchmark::State& state, Shape s) {
  omp_set_num_threads(1);
  const auto a = RandomInts<uint8_t>(s.M * s.K, 0, 254, 1);
  const auto b = RandomInts<int8_t>(s.K * s.N, -127, 127, 2);
  std::vector<int32_t> c(s.M * s.N);
  // 'F' asks for one fixed offset for the whole of C, so a pointer to a single zero is enough.
  const int32_t offset = 0;
  for (auto _ : state) {
    if (dnnl_gemm_u8s8s32('N', 'N', 'F', s.M, s.N, s.K, 1.0f, a.data(), s.K, 0, b.data(), s.N, 0, 0.0f, c.data(), s.N,
                          &offset) != dnnl_success) {
      state.SkipWithError("dnnl_gemm_u8s8s32 failed");
      // After SkipWithError the loop has to be left by hand.
      break;
    }
    benchmark::ClobberMemory();
  }
  SetOps(state, s);
}

// A given list wins over the full grid, even when it is empty or has no valid item, and then
// nothing is registered. With "8,512,256;3,100,8" the first shape is kept and the second reported,
// as 100 is not a multiple of 64.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  if (const char* given = std::getenv("QUILLMERE_BENCH_SHAPES")) {
    std::istringstream list(given);
    for (std::string item; std::getline(list, item, ';');) {
      Shape s{};
      char comma1 = 0, comma2 = 0;
      std::istringstream fields(item);
      if (fields >> s.M >> comma1 >> s.K >> comma2 >> s.N && comma1 == ',' && comma2 == ',' && s.M > 0 && s.K > 0 &&
          s.N > 0 && s.K % 64 == 0 && s.N % 8 == 0)
        shapes.push_back(s);
      else
        std::fprintf(stderr, "QUILLMERE_BENCH_SHAPES: \"%s\" is not M,K,N (K a multiple of 64, N of 8); left out\n",
                     item.c_str());
    }
    return shapes;
  }
  if (const char* full = std::getenv("QUILLMERE_BENCH_FULL"); full && std::string(full) == "1") {
    // The full grid has 36 + 4 + 12 = 52 shapes, against 9 in the default set.
    for (int64_t M : {1, 4, 8, 16, 32, 64})  // decoder steps
      for (int64_t K : {256, 512})
        for (int64_t N : {512, 1024, 2048}) shapes.push_back({M, K, N});
    for (int64_t M : {256, 1024})  // encoder
      for (int64_t N : {512, 2048}) shapes.push_back({M, 512, N});
    for (int64_t M : {1, 8, 32, 64})  // output layer, shortlisted to full vocabulary
      for (int64_t N : {256, 8000, 32000}) shapes.push_back({M, 512, N});
  } else {
    for (int64_t M : {1, 8, 32, 64}) shapes.push_back({M, 512, 2048});
    shapes.push_back({32, 256, 512});
    shapes.push_back({256, 512, 2048});
    shapes.push_back({1024, 512, 2048});
    shapes.push_back({8, 512, 256});
    shapes.push_back({8, 512, 32000});
  }
  return shapes;
}

std::string Name(const std::string& what, const Shape& s) {
  return what + "/M:" + std::to_string(s.M) + "/K:" + std::to_string(s.K) + "/N:" + std::to_string(s.N);
}

// Runs during static initialisation, so the cases exist before main starts the benchmarks. Each
// shape gives 15 cases: two library products, three kinds at four levels, and Multiply16 alone at
// sse2. Levels the processor lacks are registered too and report themselves as skipped.
const int kRegistered = [] {
  for (const Shape& s : Shapes()) {
    benchmark::RegisterBenchmark(Name("sgemm_openblas", s).c_str(), Sgemm, s)->MinTime(0.2);
    benchmark::RegisterBenchmark(Name("u8s8s32_onednn", s).c_str(), OneDnnU8S8S32, s)->MinTime(0.2);
    for (const Level& level : kLevels) {
      for (const auto& [kind, name] : {std::pair{Kind::Multiply8, "Multiply8"}, {Kind::MultiplyShift8, "MultiplyShift8"},
                                        {Kind::Multiply16, "Multiply16"}}) {
        if (kind != Kind::Multiply16 && !level.multiply8) continue;
        benchmark::RegisterBenchmark(Name(std::string(name) + "/" + level.name, s).c_str(), Integer, level, kind, s)
            ->MinTime(0.2);
      }
    }
  }
  return 0;
}();

}  // namespace
