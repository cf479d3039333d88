// The committed reference models must load through the engine's own reader with the names, shapes
// and types numpy sees, and carry a configuration that describes the stored transformer or
// recurrent encoder-decoder.
#include "common/io.h"
#include "common/logging.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace valtren {
namespace {

namespace fs = std::filesystem;

const char* const kPython = "/usr/bin/python3";

// Joins the dimensions with x, so {2, 3} gives "2x3", the same form the numpy script writes.
std::string shapeText(const Shape& shape) {
  std::ostringstream text;
  for(size_t i = 0; i < shape.size(); ++i)
    text << (i ? "x" : "") << shape[i];
  return text.str();
}

// name -> "dtype shape" as numpy reads the archive.
std::map<std::string, std::string> numpyListing(const fs::path& npz, const fs::path& out) {
  // Arrays with fewer than two axes get a leading 1 to match the engine's shapes: (5,) is written
  // as 1x5 and a scalar as 1.
  std::string script = "import numpy as np, sys\n"
                       "d = np.load(sys.argv[1])\n"
                       "with open(sys.argv[2], 'w') as f:\n"
                       "    for k in d.files:\n"
                       "        a = d[k]\n"
                       "        s = a.shape if a.ndim > 1 else (1,) + a.shape\n"
                       "        f.write('%s %s %s\\n' % (k, a.dtype.str, 'x'.join(map(str, s))))\n";
  fs::path scriptFile = out.string() + ".py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(scriptFile) << script;
  std::string command = std::string(kPython) + " " + scriptFile.string() + " " + npz.string() + " " + out.string();
  // ASSERT_EQ cannot be used in a function that returns a value, so after a failure the code goes
  // on with whatever the output file holds.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::map<std::string, std::string> listing;
  std::ifstream in(out);
  std::string name, dtype, shape;
  // Fields are split at whitespace, so array names must contain none.
  while(in >> name >> dtype >> shape)
    listing[name] = dtype + " " + shape;
  return listing;
}

TEST(ReferenceModels, EngineReadsWhatNumpyReads) {
  setThrowOnAbort();
  fs::path models = fs::path(QUILLMERE_SOURCE_DIR) / "tools/reference/models";
  // The import is only tried if the interpreter is executable, since || stops at the first true
  // condition.
  if(access(kPython, X_OK) != 0 || std::system((std::string(kPython) + " -c 'import numpy' 2>/dev/null").c_str()) != 0) {
    // CI installs numpy; a CI machine without it must not pass by skipping.
    if(const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "numpy is not installed (required under CI)";
    GTEST_SKIP() << "numpy is not installed";
  }
  // Stops here because directory_iterator would throw on a missing folder.
  ASSERT_TRUE(fs::is_directory(models));
  int checked = 0;
  for(const auto& dir : fs::directory_iterator(models)) {
    fs::path npz = dir.path() / "model.npz";
    if(!fs::exists(npz))
      continue;
    SCOPED_TRACE(npz.string());
    // The model's folder name keeps the listing files of different models apart.
    fs::path listingFile = fs::temp_directory_path() / ("reference_listing_" + dir.path().filename().string());
    auto expected = numpyListing(npz, listingFile);
    fs::remove(listingFile);
    fs::remove(listingFile.string() + ".py");

    std::vector<io::Item> items = io::loadItems(npz.string());
    std::map<std::string, std::string> seen;
    for(const auto& item : items) {
      EXPECT_EQ(item.bytes.size(), item.size()) << item.name;
      // int8 gets numpy's label |i1, where one byte has no byte order; every other type is
      // labelled <f4, little-endian float32.
      seen[item.name] = std::string(item.type == Type::int8 ? "|i1" : "<f4") + " " + shapeText(item.shape);
    }
    // Comparing whole maps also catches arrays that only one of the two readers lists.
    EXPECT_EQ(seen, expected);

    YAML::Node config;
    io::getYamlFromModel(config, "special:model.yml", items);
    // Must be fatal, as the conversions below throw on a missing key.
    ASSERT_TRUE(config["dim-emb"]) << "no embedded configuration";
    int dim = config["dim-emb"].as<int>();
    int encDepth = config["enc-depth"].as<int>();
    int decDepth = config["dec-depth"].as<int>();
    // The text after the first x is the second dimension: "<f4 1000x32" gives "32". A missing name
    // yields an empty string from operator[], so the comparison fails.
    EXPECT_EQ(expected["Wemb"].substr(expected["Wemb"].find('x') + 1), std::to_string(dim));
    std::string last = "x" + std::to_string(dim);
    if(config["type"].as<std::string>() == "s2s") {
      // One bidirectional GRU layer over the embeddings; the decoder's second cell reads the
      // context of both directions.
      std::string rnn = std::to_string(config["dim-rnn"].as<int>());
      // With dim-rnn 64, both is 128.
      std::string both = std::to_string(2 * config["dim-rnn"].as<int>());
      EXPECT_EQ(expected["encoder_bi_W"], "<f4 " + std::to_string(dim) + "x" + both);
      EXPECT_EQ(expected["encoder_bi_r_Ux"], "<f4 " + rnn + "x" + rnn);
      EXPECT_EQ(expected["decoder_cell2_W"], "<f4 " + both + "x" + both);
      EXPECT_EQ(expected["decoder_Wc_att"], "<f4 " + both + "x" + both);
      // count tests for absence without inserting the name, as operator[] would.
      EXPECT_EQ(expected.count("encoder_bi_l2_W"), 0u);
    } else {
      // Layers are numbered from 1. With enc-depth 6, encoder_l6 must exist and encoder_l7 must
      // not, which fixes the encoder depth exactly.
      EXPECT_EQ(expected["encoder_l" + std::to_string(encDepth) + "_self_Wq"], "<f4 " + std::to_string(dim) + last);
      EXPECT_EQ(expected["decoder_l" + std::to_string(decDepth) + "_context_Wq"], "<f4 " + std::to_string(dim) + last);
      EXPECT_EQ(expected.count("encoder_l" + std::to_string(encDepth + 1) + "_self_Wq"), 0u);
    }
    ++checked;
  }
  // Keeps the test from passing when the loop finds few models or none.
  EXPECT_GE(checked, 4);
}

}  // namespace
}  // namespace valtren
