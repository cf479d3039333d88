// Text to ids with byte ranges and back, on one and on eight threads sharing one SentencePiece
// vocabulary, next to the tokenizer library's own plain encoding of the same text. Throughput is
// bytes of text per wall-clock second over all threads; compare the rows side by side.

#include "common/logging.h"
#include "data/sentencepiece_vocab.h"

#include <benchmark/benchmark.h>
#include <sentencepiece_processor.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Measures how fast text turns into ids and back, per pass over one fixed corpus. The corpus, the
// vocabulary, the library's own processor and the pre-encoded ids are function-local statics: the
// first caller builds each one, threads arriving meanwhile wait, and afterwards all threads read
// the same object through a const reference. Ids, ranges and decoded text are locals of each
// benchmark function, so threads share no output buffers.
const std::string kModel = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/en-de/vocab.spm";

// A few hundred sentences of mixed length in the three languages of the models.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = [] {
    // The literals are split after some \x escapes because a hex escape takes every hex digit that
    // follows: "\x9F" "e" joined into one literal would read the e as part of the escape.
    const char* parts[] = {
        "The committee will meet again on Thursday to discuss the proposal",
        "Die Stra\xC3\x9F" "e war nach dem Regen v\xC3\xB6llig \xC3\xBC" "berflutet",
        "Nous avons visit\xC3\xA9 la biblioth\xC3\xA8que pr\xC3\xA8s de l'h\xC3\xB4tel de ville",
        "Please save your work before closing the window",
        "Bitte \xC3\xB6" "ffnen Sie die Datei erneut",
        "C'\xC3\xA9tait une soir\xC3\xA9" "e tr\xC3\xA8s agr\xC3\xA9" "able, merci beaucoup",
        "Version 2.4.1 fixes 17 problems \xF0\x9F\x98\x80",
    };
    std::vector<std::string> built;
    for(int i = 0; i < 300; ++i) {
      std::string line = parts[i % 7];
      // Appends i % 4 further parts, so lines hold one to four. For i = 5 that is one: parts[5],
      // then parts[(15 + 0) % 7] = parts[1]. No randomness, so each run encodes the same text.
      for(int k = 0; k < i % 4; ++k)
        line += std::string(", ") + parts[(i * 3 + k) % 7];
      built.push_back(line + ".");
    }
    return built;
  }();
  return lines;
}

std::size_t corpusBytes() {
  std::size_t bytes = 0;
  for(const auto& line : corpus())
    bytes += line.size();
  return bytes;
}

const valtren::SentencePieceVocab& sharedVocab() {
  static const std::shared_ptr<valtren::SentencePieceVocab> vocab = [] {
    // Runs once, inside the static's initialiser, before the vocabulary is constructed and loaded.
    valtren::createDefaultLoggers();
    auto v = std::make_shared<valtren::SentencePieceVocab>(nullptr, 0);
    v->load(kModel);
    return v;
  }();
  return *vocab;
}

const sentencepiece::SentencePieceProcessor& sharedLibrary() {
  static const std::unique_ptr<sentencepiece::SentencePieceProcessor> spm = [] {
    auto p = std::make_unique<sentencepiece::SentencePieceProcessor>();
    // Load reports failure through its status, so a model that cannot be read ends the run here.
    if(!p->Load(kModel).ok())
      std::abort();
    return p;
  }();
  return *spm;
}

const std::vector<valtren::Words>& encodedCorpus() {
  static const std::vector<valtren::Words> encoded = [] {
    std::vector<valtren::Words> all;
    for(const auto& line : corpus()) {
      valtren::ByteRanges ranges;
      all.push_back(sharedVocab().encodeWithByteRanges(line, ranges, true, true));
    }
    return all;
  }();
  return encoded;
}

const bool kContext = [] {
  benchmark::AddCustomContext("instruction level", "scalar (tokenizer library code, no kernels of ours)");
  return true;
}();

void LibraryPlainEncode(benchmark::State& state) {
  const auto& spm = sharedLibrary();
  std::vector<int> ids;
  for(auto _ : state)
    for(const auto& line : corpus()) {
      spm.Encode(line, &ids).IgnoreError();
      benchmark::DoNotOptimize(ids.data());
    }
  // Each thread reports its own iterations; the library sums the bytes over threads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
}

void EncodeWithByteRanges(benchmark::State& state) {
  const auto& vocab = sharedVocab();
  valtren::ByteRanges ranges;
  for(auto _ : state)
    for(const auto& line : corpus()) {
      ranges.clear();
      auto ids = vocab.encodeWithByteRanges(line, ranges, false, true);
      benchmark::DoNotOptimize(ids.data());
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
}

void DecodeWithByteRanges(benchmark::State& state) {
  const auto& vocab = sharedVocab();
  // Fetched before the loop, so encoding is not timed as decoding.
  const auto& encoded = encodedCorpus();
  valtren::ByteRanges ranges;
  std::string text;
  for(auto _ : state)
    for(const auto& ids : encoded) {
      ranges.clear();
      vocab.decodeWithByteRanges(ids, text, ranges, false);
      benchmark::DoNotOptimize(text.data());
    }
  // Counts the corpus text the ids came from, not the decoded output, giving the same bytes per
  // iteration as the encoding rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
}

}  // namespace

// Rates divide by wall-clock time instead of CPU time, so the eight-thread row shows combined
// throughput.
BENCHMARK(LibraryPlainEncode)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(EncodeWithByteRanges)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(DecodeWithByteRanges)->Threads(1)->Threads(8)->UseRealTime();
