// Sentence splitting and HTML markup handling on real pages: the HTML documentation Debian
// packages install under /usr/share/doc, bodies that the strict extraction accepts, joined into
// one page of the size asked for. Splitting runs over the page's plain text with PCRE2's JIT on
// and off, on one and eight threads; extraction and restoration run on the markup, restoration
// with an identity translation (every target word aligned to its own source word), at two page
// sizes so that the MB/s figures show whether the cost grows linearly.

#include "html.h"
#include "response.h"

#include "pattern.h"
#include "sentence_reader.h"

#include "common/logging.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <spdlog/spdlog.h>

namespace {

using namespace valtren::kestrune;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The inside of <body ...> ... </body>, or empty.
std::string body(const std::string& page) {
  std::string lower = page;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t open = lower.find("<body");
  std::size_t close = lower.rfind("</body>");
  if(open == std::string::npos || close == std::string::npos)
    return {};
  open = lower.find('>', open);
  if(open == std::string::npos || open >= close)
    return {};
  return page.substr(open + 1, close - open - 1);
}

bool accepted(const std::string& markup) {
  std::string copy = markup;
  try {
    HTML html(copy, true);
    return true;
  } catch(const valtren::ValtrenRuntimeException&) {
    return false;
  }
}

// Accepted bodies in a fixed (path) order, repeated until the page reaches `size` bytes.
const std::string& page(std::size_t size) {
  static std::map<std::size_t, std::string> pages;
  static std::vector<std::string> bodies = [] {
    valtren::setThrowOnAbort();
    // Pages the strict extraction refuses are expected; their abort reports are not wanted.
    valtren::makeStderrLogger("general", "%v", {}, true)->set_level(spdlog::level::off);
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    for(auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
        it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if(ec)
        break;
      if(it->is_regular_file() && it->path().extension() == ".html")
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    std::size_t total = 0;
    for(const auto& p : paths) {
      std::string b = body(readFile(p));
      if(b.size() > 2000 && accepted(b)) {
        total += b.size();
        out.push_back(std::move(b));
      }
      if(total > (8u << 20))
        break;
    }
    return out;
  }();
  auto it = pages.find(size);
  if(it != pages.end())
    return it->second;
  std::string& text = pages[size];
  if(bodies.empty())
    return text;
  for(std::size_t i = 0; text.size() < size; ++i)
    text += bodies[i % bodies.size()];
  return text;
}

std::string plainText(const std::string& markup) {
  std::string text = markup;
  HTML html(text, true);
  return text;
}

const char* instructionLevel() {
  __builtin_cpu_init();
  if(__builtin_cpu_supports("avx512bw"))
    return "AVX512BW";
  if(__builtin_cpu_supports("avx2"))
    return "AVX2";
  if(__builtin_cpu_supports("sse4.2"))
    return "SSE4.2";
  return "SSE2";
}

// Printed in the header of the run (before main runs the benchmarks).
const bool contextAdded = [] {
  benchmark::AddCustomContext("instruction level", instructionLevel());
  benchmark::AddCustomContext("pcre2 jit", skerrow::jitAvailable() ? "available" : "not available");
  return true;
}();

void context() { (void)contextAdded; }

// Arg 0: JIT on (1) or off (0).
void BM_Split(benchmark::State& state) {
  context();
  static const std::string text = plainText(page(1u << 20));
  static const skerrow::Splitter splitter = [] {
    skerrow::Splitter s;
    s.loadPrefixFile(std::string(QUILLMERE_SOURCE_DIR) + "/skerrow/prefixes/en.txt");
    return s;
  }();
  if(state.thread_index() == 0)
    skerrow::setJitEnabled(state.range(0) != 0);
  if(text.empty()) {
    state.SkipWithError("no usable HTML under /usr/share/doc");
    return;
  }
  std::size_t sentences = 0;
  for(auto _ : state) {
    skerrow::SentenceReader reader(text, splitter, skerrow::SplitMode::WrappedText);
    std::string_view s;
    while(reader.next(s))
      ++sentences;
    benchmark::DoNotOptimize(sentences);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["sentences"] = benchmark::Counter(static_cast<double>(sentences) / state.iterations());
  if(state.thread_index() == 0)
    state.SetLabel(std::string(state.range(0) ? "jit" : "interpreter") + ", " + instructionLevel());
}
BENCHMARK(BM_Split)->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Identity translation of the plain text: sentences from the splitter, words at whitespace
// (each word with the whitespace before it, as subword vocabularies attach it), an empty
// end-of-sentence word, and an identity alignment.
Response identityResponse(const std::string& text) {
  static const skerrow::Splitter splitter;
  Response r;
  r.source = SegmentedText(std::string(text));
  const std::string& t = r.source.text();
  skerrow::SentenceReader reader(t, splitter, skerrow::SplitMode::WrappedText);
  std::string_view s;
  std::vector<std::string_view> words;
  while(reader.next(s)) {
    if(s.empty())
      continue;
    words.clear();
    std::size_t i = 0, start = 0;
    while(i < s.size()) {
      while(i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
      words.push_back(s.substr(start, i - start));
      start = i;
      while(i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    }
    words.emplace_back(s.data() + s.size(), 0);
    r.source.markSentence(words.data(), words.data() + words.size(), s.data());
  }
  r.target = r.source;
  for(std::size_t k = 0; k < r.source.numSentences(); ++k) {
    std::size_t n = r.source.numWords(k);
    Alignment a(n, std::vector<float>(n, 0.f));
    for(std::size_t i = 0; i < n; ++i)
      a[i][i] = 1.f;
    r.alignments.push_back(std::move(a));
  }
  return r;
}

// Arg 0: page size in bytes. Extraction and restoration are timed; building the response is not.
void BM_ExtractRestore(benchmark::State& state) {
  context();
  const std::string& markup = page(static_cast<std::size_t>(state.range(0)));
  if(markup.empty()) {
    state.SkipWithError("no usable HTML under /usr/share/doc");
    return;
  }
  const Response prepared = identityResponse(plainText(markup));
  for(auto _ : state) {
    std::string text = markup;
    HTML html(text, true);
    state.PauseTiming();
    Response r = prepared;
    state.ResumeTiming();
    html.restore(r);
    benchmark::DoNotOptimize(r.target.text().data());
    state.PauseTiming();
    { Response drop = std::move(r); }  // freeing it is not restoration's cost
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markup.size()));
}
BENCHMARK(BM_ExtractRestore)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Extract(benchmark::State& state) {
  context();
  const std::string& markup = page(static_cast<std::size_t>(state.range(0)));
  for(auto _ : state) {
    std::string text = markup;
    HTML html(text, true);
    benchmark::DoNotOptimize(html.spans().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markup.size()));
}
BENCHMARK(BM_Extract)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
