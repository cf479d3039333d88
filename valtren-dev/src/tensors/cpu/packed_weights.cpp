#include "tensors/cpu/packed_weights.h"

#include "common/logging.h"
#include "kwantmul/cpu_type.h"
#include "tensors/cpu/packed_prod_kernels.h"
#include "tensors/cpu/spare_threads.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace valtren {
namespace cpu {

namespace {

struct Choice {
  PackedProdKernel kernel;
  int panel;
  // Rows of A up to which the packed kernel is measured not slower than the library's product,
  // which lays B out again at every call (BM_WeightProd); beyond, the library's blocking of A wins
  // or draws level, except for a B of at most anyRowsFloats, where the library's layout of B
  // costs the most beside its product.
  std::int64_t maxRows;
  std::int64_t anyRowsFloats;
};

// The one place that picks the kernel and with it the panel width, at the level the other float
// kernels run at. AVX-512 has been measured up to 4096 rows, at about twice the library's speed
// at every size on a processor the library does not know and so runs at AVX2.
Choice pick() {
  kwantmul::CPUType level = kwantmul::DetectCPU();
  if(level >= kwantmul::CPUType::AVX512BW)
    return {avx512::PackedProd, 32, 4096, std::int64_t(1) << 18};
  if(level >= kwantmul::CPUType::AVX2 && __builtin_cpu_supports("fma"))
    return {avx2fma::PackedProd, 16, 1024, std::int64_t(1) << 18};
  return {x4::PackedProd, 8, 4, 0};
}

const Choice& choice() {
  static const Choice chosen = pick();
  return chosen;
}

// Products of at least this many multiply-adds share their panels with spare threads (below,
// handing out the parts costs about what it saves; 2^21 was slower at the end of a batch, whose
// few rows leave most products small).
constexpr std::int64_t kShareMultiplyAdds = std::int64_t(1) << 19;

constexpr std::size_t kLargePage = std::size_t(2) << 20;

// Pages of their own, given back whole when the copy goes (the copies are as large as the weights,
// and the heap would keep what it once held), starting on a large-page boundary and asking for
// large pages: the product walks the whole copy, and with small pages the address translations,
// not the memory, set its pace.
void* mapLargePages(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;  // the unused tail is given back from a page boundary
  void* memory = mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if(memory == MAP_FAILED)
    return nullptr;
  char* start = static_cast<char*>(memory);
  char* aligned =
      reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kLargePage - 1) & ~(kLargePage - 1));
  if(aligned > start)
    munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t after = static_cast<std::size_t>(start + kLargePage - aligned);
  if(after > 0)
    munmap(aligned + bytes, after);
  madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

// op(B) in panels of `panel` columns, each k rows one after another, the columns past n zero.
void fillPanels(float* out, const float* b, std::int64_t ldb, bool transB, std::int64_t k, std::int64_t n, int panel) {
  const std::int64_t count = (n + panel - 1) / panel;
  for(std::int64_t q = 0; q < count; ++q) {
    float* to = out + q * panel * k;
    const std::int64_t j0 = q * panel;
    const int width = static_cast<int>(std::min<std::int64_t>(panel, n - j0));
    for(std::int64_t p = 0; p < k; ++p) {
      float* row = to + p * panel;
      if(transB)
        for(int l = 0; l < width; ++l)
          row[l] = b[(j0 + l) * ldb + p];
      else
        std::memcpy(row, b + p * ldb + j0, static_cast<std::size_t>(width) * sizeof(float));
      for(int l = width; l < panel; ++l)
        row[l] = 0.f;
    }
  }
}

}  // namespace

// Copies smaller than a large page share large pages: one is filled a copy after another and given
// back when the last copy in it goes.
struct PackedWeights::SharedPage {
  char* base;
  std::size_t used = 0;
  explicit SharedPage(char* memory) : base(memory) {}
  ~SharedPage() { munmap(base, kLargePage); }
};

void PackedWeights::Release::operator()(float* p) const {
  if(!page)
    munmap(p, bytes);
}

float* PackedWeights::allocate(std::size_t bytes, Release& release) {
  if(bytes >= kLargePage) {
    // Whole large pages where that wastes little: the tail would otherwise take small ones.
    const std::size_t whole = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    release.bytes = whole - bytes <= bytes / 8 ? whole : bytes;
    return static_cast<float*>(mapLargePages(release.bytes));
  }
  static std::mutex mutex;
  static std::weak_ptr<SharedPage> filling;
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<SharedPage> page = filling.lock();
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  if(!page || page->used + rounded > kLargePage) {
    void* memory = mapLargePages(kLargePage);
    if(!memory)
      return nullptr;
    page = std::make_shared<SharedPage>(static_cast<char*>(memory));
    filling = page;
  }
  float* out = reinterpret_cast<float*>(page->base + page->used);
  page->used += rounded;
  release.bytes = bytes;
  release.page = std::move(page);
  return out;
}

PackedWeights::PackedWeights(const float* b, std::int64_t ldb, bool transB, std::int64_t k, std::int64_t n, int panel)
    : source_(b), ldb_(ldb), k_(k), n_(n), transB_(transB), panel_(panel) {
  const std::int64_t count = (n + panel - 1) / panel;
  const std::size_t bytes = std::max<std::size_t>(1, static_cast<std::size_t>(count * panel * k) * sizeof(float));
  Release release;
  float* out = allocate(bytes, release);
  ABORT_IF(!out, "Cannot allocate {} bytes for packed weights", bytes);
  panels_ = std::unique_ptr<float, Release>(out, std::move(release));
  fillPanels(out, b, ldb, transB, k, n, panel);
  samples_ = sample(b);
}

std::array<std::uint32_t, PackedWeights::kSamples> PackedWeights::sample(const float* b) const {
  std::array<std::uint32_t, kSamples> bits{};
  const std::int64_t size = k_ * n_;
  if(size == 0)
    return bits;
  for(int s = 0; s < kSamples; ++s) {
    const std::int64_t e = (size - 1) * s / (kSamples - 1);
    const std::int64_t p = e / n_, j = e % n_;
    std::memcpy(&bits[s], transB_ ? b + j * ldb_ + p : b + p * ldb_ + j, sizeof(float));
  }
  return bits;
}

bool PackedWeights::holds(const float* b, std::int64_t ldb, bool transB, std::int64_t k, std::int64_t n) const {
  return b == source_ && ldb == ldb_ && transB == transB_ && k == k_ && n == n_ && sample(b) == samples_;
}

std::shared_ptr<const PackedWeights> packedWeights(
    const float* b, std::int64_t ldb, bool transB, std::int64_t k, std::int64_t n) {
  // Weak entries: a copy lives as long as some graph holds it. One per layout of a source, so that
  // a matrix multiplied both ways keeps both.
  static std::mutex mutex;
  static std::map<std::pair<const float*, bool>, std::weak_ptr<const PackedWeights>> made;
  std::lock_guard<std::mutex> lock(mutex);
  const std::pair<const float*, bool> key(b, transB);
  auto found = made.find(key);
  if(found != made.end())
    if(auto held = found->second.lock())
      if(held->holds(b, ldb, transB, k, n))
        return held;
  for(auto it = made.begin(); it != made.end();)
    it = it->second.expired() ? made.erase(it) : std::next(it);
  auto fresh = std::make_shared<const PackedWeights>(b, ldb, transB, k, n, choice().panel);
  made[key] = fresh;
  return fresh;
}

bool packedProdServes(std::int64_t m) { return m <= choice().maxRows; }

bool packedProdServes(std::int64_t m, std::int64_t k, std::int64_t n) {
  return packedProdServes(m) || k * n <= choice().anyRowsFloats;
}

void packedProd(std::int64_t m,
                float alpha,
                const float* a,
                std::int64_t lda,
                const PackedWeights& b,
                const float* bias,
                float* c,
                std::int64_t ldc,
                bool relu) {
  const Choice& chosen = choice();
  ABORT_IF(b.panel() != chosen.panel, "Weights packed in panels of {} for a kernel of panels of {}", b.panel(),
           chosen.panel);
  const std::int64_t n = b.n(), k = b.k(), width = chosen.panel, panelCount = (n + width - 1) / width;
  SpareThreads* spare = SpareThreads::current();
  if(spare && m * n * k >= kShareMultiplyAdds && panelCount > 1 && spare->anyFree()) {
    // Each part runs the kernel on whole panels, where every output sums as in the whole product.
    auto panels = [&](std::int64_t q0, std::int64_t q1) {
      const std::int64_t first = q0 * width;
      chosen.kernel(m, std::min(n, q1 * width) - first, k, alpha, a, lda, b.panels() + q0 * k * width,
                    bias ? bias + first : nullptr, c + first, ldc, relu);
    };
    spare->shareRanges(panelCount, panels);
    return;
  }
  chosen.kernel(m, n, k, alpha, a, lda, b.panels(), bias, c, ldc, relu);
}

namespace {

// The last B a thread laid out for one call, with the values it was made from: a shortlist's
// columns come back unchanged at every step of a batch, and comparing them costs less than
// transposing them again.
struct LaidOut {
  const float* b = nullptr;
  std::int64_t ldb = 0, k = 0, n = 0;
  bool transB = false;
  std::vector<float> source, buffer;
  float* panels = nullptr;

  bool holds(const float* from, std::int64_t rows, std::int64_t cols) const {
    for(std::int64_t r = 0; r < rows; ++r)
      if(std::memcmp(source.data() + r * cols, from + r * ldb, static_cast<std::size_t>(cols) * sizeof(float)) != 0)
        return false;
    return true;
  }

  void make(const float* from,
            std::int64_t ldbFrom,
            bool trans,
            std::int64_t kFrom,
            std::int64_t nFrom,
            int panel,
            bool keepSource) {
    b = from, ldb = ldbFrom, transB = trans, k = kFrom, n = nFrom;
    const std::int64_t rows = trans ? n : k, cols = trans ? k : n;
    source.clear();
    if(keepSource) {
      source.resize(static_cast<std::size_t>(rows * cols));
      for(std::int64_t r = 0; r < rows; ++r)
        std::memcpy(source.data() + r * cols, from + r * ldb, static_cast<std::size_t>(cols) * sizeof(float));
    }
    const std::size_t floats = static_cast<std::size_t>((n + panel - 1) / panel * panel * k);
    constexpr std::size_t kLineFloats = 64 / sizeof(float);
    if(buffer.size() < floats + kLineFloats)
      buffer.resize(floats + kLineFloats);
    // Panels start on a cache line, as the packed weights' do.
    panels = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(buffer.data()) + 63) & ~std::uintptr_t(63));
    fillPanels(panels, from, ldb, trans, k, n, panel);
  }
};

}  // namespace

void packedProdOnce(std::int64_t m,
                    float alpha,
                    const float* a,
                    std::int64_t lda,
                    const float* b,
                    std::int64_t ldb,
                    bool transB,
                    std::int64_t k,
                    std::int64_t n,
                    const float* bias,
                    float* c,
                    std::int64_t ldc) {
  const Choice& chosen = choice();
  // The thread keeps what it laid out unless that is large enough to matter beside the workspace.
  constexpr std::int64_t kKeptFloats = std::int64_t(1) << 20;
  if(k * n > kKeptFloats) {
    LaidOut once;
    once.make(b, ldb, transB, k, n, chosen.panel, false);
    chosen.kernel(m, n, k, alpha, a, lda, once.panels, bias, c, ldc, false);
    return;
  }
  thread_local LaidOut last;
  const bool same = last.panels && last.b == b && last.ldb == ldb && last.transB == transB && last.k == k && last.n == n
                    && last.holds(b, transB ? n : k, transB ? k : n);
  if(!same)
    last.make(b, ldb, transB, k, n, chosen.panel, true);
  chosen.kernel(m, n, k, alpha, a, lda, last.panels, bias, c, ldc, false);
}

}  // namespace cpu
}  // namespace valtren
