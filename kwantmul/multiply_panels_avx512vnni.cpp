// Row panels for the AVX512VNNI 8-bit products. Rows of A are copied, in runs that fit a
// 64 KB buffer, into an order where one register holds four consecutive columns of 16 rows
// (a group); a panel of up to three groups meets each dword of the prepared B (four rows of
// one column), broadcast straight from its layout, so one byte dot product advances 16 rows of
// one output column, and a block of 8 columns ends with a transpose of floats instead of lane
// sums.
//
// Shifted A is used as it is; signed A is stored as a + 128, and 128 times each column sum of
// B is taken off the totals. The products wrap rather than saturate: with width at most
// kPanelMaxWidth no sum comes near 2^31, so the totals are exactly those of the lane-wise
// saturating kernels (B holding no -128, as prepared B never does).

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kwantmul/multiply_ops_512.h"
#include "kwantmul/multiply_panels.h"

// As in multiply_loop.h: without this GCC 12 copies and spills the accumulators.
#pragma GCC push_options
#pragma GCC optimize("no-tree-pre")

namespace kwantmul {
namespace avx512vnni {
namespace {

constexpr size_t kMaxGroups = 3;                 // groups of 16 rows per panel
constexpr size_t kPanelBytes = size_t{1} << 16;  // repacked A, on the stack
constexpr size_t kMaxRunRows = 192;              // rows sharing each block of B

// Rows [r0, r0 + 16 * groups) of A in panel order: for each group of four columns q and each
// row group g, 16 dwords, rows 16g ... 16g + 15. Rows past A_rows are zero.
template <bool kSigned, class T>
void RepackRows(const T* A, size_t A_rows, size_t width, size_t r0, size_t groups, uint32_t* panel) {
  const size_t quads = width / 4;
  const size_t stride = groups * 16;
  for (size_t g = 0; g < groups; ++g) {
    for (size_t lane = 0; lane < 16; ++lane) {
      const size_t r = r0 + 16 * g + lane;
      uint32_t* out = panel + 16 * g + lane;
      if (r >= A_rows) {
        for (size_t q = 0; q < quads; ++q) out[q * stride] = 0;
        continue;
      }
      const unsigned char* row = reinterpret_cast<const unsigned char*>(A + r * width);
      for (size_t q = 0; q < quads; ++q) {
        uint32_t v;
        std::memcpy(&v, row + 4 * q, 4);
        out[q * stride] = kSigned ? v ^ 0x80808080u : v;
      }
    }
  }
}

KWANTMUL_INLINE __m512i BroadcastDword(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// Sums of all columns of one block, as 8 totals.
KWANTMUL_INLINE __m256i BlockColumnSums(const int8_t* block, size_t steps) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i sums[8];
  for (auto& s : sums) s = _mm512_setzero_si512();
  for (size_t g = 0; g < steps; ++g, block += 512) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) sums[k] = _mm512_dpbusd_epi32(sums[k], ones, _mm512_loadu_si512(block + 64 * k));
  }
  return Reduce512(sums);
}

// Output rows of the previous pair of blocks, kept in a buffer and stored a row at a time
// while the next pair computes. With a power-of-two row length every row of a run falls in
// the same cache set; stored all at once, their line fetches queue up behind each other and
// stall the products, spread out they overlap with them.
struct Drain {
  const float* rows = nullptr;  // 16 floats per row
  float* output = nullptr;      // where the first row goes
  size_t stride = 0;            // output row length
  size_t count = 0;
  bool full = true;    // 16 columns, else 8
  size_t pace = 1;     // register steps per row stored
  size_t done = 0;
  size_t tick = 0;

  KWANTMUL_INLINE void Store() {
    float* dst = output + done * stride;
    if (full) {
      _mm512_storeu_ps(dst, _mm512_load_ps(rows + 16 * done));
    } else {
      _mm256_storeu_ps(dst, _mm256_load_ps(rows + 16 * done));
    }
    ++done;
  }
  KWANTMUL_INLINE void Step() {
    if (done == count || ++tick < pace) return;
    tick = 0;
    Store();
  }
  void All() {
    while (done < count) Store();
  }
};

// acc[g][c]: rows 16g ... 16g + 15 of column c of the block.
template <int G>
KWANTMUL_INLINE void PanelTile(const uint32_t* panel, const int8_t* block, size_t steps, const int8_t* prefetch,
                               Drain& drain, __m512i (&acc)[G][8]) {
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) acc[g][c] = _mm512_setzero_si512();
  }
  const uint32_t* a = panel;
  for (size_t step = 0; step < steps; ++step) {
    const int8_t* b = block + 512 * step;
    if (prefetch) {
#pragma GCC unroll 8
      for (int line = 0; line < 8; ++line) __builtin_prefetch(prefetch + 512 * step + 64 * line);
    }
#pragma GCC unroll 4
    for (int quad = 0; quad < 16; ++quad, a += 16 * G) {
      __m512i av[G];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) av[g] = _mm512_load_si512(a + 16 * g);
      drain.Step();
#pragma GCC unroll 8
      for (int c = 0; c < 8; ++c) {
        const __m512i bv = BroadcastDword(b + 64 * c + 4 * quad);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) acc[g][c] = _mm512_dpbusd_epi32(acc[g][c], av[g], bv);
      }
    }
  }
}

template <class Callback>
struct PanelWriter;

// Rows of 8 floats from 8 registers of 16 rows each: out[l] holds row l, columns 0 ... 7.
KWANTMUL_INLINE void TransposeColumns(const __m512 (&f)[8], __m256 (&out)[16]) {
  __m512 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(f[2 * i], f[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(f[2 * i], f[2 * i + 1]);
  }
  // Per 128-bit lane L: u[i] holds row 4L + i of columns 0 ... 3, u[4 + i] of columns 4 ... 7.
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm512_shuffle_ps(t[4 * h + 0], t[4 * h + 2], 0x44);
    u[4 * h + 1] = _mm512_shuffle_ps(t[4 * h + 0], t[4 * h + 2], 0xEE);
    u[4 * h + 2] = _mm512_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
    u[4 * h + 3] = _mm512_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
  }
  const __m512i lanes01 = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const __m512i lanes23 = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
  for (int i = 0; i < 4; ++i) {
    const __m512 low = _mm512_permutex2var_ps(u[i], lanes01, u[4 + i]);   // rows i, 4 + i
    const __m512 high = _mm512_permutex2var_ps(u[i], lanes23, u[4 + i]);  // rows 8 + i, 12 + i
    out[i] = _mm512_castps512_ps256(low);
    out[4 + i] = _mm512_extractf32x8_ps(low, 1);
    out[8 + i] = _mm512_castps512_ps256(high);
    out[12 + i] = _mm512_extractf32x8_ps(high, 1);
  }
}

template <>
struct PanelWriter<ScaleAndStore> {
  __m512 multiplier;
  float* output;
  size_t columns;

  PanelWriter(ScaleAndStore callback, uint32_t B_cols)
      : multiplier(_mm512_set1_ps(callback.multiplier)), output(callback.output), columns(callback.rowLength(B_cols)) {}

  KWANTMUL_INLINE __m512 Scale(__m512i totals, uint32_t) const {
    return _mm512_mul_ps(_mm512_cvtepi32_ps(totals), multiplier);
  }
};

template <>
struct PanelWriter<ScaleAddBiasAndStore> {
  __m512 multiplier;
  const float* bias;
  float* output;
  size_t columns;

  PanelWriter(ScaleAddBiasAndStore callback, uint32_t B_cols)
      : multiplier(_mm512_set1_ps(callback.multiplier)),
        bias(callback.bias),
        output(callback.output),
        columns(callback.rowLength(B_cols)) {}

  KWANTMUL_INLINE __m512 Scale(__m512i totals, uint32_t column) const {
    return _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(totals), multiplier), _mm512_set1_ps(bias[column]));
  }
};

// Scaled floats of one row group's accumulators into rows 16g ... 16g + 15 of the buffer,
// columns half * 8 ... half * 8 + 7.
template <class Writer>
KWANTMUL_INLINE void HoldGroup(const Writer& write, const __m512i (&acc)[8], const int32_t* correction, uint32_t c0,
                               size_t g, int half, float* held) {
  __m512 f[8];
#pragma GCC unroll 8
  for (int c = 0; c < 8; ++c) {
    const __m512i totals = correction ? _mm512_add_epi32(acc[c], _mm512_set1_epi32(correction[c])) : acc[c];
    f[c] = write.Scale(totals, c0 + c);
  }
  __m256 out[16];
  TransposeColumns(f, out);
#pragma GCC unroll 16
  for (int l = 0; l < 16; ++l) _mm256_store_ps(held + (16 * g + l) * 16 + 8 * half, out[l]);
}

template <int G, class Writer>
KWANTMUL_INLINE void PanelBlock(const uint32_t* panel, const int8_t* block, size_t steps, const int8_t* prefetch,
                                const int32_t* correction, const Writer& write, uint32_t c0, int half, Drain& drain,
                                float* held) {
  __m512i acc[G][8];
  PanelTile<G>(panel, block, steps, prefetch, drain, acc);
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) HoldGroup(write, acc[g], correction, c0, g, half, held);
}

// Rows are taken in runs that fit the repacking buffer, each run split into panels of at most
// kMaxGroups groups; every block of B is used by all panels of a run while it is in the
// first-level cache.
template <bool kSigned, class T, class Callback>
void Panels(const T* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols, Callback callback) {
  if (B_cols == 0) return;
  alignas(64) uint32_t scratch[kPanelBytes / 4];
  alignas(64) float held[2][kMaxRunRows * 16];  // one pair of blocks fills, the other drains
  const size_t steps = width / 64;
  const size_t quads = width / 4;
  // Runs of even size, in whole groups, that fit the buffer.
  const size_t maxRunRows = std::min(kMaxRunRows, kPanelBytes / (size_t{16} * width) * 16);
  const size_t runs = (A_rows + maxRunRows - 1) / maxRunRows;
  const size_t runRows = ((A_rows + runs - 1) / runs + 15) / 16 * 16;
  const PanelWriter<Callback> write(callback, B_cols);
  for (size_t r0 = 0; r0 < A_rows; r0 += runRows) {
    const size_t rows = std::min<size_t>(runRows, A_rows - r0);
    // Panels of even size: a panel of one group reads B as often as one of three.
    const size_t groups = (rows + 15) / 16;
    const size_t count = (groups + kMaxGroups - 1) / kMaxGroups;
    struct Panel {
      const uint32_t* data;
      size_t groups;
      size_t firstRow;
    } panels[kMaxRunRows / 16];
    for (size_t p = 0, g0 = 0, offset = 0; p < count; ++p) {
      const size_t n = groups / count + (p < groups % count ? 1 : 0);
      RepackRows<kSigned>(A, A_rows, width, r0 + 16 * g0, n, scratch + offset);
      panels[p] = {scratch + offset, n, 16 * g0};
      offset += 16 * n * quads;
      g0 += n;
    }
    // Spread one pair's rows over the register steps of the next pair.
    const size_t pace = std::max<size_t>(1, 2 * steps * 16 * count / rows);
    Drain drain;
    for (uint32_t c0 = 0; c0 < B_cols; c0 += 8) {
      const int8_t* block = B + size_t{c0} * width;
      const int8_t* next = c0 + 8 < B_cols ? block + 8 * size_t{width} : nullptr;
      const int half = (c0 / 8) % 2;
      alignas(32) int32_t correction[8];
      if (kSigned) {
        const __m256i sums = BlockColumnSums(block, steps);
        _mm256_store_si256(reinterpret_cast<__m256i*>(correction), _mm256_slli_epi32(sums, 7));
        for (auto& c : correction) c = static_cast<int32_t>(0u - static_cast<uint32_t>(c));
      }
      const int32_t* corr = kSigned ? correction : nullptr;
      float* fill = held[(c0 / 16) % 2];
      for (size_t p = 0; p < count; ++p) {
        const Panel& pn = panels[p];
        const int8_t* prefetch = p == 0 ? next : nullptr;
        float* to = fill + 16 * pn.firstRow;
        switch (pn.groups) {
          case 3: PanelBlock<3>(pn.data, block, steps, prefetch, corr, write, c0, half, drain, to); break;
          case 2: PanelBlock<2>(pn.data, block, steps, prefetch, corr, write, c0, half, drain, to); break;
          default: PanelBlock<1>(pn.data, block, steps, prefetch, corr, write, c0, half, drain, to); break;
        }
      }
      if (half == 1 || !next) {
        drain.All();
        const uint32_t first = c0 - 8 * half;
        drain = Drain{fill, write.output + r0 * write.columns + first, write.columns, rows, half == 1, pace};
      }
    }
    drain.All();
  }
}

}  // namespace

void MultiplyPanels(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAndStore callback) {
  Panels<true>(A, B, A_rows, width, B_cols, callback);
}

void MultiplyPanels(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAddBiasAndStore callback) {
  Panels<true>(A, B, A_rows, width, B_cols, callback);
}

void MultiplyShiftPanels(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                         ScaleAddBiasAndStore callback) {
  Panels<false>(A, B, A_rows, width, B_cols, callback);
}

}  // namespace avx512vnni
}  // namespace kwantmul

#pragma GCC pop_options
