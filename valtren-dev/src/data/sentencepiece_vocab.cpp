/*
 * Encodes and decodes text through a SentencePiece model and trains new model files. Both loading
 * methods replace the processor and finish in loaded(), which caches the special ids; encoding,
 * decoding and lookups then reach the model through processor(), which aborts while there is none.
 * Training runs apart from that: create copies or samples lines into a temporary file, streams it
 * to the trainer and moves the result to the requested path. It does not load what it trained, so
 * load must follow before the new model can be used.
 */
#include "data/sentencepiece_vocab.h"

#include "common/file_stream.h"
#include "common/global_seed.h"
#include "common/logging.h"
#include "common/options.h"
#include "common/utils.h"
#include "paths/path.h"

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <unordered_map>

namespace valtren {

namespace {

// Lines the trainer sees: longer ones are cut by it anyway, so they never enter the sample.
constexpr std::size_t kMaxTrainingLineBytes = 2047;
constexpr std::size_t kDefaultVocabSize = 32000;

std::vector<int> toIds(const Words& sentence) {
  std::vector<int> ids;
  ids.reserve(sentence.size());
  for(Word w : sentence)
    ids.push_back(static_cast<int>(w.toWordIndex()));
  return ids;
}

// Feeds the trainer the lines of the prepared training file, so that no path has to travel
// through the trainer's flag syntax (which splits its input list at commas).
class FileLineIterator : public sentencepiece::SentenceIterator {
public:
  // Reads the first line at once, because the trainer looks at done() and value() before it first
  // calls Next().
  explicit FileLineIterator(const std::string& path) : in_(path, std::ios::binary) {
    if(!in_)
      status_ = sentencepiece::util::Status(sentencepiece::util::StatusCode::kNotFound, "cannot read " + path);
    Next();
  }
  bool done() const override { return done_; }
  void Next() override {
    // End of file and a read error both end the iteration, and status() tells them apart. A file
    // that could not be opened stops here too and keeps its kNotFound status, since a failed open
    // sets failbit and not badbit.
    if(!status_.ok() || !std::getline(in_, line_)) {
      done_ = true;
      if(in_.bad())
        status_ = sentencepiece::util::Status(sentencepiece::util::StatusCode::kDataLoss, "read error");
    }
  }
  const std::string& value() const override { return line_; }
  sentencepiece::util::Status status() const override { return status_; }

private:
  std::ifstream in_;
  std::string line_;
  bool done_{false};
  sentencepiece::util::Status status_;
};

}  // namespace

// Offsets come from the library; clamping keeps a wrong one from ever pointing outside the text.
std::string_view clampedByteRange(std::string_view text, std::uint32_t begin, std::uint32_t end) {
  // With 5 bytes of text, range 3 to 9 becomes 3 to 5, two bytes. Range 7 to 2 starts at 5, and
  // its end is raised to 5 as well, so the view is empty and e - b cannot wrap around.
  std::size_t b = std::min<std::size_t>(begin, text.size());
  std::size_t e = std::min<std::size_t>(std::max<std::size_t>(end, b), text.size());
  return std::string_view(text.data() + b, e - b);
}

std::vector<std::pair<std::string, std::string>> parseTrainerFlags(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> flags;
  for(const std::string& word : utils::splitAny(text, " \t\n\r")) {
    // The size test comes first so that word[2] exists. It refuses a bare "--", and the last test
    // refuses "--=x", which has no name.
    ABORT_IF(word.size() < 3 || word.compare(0, 2, "--") != 0 || word[2] == '=',
             "SentencePiece trainer option '{}' is not of the form --name=value",
             word);
    std::string body = word.substr(2);
    // Only the first '=' separates, so "--a=b=c" gives the name "a" and the value "b=c".
    std::size_t eq = body.find('=');
    if(eq == std::string::npos)
      flags.emplace_back(body, "true");
    else
      flags.emplace_back(body.substr(0, eq), body.substr(eq + 1));
  }
  return flags;
}

SentencePieceVocab::SentencePieceVocab(std::shared_ptr<Options> options, std::size_t batchIndex)
    : options_(std::move(options)), batchIndex_(batchIndex), generator_(static_cast<std::uint32_t>(globalSeed)) {
  // Options may be null: sampling then stays off and decode returns plain text. Only create
  // insists on having them.
  if(options_) {
    keepEncoded_ = options_->get<bool>("no-spm-decode", false);
    if(options_->has("sentencepiece-alphas")) {
      auto alphas = options_->get<std::vector<float>>("sentencepiece-alphas");
      // An input without a factor of its own gets 0, which means no sampling: with one factor in
      // the list, input 1 is encoded deterministically.
      alpha_ = batchIndex_ < alphas.size() ? alphas[batchIndex_] : 0.f;
      if(alpha_ > 0)
        LOG(debug, "Setting SentencePiece vocabulary sampling factor to {} for input {}", alpha_, batchIndex_);
    }
  }
}

SentencePieceVocab::~SentencePieceVocab() = default;

const sentencepiece::SentencePieceProcessor& SentencePieceVocab::processor() const {
  ABORT_IF(!spm_, "SentencePiece vocabulary used before a model was loaded");
  return *spm_;
}

std::size_t SentencePieceVocab::load(const std::string& path, std::size_t /*maxSize*/) {
  LOG(info, "[data] Loading SentencePiece vocabulary from file {}", path);
  ABORT_IF(!Pathie::Path(path).exists(), "SentencePiece vocabulary file {} does not exist", path);
  spm_ = std::make_unique<sentencepiece::SentencePieceProcessor>();
  auto status = spm_->Load(path);
  if(!status.ok()) {
    spm_.reset();  // a half-loaded processor must not be used later
    ABORT("SentencePiece vocabulary error: {}", status.ToString());
  }
  return loaded();
}

std::size_t SentencePieceVocab::loadFromSerialized(std::string_view serialized) {
  LOG(info, "[data] Loading SentencePiece vocabulary from buffer");
  spm_ = std::make_unique<sentencepiece::SentencePieceProcessor>();
  auto status = spm_->LoadFromSerializedProto(serialized);
  if(!status.ok()) {
    // ABORT can be set to throw, so this object may live on after a failure. With spm_ empty,
    // processor() refuses later calls.
    spm_.reset();
    ABORT("SentencePiece vocabulary error: {}", status.ToString());
  }
  return loaded();
}

const std::string& SentencePieceVocab::operator[](Word id) const {
  // size() aborts without a model, so this one line covers both a missing model and an id past the
  // last piece.
  ABORT_IF(id.toWordIndex() >= size(), "Unknown word id: {}", id.toWordIndex());
  return processor().IdToPiece(static_cast<int>(id.toWordIndex()));
}

Word SentencePieceVocab::lookupWord(const std::string& word) const {
  // A piece the model does not know comes back as the unknown id, not as an error.
  return Word::fromWordIndex(static_cast<std::uint32_t>(processor().PieceToId(word)));
}

std::size_t SentencePieceVocab::loaded() {
  // Each load has to pass through here; otherwise eos_ and unk_ would still hold the ids of the
  // previous model.
  eos_ = Word::fromWordIndex(static_cast<std::uint32_t>(spm_->eos_id()));
  unk_ = Word::fromWordIndex(static_cast<std::uint32_t>(spm_->unk_id()));
  return size();
}

std::size_t SentencePieceVocab::size() const {
  return static_cast<std::size_t>(processor().GetPieceSize());
}

Word SentencePieceVocab::getEosId() const {
  // Called only for its abort: before a load, eos_ holds no model's id.
  processor();
  return eos_;
}

Word SentencePieceVocab::getUnkId() const {
  processor();
  return unk_;
}

Words SentencePieceVocab::encode(const std::string& line, bool addEOS, bool inference) const {
  const auto& spm = processor();
  std::vector<int> ids;
  sentencepiece::util::Status status;
  // Inference and a factor of 0 both take the best segmentation, so the same line gives the same
  // ids. Otherwise the segmentation is drawn at random, and the -1 sets no limit on the number of
  // candidates.
  if(inference || alpha_ == 0)
    status = spm.Encode(line, &ids);
  else
    status = spm.SampleEncode(line, -1, alpha_, &ids);
  ABORT_IF(!status.ok(), "SentencePiece could not encode the text: {}", status.ToString());

  Words words;
  // addEOS counts as 0 or 1 here, which leaves room for the closing id.
  words.reserve(ids.size() + addEOS);
  for(int id : ids)
    words.push_back(Word::fromWordIndex(static_cast<std::uint32_t>(id)));
  if(addEOS)
    words.push_back(getEosId());
  return words;
}

Words SentencePieceVocab::encodeWithByteRanges(std::string_view line,
                                               ByteRanges& byteRanges,
                                               bool addEOS,
                                               bool /*inference*/) const {
  // Never sampled: the ranges serve translation, where the segmentation must be the best one.
  const auto& spm = processor();
  sentencepiece::ImmutableSentencePieceText record;
  auto status = spm.Encode(line, record.mutable_proto());
  ABORT_IF(!status.ok(), "SentencePiece could not encode the text: {}", status.ToString());

  const std::size_t pieces = record.pieces_size();
  Words words;
  words.reserve(pieces + addEOS);
  // Ranges are appended and earlier entries stay. With addEOS the returned words number one more
  // than the ranges added, so the two must not be walked by one index to the end.
  byteRanges.reserve(byteRanges.size() + pieces);
  for(std::size_t i = 0; i < pieces; ++i) {
    auto piece = record.pieces(static_cast<int>(i));
    words.push_back(Word::fromWordIndex(piece.id()));
    // The view points into the caller's line, whose bytes must outlive byteRanges.
    byteRanges.push_back(clampedByteRange(line, piece.begin(), piece.end()));
  }
  if(addEOS)
    words.push_back(getEosId());  // no text of its own, so no range
  return words;
}

void SentencePieceVocab::decodeWithByteRanges(const Words& sentence,
                                              std::string& text,
                                              ByteRanges& byteRanges,
                                              bool ignoreEOS) const {
  const auto& spm = processor();
  sentencepiece::ImmutableSentencePieceText record;
  auto status = spm.Decode(toIds(sentence), record.mutable_proto());
  ABORT_IF(!status.ok(), "SentencePiece could not decode the ids: {}", status.ToString());

  text = record.text();  // the views below point into the caller's string, so assign first
  const std::size_t pieces = record.pieces_size();
  // Marks where this call's ranges begin, so that the removal at the end cannot take one that was
  // there before.
  const std::size_t before = byteRanges.size();
  byteRanges.reserve(before + pieces);
  for(std::size_t i = 0; i < pieces; ++i) {
    auto piece = record.pieces(static_cast<int>(i));
    byteRanges.push_back(clampedByteRange(text, piece.begin(), piece.end()));
  }
  // The last range is dropped without looking at its id, so a caller that sets ignoreEOS must pass
  // a sentence ending in the end-of-sentence id. An empty sentence adds nothing and loses nothing.
  if(ignoreEOS && byteRanges.size() > before)
    byteRanges.pop_back();
}

std::string SentencePieceVocab::decode(const Words& sentence, bool /*ignoreEOS*/) const {
  std::string text;
  // Here the raw pieces are joined by single spaces and the library's decoder is bypassed, so the
  // output keeps the segmentation. Every id is written, and one outside the vocabulary aborts in
  // operator[].
  if(keepEncoded_) {
    for(std::size_t i = 0; i < sentence.size(); ++i) {
      if(i > 0)
        text += ' ';
      text += (*this)[sentence[i]];
    }
    return text;
  }
  auto status = processor().Decode(toIds(sentence), &text);
  ABORT_IF(!status.ok(), "SentencePiece could not decode the ids: {}", status.ToString());
  return text;
}

std::string SentencePieceVocab::toUpperCase(const std::string& text) const {
  return utils::mapUtf8Case(text, /*lower=*/false, /*lowerAfterFirst=*/false);
}

std::string SentencePieceVocab::toTitleCase(const std::string& text) const {
  return utils::englishTitleCase(text);
}

void SentencePieceVocab::createFake() {
  ABORT("[SentencePiece] Fake SentencePiece vocabulary not supported");
}

// --- training ------------------------------------------------------------------------------

void SentencePieceVocab::reservoirSampling(std::vector<std::string>& sample,
                                           std::size_t& seen,
                                           const std::string& trainPath,
                                           std::size_t maxLines) {
  // With a limit of 0 nothing could ever be kept; create avoids this by copying all lines in that
  // case.
  ABORT_IF(maxLines == 0, "Sample needs to be larger 0");
  std::unique_ptr<io::InputFileStream> file;
  std::istream* in = &std::cin;
  // The word "stdin" is reserved as a path and selects standard input; file then stays null and
  // only owns a stream opened here.
  if(trainPath != "stdin") {
    file = std::make_unique<io::InputFileStream>(trainPath);
    in = file.get();
  }
  std::string line;
  while(std::getline(*in, line)) {
    // Skipped lines do not reach the count below, so they do not lower the chances of the accepted
    // ones.
    if(line.empty() || line.size() > kMaxTrainingLineBytes)
      continue;
    // The first maxLines accepted lines fill the reservoir, whichever input they come from.
    if(sample.size() < maxLines) {
      sample.push_back(line);
    } else {
      // seen does not yet include this line, so j falls in 0 to seen. With maxLines 3 and seen 5,
      // j is one of 0 to 5 and the line enters when j is 0, 1 or 2, about 3 chances in 6.
      std::uint64_t j = static_cast<std::uint64_t>(randInt_(generator_)) % (static_cast<std::uint64_t>(seen) + 1);
      if(j < maxLines)
        sample[j] = line;
    }
    ++seen;
  }
  ABORT_IF(in->bad(), "Error reading from stream");
}

std::size_t SentencePieceVocab::sampleLinesToFile(std::ostream& out,
                                                  const std::vector<std::string>& trainPaths,
                                                  std::size_t maxLines) {
  LOG(info, "[SentencePiece] Sampling at most {} lines from {}", maxLines, utils::join(trainPaths, ", "));
  std::vector<std::string> sample;
  // One count and one sample run through all the paths. Starting afresh for each file would favour
  // lines from short files.
  std::size_t seen = 0;
  for(const auto& path : trainPaths)
    reservoirSampling(sample, seen, path, maxLines);
  // The reservoir leaves early lines at their input positions, so without the shuffle the sample
  // would partly keep the input order.
  std::shuffle(sample.begin(), sample.end(), generator_);
  for(const auto& line : sample)
    out << line << std::endl;
  LOG(info, "[SentencePiece] Selected {} lines", sample.size());
  return sample.size();
}

std::size_t SentencePieceVocab::copyAllLinesToFile(std::ostream& out, const std::vector<std::string>& trainPaths) {
  LOG(info, "[SentencePiece] Selecting all lines from {}", utils::join(trainPaths, ", "));
  std::size_t count = 0;
  std::string line;
  for(const auto& path : trainPaths) {
    io::InputFileStream in(path);
    // Uses the same filter as the sampling path, so both ways of preparing the file accept the
    // same lines.
    while(io::getline(in, line)) {
      if(line.empty() || line.size() > kMaxTrainingLineBytes)
        continue;
      out << line << std::endl;
      ++count;
    }
  }
  LOG(info, "[SentencePiece] Selected {} lines", count);
  return count;
}

void SentencePieceVocab::create(const std::string& vocabPath,
                                const std::vector<std::string>& trainPaths,
                                std::size_t maxSize) {
  ABORT_IF(!options_, "SentencePiece vocabulary creation needs the engine options");
  // A limit of 0 means no limit and selects the plain copy below.
  const std::size_t maxLines = options_->get<std::uint64_t>("sentencepiece-max-lines");
  LOG(info, "[SentencePiece] Training SentencePiece vocabulary {}", vocabPath);
  if(maxSize == 0) {
    LOG(info, "[SentencePiece] Vocabulary size is undefined (set with --dim-vocabs ...) - setting to {}",
        kDefaultVocabSize);
    maxSize = kDefaultVocabSize;
  }
  // Pass-through flags are checked before any work, so a bad one costs nothing.
  auto extraFlags = parseTrainerFlags(options_->get<std::string>("sentencepiece-options", ""));

  io::TemporaryFile temp(options_->get<std::string>("tempdir"));
  LOG(info, "[SentencePiece] Creating temporary file {}", temp.fileName());
  std::size_t lines = maxLines > 0 ? sampleLinesToFile(temp, trainPaths, maxLines) : copyAllLinesToFile(temp, trainPaths);
  // The trainer's iterator opens this file again by name through its own stream, so whatever is
  // still buffered must be written out first.
  temp.flush();

  // A structured argument list: paths and pass-through text cannot add or change flags. The
  // flags that fix the output location, the input and the special ids stay ours.
  std::unordered_map<std::string, std::string> args = {
      {"bos_id", "-1"},
      {"eos_id", "0"},
      {"unk_id", "1"},
      {"model_prefix", vocabPath},
      {"vocab_size", std::to_string(maxSize)},
      {"max_sentence_length", "2048"},
      // The trainer refuses sizes of 1 to 100; 0 means the same here (every line written).
      {"input_sentence_size", std::to_string(lines > 100 ? lines : 0)},
  };
  // Pass-through flags are applied after the defaults and override them: "--vocab_size=8000"
  // replaces the size taken from maxSize. If a name is repeated, the last value wins.
  for(const auto& flag : extraFlags) {
    // The rest of the class depends on these: the files handled after training are named from
    // model_prefix, and the lines come from the iterator, not from an input list.
    static const char* const fixed[] = {"bos_id", "eos_id", "unk_id", "model_prefix", "input"};
    for(const char* name : fixed)
      ABORT_IF(flag.first == name, "SentencePiece trainer option --{} is set by the vocabulary itself", name);
    args[flag.first] = flag.second;
  }

  FileLineIterator input(temp.fileName());
  auto status = sentencepiece::SentencePieceTrainer::Train(args, &input);
  ABORT_IF(!status.ok(), "SentencePiece vocabulary error: {}", status.ToString());

  // The trainer writes two files, the prefix plus ".model" and plus ".vocab". Only the model is
  // needed for loading.
  std::string vocabFile = vocabPath + ".vocab";
  LOG(info, "[SentencePiece] Removing {}", vocabFile);
  ABORT_IF(std::remove(vocabFile.c_str()) != 0, "Could not remove {}", vocabFile);

  std::string modelFile = vocabPath + ".model";
  LOG(info, "[SentencePiece] Renaming {} to {}", modelFile, vocabPath);
  // The prefix already carries the full vocabulary name, so "en.spm.model" becomes "en.spm", the
  // very path the caller asked for.
  ABORT_IF(std::rename(modelFile.c_str(), vocabPath.c_str()) != 0, "Could not rename {} to {}", modelFile, vocabPath);
}

std::shared_ptr<IVocab> createSentencePieceVocabForPath(const std::string& vocabPath,
                                                        std::shared_ptr<Options> options,
                                                        std::size_t batchIndex) {
  // The dot is literal and the match is tied to the end, so "en.spm" passes while "en.spm.gz" and
  // "enspm" do not. Being static, the pattern is compiled once.
  static const std::regex spmSuffix("\\.(spm)$");
  if(!std::regex_search(vocabPath, spmSuffix))
    return nullptr;
  // The object returned has no model yet; the caller has to load one before encoding or asking for
  // its size.
  return std::make_shared<SentencePieceVocab>(std::move(options), batchIndex);
}

}  // namespace valtren
