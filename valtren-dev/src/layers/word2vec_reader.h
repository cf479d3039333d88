#pragma once

// Pre-trained word vectors for embedding matrices, from text files of the form
//   <entries> <vector length>
//   <word index> <value> <value> ...
// where words are vocabulary indices, lines in any order.

#include "graph/node_initializers.h"

#include <memory>
#include <string>
#include <vector>

namespace valtren {

class Word2VecReader {
public:
  // dimVoc x dimEmb values, row w the vector of word index w; indices from dimVoc up are skipped,
  // missing rows are random. A vector of another length, a repeated index or a field that is not
  // a number aborts.
  std::vector<float> read(const std::string& fileName, int dimVoc, int dimEmb);

  // One row of dimEmb values, normal with the Glorot scale sqrt(2 / (dimVoc + dimEmb)).
  std::vector<float> randomEmbeddings(int dimVoc, int dimEmb);
};

namespace inits {

// Reads the file when the parameter is first initialised; with normalize the whole matrix is
// divided by its L2 norm. The target must be float32 with dimVoc x dimEmb elements.
std::shared_ptr<NodeInitializer> fromWord2vec(const std::string& file, int dimVoc, int dimEmb, bool normalize = false);

}  // namespace inits
}  // namespace valtren
