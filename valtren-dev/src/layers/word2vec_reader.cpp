#include "layers/word2vec_reader.h"

#include "common/file_stream.h"
#include "common/logging.h"
#include "common/utils.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <unordered_map>

namespace valtren {

namespace {

// Leading white space is skipped and whatever follows the number is ignored; a field that does
// not start with a number is refused with the file named, not left to escape as a library error.
template <class T, class Convert>
T parseField(const std::string& field, const std::string& fileName, Convert convert) {
  try {
    return convert(field);
  } catch(const std::invalid_argument&) {
    ABORT("Embedding file '{}' holds '{}' where a number is expected", fileName, field);
  } catch(const std::out_of_range&) {
    ABORT("Embedding file '{}' holds the out-of-range number '{}'", fileName, field);
  }
}

int toInt(const std::string& field, const std::string& fileName) {
  return parseField<int>(field, fileName, [](const std::string& f) { return std::stoi(f); });
}

float toFloat(const std::string& field, const std::string& fileName) {
  return parseField<float>(field, fileName, [](const std::string& f) { return std::stof(f); });
}

}  // namespace

std::vector<float> Word2VecReader::read(const std::string& fileName, int dimVoc, int dimEmb) {
  LOG(info, "[data] Loading embedding vectors from {}", fileName);

  io::InputFileStream embFile(fileName);
  std::string line;
  std::vector<std::string> values;

  io::getline(embFile, line);
  utils::split(line, values, " ", false);
  ABORT_IF(values.size() != 2, "Unexpected format of the first line of the embedding file");
  ABORT_IF(toInt(values[1], fileName) != dimEmb, "Unexpected length of embedding vectors");

  std::unordered_map<std::uint32_t, std::vector<float>> word2vec;
  while(io::getline(embFile, line)) {
    values.clear();
    utils::split(line, values, " ", false);
    // Blank lines (a trailing one, say) carry no vector.
    if(values.empty())
      continue;

    // A negative index wraps to a huge one and is skipped with the other unknown indices.
    auto word = static_cast<std::uint32_t>(toInt(values[0], fileName));
    if(word >= static_cast<std::uint32_t>(dimVoc))
      continue;

    // A short or long line would shift every later row of the matrix.
    ABORT_IF(values.size() - 1 != static_cast<std::size_t>(dimEmb),
             "Embedding vector of word index {} in '{}' has {} values, expected {}", word, fileName,
             values.size() - 1, dimEmb);
    auto inserted = word2vec.emplace(word, std::vector<float>());
    ABORT_IF(!inserted.second, "Embedding file '{}' holds word index {} twice", fileName, word);
    auto& vec = inserted.first->second;
    vec.reserve(dimEmb);
    for(std::size_t i = 1; i < values.size(); ++i)
      vec.push_back(toFloat(values[i], fileName));
  }

  std::vector<float> embs;
  embs.reserve(static_cast<std::size_t>(dimVoc) * static_cast<std::size_t>(dimEmb));
  for(std::uint32_t word = 0; word < static_cast<std::uint32_t>(dimVoc); ++word) {
    auto it = word2vec.find(word);
    if(it != word2vec.end()) {
      embs.insert(embs.end(), it->second.begin(), it->second.end());
    } else {
      auto random = randomEmbeddings(dimVoc, dimEmb);
      embs.insert(embs.end(), random.begin(), random.end());
    }
  }
  embs.resize(static_cast<std::size_t>(dimVoc) * static_cast<std::size_t>(dimEmb), 0.f);
  return embs;
}

std::vector<float> Word2VecReader::randomEmbeddings(int dimVoc, int dimEmb) {
  std::vector<float> values;
  values.reserve(dimEmb);
  float scale = std::sqrt(2.0f / static_cast<float>(dimVoc + dimEmb));
  std::random_device rd;
  std::mt19937 engine(rd());
  std::normal_distribution<float> distribution(0.f, scale);
  for(int i = 0; i < dimEmb; ++i)
    values.push_back(distribution(engine));
  return values;
}

namespace inits {

std::shared_ptr<NodeInitializer> fromWord2vec(const std::string& file, int dimVoc, int dimEmb, bool normalize) {
  return std::make_shared<LambdaInit>([file, dimVoc, dimEmb, normalize](Tensor t) {
    auto embs = Word2VecReader().read(file, dimVoc, dimEmb);
    if(normalize) {
      float norm = 0.f;
      for(float v : embs)
        norm += v * v;
      norm = std::sqrt(norm);
      if(norm != 0.f)
        for(float& v : embs)
          v /= norm;
    }
    t->set(embs);
  });
}

}  // namespace inits
}  // namespace valtren
