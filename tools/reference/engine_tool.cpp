// The engine's side of the reference tools: translating text with a model directory (float or
// 8-bit), and turning a float model into the 8-bit form users get.
//
//   engine_tool translate MODEL.npz|MODEL.bin VOCAB GEMM_PRECISION BEAM [SHORTLIST] < text > translations
//   engine_tool quantise MODEL.npz VOCAB TRAINING_TEXT OUT.bin [LINES]
//
// quantise runs greedy translation over the training text with the activation multipliers
// dumped, keeps for every product the largest activation magnitude seen, and writes the weights
// of every product as 8-bit integers with their multiplier together with 127 / that magnitude
// as the precomputed multiplier of the activations. Embeddings stay float: they are looked up.
#include "common/io.h"
#include "common/logging.h"
#include "common/options.h"
#include "data/binary_shortlist.h"
#include "data/corpus_base.h"
#include "data/vocab_base.h"
#include "graph/expression_graph.h"
#include "tensors/cpu/backend.h"
#include "translator/beam_search.h"

#include "product_weights.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace valtren;
using valtren::reference::isProductWeight;
using valtren::reference::quantised;

namespace {

// What one run needs, built by load and passed to translate. The options are shared, so entries
// set later, such as the shortlist, are visible through the same object.
struct Engine {
  std::shared_ptr<Options> options;
  std::vector<std::shared_ptr<Scorer>> scorers;
  std::shared_ptr<ExpressionGraph> graph;
  std::shared_ptr<Vocab> vocab;
};

Engine load(const std::string& model, const std::string& vocabPath, const std::string& precision, bool dump,
            std::size_t beam) {
  Engine e;
  e.options = std::make_shared<Options>();
  // The vocabulary path is given twice because source and target use the same one. With dump set,
  // the run prints the statistics lines that runQuantise parses.
  e.options->set("vocabs", std::vector<std::string>{vocabPath, vocabPath}, "beam-size", beam, "normalize", 1.f,
                 "word-penalty", 0.f, "max-length-factor", 3.f, "allow-unk", false, "skip-cost", false,
                 "ignore-model-config", false, "n-best", false, "gemm-precision", precision, "dump-quantmult", dump);
  e.vocab = std::make_shared<Vocab>(e.options, 1);
  e.vocab->load(vocabPath);
  e.scorers = createScorers(e.options, {io::loadItems(model)});
  e.graph = std::make_shared<ExpressionGraph>(true);
  e.graph->setDevice({0, DeviceType::cpu});
  // The backend is fetched once the device is set, and it gets the precision before the parameters
  // are loaded.
  std::static_pointer_cast<cpu::Backend>(e.graph->getBackend())->setGemmPrecision(e.options);
  e.graph->reserveWorkspaceMB(256);
  e.scorers[0]->loadParameters(e.graph);
  return e;
}

// Packs sentences of different lengths into one rectangle as wide as the longest. Lengths 3 and 5
// give width 5: 8 of the 10 cells receive a word and mask 1, and the other 2 keep the values
// SubBatch gave them.
std::shared_ptr<data::CorpusBatch> batchOf(const std::vector<Words>& sentences) {
  std::size_t width = 0;
  for(const auto& s : sentences)
    width = std::max(width, s.size());
  auto sub = std::make_shared<data::SubBatch>(sentences.size(), width);
  for(std::size_t b = 0; b < sentences.size(); ++b)
    for(std::size_t t = 0; t < sentences[b].size(); ++t) {
      sub->indices()[sub->locate(b, t)] = sentences[b][t];
      sub->mask()[sub->locate(b, t)] = 1.f;
    }
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  std::vector<std::size_t> ids(sentences.size());
  // The ids are positions within this batch and start at 0 again for the next one; they are not
  // line numbers of the input.
  std::iota(ids.begin(), ids.end(), 0);
  batch->setSentenceIds(ids);
  return batch;
}

// Translations of the lines, in order, by batches of `batchSize`.
std::vector<Words> translate(Engine& e, const std::vector<std::string>& lines, std::size_t batchSize) {
  std::vector<Words> out;
  // 40 lines with a batch size of 16 make batches of 16, 16 and 8. batchSize must not be 0, or
  // begin would never advance.
  for(std::size_t begin = 0; begin < lines.size(); begin += batchSize) {
    std::vector<Words> sources;
    for(std::size_t i = begin; i < std::min(lines.size(), begin + batchSize); ++i) {
      ByteRanges ranges;
      Words words = e.vocab->encodeWithByteRanges(lines[i], ranges);
      // The end marker gives even an empty line one token, so it still takes its place in the
      // batch.
      words.push_back(e.vocab->getEosId());
      sources.push_back(words);
    }
    BeamSearch search(e.options, e.scorers, e.vocab);
    // Only the words of the top hypothesis are kept.
    for(const auto& history : search.search(e.graph, batchOf(sources)))
      out.push_back(std::get<0>(history->top()));
  }
  return out;
}

std::vector<std::string> readLines(std::istream& in, std::size_t limit = SIZE_MAX) {
  std::vector<std::string> lines;
  // The limit is tested before reading, so no line beyond it is consumed and a limit of 0 reads
  // nothing. A last line without a newline still counts.
  for(std::string line; lines.size() < limit && std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

int runTranslate(int argc, char** argv) {
  // The program name and the command count too, so four arguments make 6 and the optional
  // shortlist makes 7. Status 2 asks main to print the usage.
  if(argc != 6 && argc != 7)
    return 2;
  Engine e = load(argv[2], argv[3], argv[4], false, std::stoul(argv[5]));
  if(argc == 7) {
    // As the service: one generator for all batches, source and target sharing the vocabulary.
    e.options->set("shortlist", std::vector<std::string>{argv[6], "1"});
    e.scorers[0]->setShortlistGenerator(
        std::make_shared<data::BinaryShortlistGenerator>(e.options, e.vocab->impl(), e.vocab->impl(), 0, 1, true));
  }
  // All input is read and translated before the first line is printed.
  auto lines = readLines(std::cin);
  auto translations = translate(e, lines, 16);
  for(const auto& words : translations) {
    std::string text;
    ByteRanges ranges;
    e.vocab->decodeWithByteRanges(words, text, ranges);
    std::cout << text << "\n";
  }
  return 0;
}

// Works in two passes: a float run over the text fills a temporary file with statistics, then the
// model is loaded again as plain items and written with the multipliers derived from that file.
// Status 1 means a file could not be opened or created, and 2 means a wrong argument count.
int runQuantise(int argc, char** argv) {
  if(argc != 6 && argc != 7)
    return 2;
  std::size_t limit = argc == 7 ? std::stoul(argv[6]) : SIZE_MAX;
  std::ifstream text(argv[4]);
  if(!text) {
    std::cerr << "Cannot read " << argv[4] << "\n";
    return 1;
  }
  auto lines = readLines(text, limit);

  // The statistics lines go to standard error: collect them in a file.
  char statsPath[] = "/tmp/engine_tool_stats_XXXXXX";
  // mkstemp replaces the X characters in place, which is why the path is a writable array.
  int fd = mkstemp(statsPath);
  if(fd < 0)
    return 1;
  // Redirecting the descriptor itself catches output whichever stream writes it. The duplicate is
  // the only way back to the original standard error.
  int saved = dup(2);
  dup2(fd, 2);
  {
    // The block destroys the engine while the redirection is still in place, so output from its
    // teardown lands in the file too. A beam of 1 makes the search greedy.
    Engine e = load(argv[2], argv[3], "float32", true, 1);
    // The translations are discarded; the run is made for the lines it dumps.
    translate(e, lines, 16);
  }
  // Text still buffered would otherwise go to the restored standard error and be lost to the
  // statistics.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);

  std::map<std::string, float> largest;
  std::ifstream stats(statsPath);
  for(std::string line; std::getline(stats, line);) {
    // Ordinary log messages share the file, so lines of another form are skipped here and by the
    // field check below.
    if(line.rfind("Name: ", 0) != 0)
      continue;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for(std::string w; words >> w;)
      fields.push_back(w);
    if(fields.size() != 12 || fields[10] != "MaxAbs:")
      continue;
    std::string name = fields[1];
    const std::string suffix = "_QuantMultA";
    // Only names that end in the suffix and have something before it are activations. The suffix
    // stays part of the stored name.
    if(name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // Everything up to the first "::" is dropped, so "a::b_QuantMultA" becomes "b_QuantMultA".
    auto colons = name.find("::");
    if(colons != std::string::npos)
      name = name.substr(colons + 2);
    float value = std::stof(fields[11]);
    // A name not seen yet starts at 0, so the first value is taken; 3.5 followed by 2.0 keeps 3.5.
    largest[name] = std::max(largest[name], value);
  }
  std::remove(statsPath);

  auto items = io::loadItems(argv[2]);
  std::vector<io::Item> out;
  // Items that are not product weights are copied unchanged.
  for(const auto& item : items)
    out.push_back(isProductWeight(item) ? quantised(item) : item);
  for(const auto& entry : largest) {
    io::Item alpha;
    alpha.name = entry.first;
    alpha.type = Type::float32;
    alpha.shape = Shape({1});
    // A largest magnitude of 6.35 gives 127 / 6.35 = 20, which maps 6.35 to 127, the top of the
    // 8-bit range. A product that saw nothing but zeros gets 1, avoiding a division by zero.
    float multiplier = entry.second > 0.f ? 127.f / entry.second : 1.f;
    alpha.bytes.resize(sizeof(float));
    std::memcpy(alpha.bytes.data(), &multiplier, sizeof(float));
    out.push_back(alpha);
  }
  io::saveItems(argv[5], out);
  std::cerr << "Wrote " << argv[5] << " with " << largest.size() << " activation multipliers from " << lines.size()
            << " sentences\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Starting at 2 makes a missing or unknown command print the usage, just as a wrong argument
  // count does. Other failures return 1 without it.
  int status = 2;
  if(argc > 1 && std::string(argv[1]) == "translate")
    status = runTranslate(argc, argv);
  else if(argc > 1 && std::string(argv[1]) == "quantise")
    status = runQuantise(argc, argv);
  if(status == 2)
    std::cerr << "usage: engine_tool translate MODEL VOCAB GEMM_PRECISION BEAM [SHORTLIST] < text\n"
                 "       engine_tool quantise MODEL.npz VOCAB TRAINING_TEXT OUT.bin [LINES]\n";
  return status;
}
