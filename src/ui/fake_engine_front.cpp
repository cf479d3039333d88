/*
 * Runs a small translation engine on its own thread and decides whether the application gets it or
 * the real one. Callers leave a model path or an input in one-place slots under mutex_ and wake
 * the worker, which takes them, works unlocked and answers by signals. A newer request replaces
 * one still waiting in the same slot. Signals are emitted from the worker thread with the mutex
 * released, so a slot that runs directly may call back into the engine.
 */
#include "fake_engine_front.h"

#include "engine_front/valtren_interface.h"

#include <QDir>
#include <QtGlobal>
#include <cctype>

namespace {
// Returns half-open byte ranges that count from the start of text, not from `from`. Only spaces
// separate words: "ab  cd" over 0 to 6 gives {0, 2} and {4, 6}.
std::vector<TextRange> splitWords(const std::string& text, std::size_t from, std::size_t to) {
  std::vector<TextRange> words;
  std::size_t i = from;
  while (i < to) {
    while (i < to && text[i] == ' ') ++i;
    const std::size_t begin = i;
    while (i < to && text[i] != ' ') ++i;
    if (i > begin) words.push_back({begin, i});
  }
  return words;
}
}  // namespace

EngineFront* createEngineFront(QObject* parent, std::shared_ptr<TranslationBackend> backend) {
  if (qEnvironmentVariableIntValue("QUILLMERE_FAKE_TRANSLATOR") == 1) return new FakeEngineFront(parent);
  return new ValtrenInterface(parent, std::move(backend));
}

// The thread runs workerLoop() at once, so worker_ has to stay the last member declared: the
// mutex, slots and flags must exist before it starts.
FakeEngineFront::FakeEngineFront(QObject* parent) : EngineFront(parent), worker_([this] { workerLoop(); }) {}

FakeEngineFront::~FakeEngineFront() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the change cannot fall between the worker's test of the flag and its
    // wait, where the wake-up would be lost.
    stop_ = true;
    paused_ = false;
  }
  wake_.notify_all();
  worker_.join();
}

void FakeEngineFront::setModel(const QString& modelPath, const TranslationSettings& settings) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = modelPath;
    // With an empty path translate() drops its input, and the worker is not woken.
    if (modelPath.isEmpty()) return;
    pendingModel_ = modelPath;
    pendingSettings_ = settings;
  }
  wake_.notify_all();
}

QString FakeEngineFront::modelPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void FakeEngineFront::translate(const QString& input) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.isEmpty()) return;
    pendingInput_ = input.toStdString();
  }
  wake_.notify_all();
}

void FakeEngineFront::setPaused(bool paused) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = paused;
  }
  wake_.notify_all();
}

TranslationSettings FakeEngineFront::lastSettings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSettings_;
}

int FakeEngineFront::modelLoads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return modelLoads_;
}

TranslatedText FakeEngineFront::fakeTranslate(const std::string& input) {
  TranslatedText out;
  out.source.text = input;
  std::size_t lineBegin = 0;
  // The `<=` lets an empty input or a final newline pass through once more as an empty line;
  // lineBegin then becomes size + 1 and the loop ends. Lines without words add nothing to either
  // side, so "a\n\nb" gives two target lines.
  while (lineBegin <= input.size()) {
    std::size_t lineEnd = input.find('\n', lineBegin);
    if (lineEnd == std::string::npos) lineEnd = input.size();
    const std::vector<TextRange> words = splitWords(input, lineBegin, lineEnd);
    if (!words.empty()) {
      if (!out.target.text.empty()) out.target.text += '\n';
      const std::size_t targetBegin = out.target.text.size();
      std::vector<TextRange> targetWords;
      for (std::size_t k = words.size(); k-- > 0;) {
        if (out.target.text.size() > targetBegin) out.target.text += ' ';
        const std::size_t begin = out.target.text.size();
        for (std::size_t i = words[k].begin; i < words[k].end; ++i)
          out.target.text += static_cast<char>(std::toupper(static_cast<unsigned char>(input[i])));
        targetWords.push_back({begin, out.target.text.size()});
      }
      const std::size_t n = words.size();
      std::vector<std::vector<float>> matrix(n, std::vector<float>(n, 0.f));
      // Rows are target words, columns source words. For n = 3, row 0 has 0.8 in column 2 and no
      // neighbour, row 1 has 0.8 in column 1 and 0.2 in column 2, row 2 has 0.8 in column 0 and
      // 0.2 in column 1.
      for (std::size_t t = 0; t < n; ++t) {
        matrix[t][n - 1 - t] = 0.8f;
        if (n - t < n) matrix[t][n - t] = 0.2f;
      }
      out.source.sentences.push_back({words.front().begin, words.back().end});
      out.source.words.push_back(words);
      out.target.sentences.push_back({targetBegin, out.target.text.size()});
      out.target.words.push_back(std::move(targetWords));
      out.alignments.push_back(std::move(matrix));
    }
    lineBegin = lineEnd + 1;
  }
  return out;
}

void FakeEngineFront::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || (!paused_ && (pendingModel_ || pendingInput_)); });
    if (stop_) return;
    // A waiting model goes before a waiting input, so text sent after a model change is not
    // translated ahead of the load.
    if (pendingModel_) {
      const QString path = *pendingModel_;
      lastSettings_ = pendingSettings_;
      pendingModel_.reset();
      lock.unlock();
      emit pendingChanged(true);
      const bool ok = QDir(path).exists();
      emit pendingChanged(false);
      lock.lock();
      if (ok) {
        loadedModel_ = path;
        ++modelLoads_;
      } else {
        loadedModel_.clear();
        lock.unlock();
        emit error(tr("Could not load the model in %1.").arg(path));
        emit modelFailed(path);
        lock.lock();
      }
      continue;
    }
    const std::string input = std::move(*pendingInput_);
    pendingInput_.reset();
    const bool loaded = !loadedModel_.isEmpty();
    lock.unlock();
    // Without a loaded model the input is dropped and no signal is sent.
    if (loaded) {
      emit pendingChanged(true);
      TranslatedText result = fakeTranslate(input);
      std::size_t words = 0;
      for (const auto& sentence : result.source.words) words += sentence.size();
      emit translationReady(Translation(std::move(result), static_cast<int>(words) * 100));
      emit pendingChanged(false);
    }
    lock.lock();
  }
}
