// The two front ends that translate without a window, on the committed en-de model installed as a
// user would have it (8-bit configuration; float32 beside it), with the same worker count on both
// sides of each comparison:
// - the browser host: 1,000 one-sentence Translate messages sent at once, against one Translate
//   message carrying the same sentences as one text, through the real host driven over in-process
//   streams;
// - the command line: -m with -i/-o over a file of 10,000 lines, against the translation service
//   given the same lines directly;
// - the command line's reading: -m over a pipe on standard input, against the same bytes through
//   a FIFO named by -i, over a stand-in engine that hands each chunk back as it came, so that
//   what is timed is reading, checking and writing; read calls per MB come from /proc/self/io;
// - the browser host's peak resident size over 400 Translate messages sent at once, each naming
//   the next of the four demo models in turn, against the same messages all naming one, each run
//   in a process of its own (what the allocator keeps after one run must not count for the
//   other) with as many workers as the machine has cores.
// Flags of our own (before the benchmark library's): --workers=N (2), --messages=N (1000),
// --lines=N (10000), --pipe-mb=N (30). The translation cache is off, so repeated runs and
// repeated lines are really translated.

#include "model_bench_support.h"
#include "own_process.h"

#include "async_service.h"
#include "command_line_iface.h"
#include "engine_front/engine_model.h"
#include "model_management/model_manager.h"
#include "native_msg_iface.h"
#include "settings/settings.h"
#include "startup.h"
#include "translation_model.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t gWorkers = 2;
std::size_t gMessages = 1000;
std::size_t gLines = 10000;
std::size_t gPipeMegabytes = 30;

const QString kCommitted = QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/en-de";

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of every thread of the process: against wall time, how many workers were kept busy.
double processSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::size_t wordCount(const std::string& s) {
  std::istringstream in(s);
  std::size_t n = 0;
  for(std::string w; in >> w;)
    ++n;
  return n;
}

// Real English sentences, repeated and shuffled (fixed seed) up to `count`.
std::vector<std::string> sentences(std::size_t count) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/heldout/ordinary.en");
  std::vector<std::string> pool;
  for(std::string line; std::getline(in, line);)
    if(!line.empty())
      pool.push_back(line);
  std::vector<std::string> out;
  std::mt19937 rng(7);
  while(out.size() < count) {
    std::shuffle(pool.begin(), pool.end(), rng);
    for(std::size_t i = 0; i < pool.size() && out.size() < count; ++i)
      out.push_back(pool[i]);
  }
  return out;
}

// A home of its own for the run: settings with the worker count and no cache, and the committed
// model installed twice, as "en-de-tiny" (8-bit) and "en-de-float" (its float32 weights).
class Sandbox {
public:
  Sandbox() {
    const QByteArray root = home_.path().toUtf8();
    QDir(home_.path()).mkpath("config/Quillmere");
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
  }

  void install() {
    const QString data = home_.path() + "/config/Quillmere";
    const QDir committed(kCommitted);
    for(const QString& folder : {QString("en-de"), QString("en-de-float")}) {
      QDir().mkpath(data + "/" + folder);
      for(const QString& name : committed.entryList(QDir::Files))
        QFile::copy(committed.filePath(name), data + "/" + folder + "/" + name);
    }
    // The float folder carries one configuration, naming the float weights, and a name of its own.
    const QString floatDir = data + "/en-de-float";
    QFile::remove(floatDir + "/config.kwantmul8bitalpha.yml");
    QFile::remove(floatDir + "/model.kwantmul8alpha.bin");
    QFile eightBit(kCommitted + "/config.kwantmul8bitalpha.yml");
    eightBit.open(QIODevice::ReadOnly);
    QString config = QString::fromUtf8(eightBit.readAll());
    config.replace("int8shiftAlphaAll", "float32").replace("model.kwantmul8alpha.bin", "model.npz");
    QFile floatConfig(floatDir + "/config.float32.yml");
    floatConfig.open(QIODevice::WriteOnly);
    floatConfig.write(config.toUtf8());
    QFile info(floatDir + "/model_info.json");
    info.open(QIODevice::ReadOnly);
    QJsonObject object = QJsonDocument::fromJson(info.readAll()).object();
    info.close();
    object["shortName"] = "en-de-float";
    object["type"] = "base";
    info.open(QIODevice::WriteOnly | QIODevice::Truncate);
    info.write(QJsonDocument(object).toJson());
    info.close();

    Settings settings;
    settings.cpu_cores.setValue(static_cast<unsigned>(gWorkers));
    settings.cache_translations.setValue(false);
    settings.newrepos.setValue({});
  }

  QString path() const { return home_.path(); }
  QString modelDir(bool eightBit) const { return home_.path() + "/config/Quillmere/" + (eightBit ? "en-de" : "en-de-float"); }

private:
  QTemporaryDir home_{QDir::tempPath() + "/quillmere-bench-XXXXXX"};
};

Sandbox* gSandbox = nullptr;

// The machine is shared: the load it carried when the case started goes with the figures.
double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

const char* levelLabel(bool eightBit) {
  static std::string label;
  label = eightBit ? std::string("int8 level ") + valtren::bench::levelName() : "float32 via OpenBLAS";
  label += ", " + std::to_string(gWorkers) + " workers";
  return label.c_str();
}

// The host's standard input: blocks until bytes are fed, ends once closed.
class FeedBuffer : public std::streambuf {
public:
  void feed(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

protected:
  int_type underflow() override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !chunks_.empty() || closed_; });
    if(chunks_.empty())
      return traits_type::eof();
    current_ = std::move(chunks_.front());
    chunks_.pop_front();
    setg(&current_[0], &current_[0], &current_[0] + current_.size());
    return traits_type::to_int_type(current_[0]);
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::string current_;
  bool closed_ = false;
};

// The host's standard output: splits the frames, counts replies and failures, and wakes the
// waiting event loop when the expected number has come.
class ReplyCounter : public std::streambuf {
public:
  void expect(std::size_t n, QEventLoop* loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_ = failures_ = 0;
    expected_ = n;
    loop_ = loop;
  }
  std::size_t replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }
  std::size_t failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  std::string firstFailure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstFailure_;
  }

protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.append(s, std::size_t(n));
    while(bytes_.size() >= 4) {
      std::uint32_t length;
      std::memcpy(&length, bytes_.data(), 4);
      if(bytes_.size() < 4 + std::size_t(length))
        break;
      const QJsonObject reply = QJsonDocument::fromJson(QByteArray(bytes_.data() + 4, int(length))).object();
      if(!reply.value("success").toBool()) {
        if(failures_++ == 0)
          firstFailure_ = reply.value("error").toString().toStdString();
      }
      bytes_.erase(0, 4 + length);
      if(++replies_ == expected_ && loop_)
        QMetaObject::invokeMethod(loop_, "quit", Qt::QueuedConnection);
    }
    return n;
  }
  int_type overflow(int_type c) override {
    if(c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }

private:
  std::mutex mutex_;
  std::string bytes_;
  std::size_t replies_ = 0, expected_ = 0, failures_ = 0;
  std::string firstFailure_;
  QEventLoop* loop_ = nullptr;
};

std::string frame(const QJsonObject& message) {
  const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
  const auto size = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&size), 4) + body.toStdString();
}

std::string translateMessage(int id, const QString& model, const std::string& text) {
  return frame(QJsonObject{{"id", id},
                           {"command", "Translate"},
                           {"data", QJsonObject{{"text", QString::fromStdString(text)}, {"model", model}}}});
}

QString installedId(const QString& shortName) {
  Settings settings;
  ModelManager manager(nullptr, &settings);
  for(const Model& m : manager.getInstalledModels())
    if(m.shortName == shortName)
      return m.id();
  return QString();
}

// One host for the whole case, its streams swapped for ours; the first message loads the model.
class HostSession {
public:
  explicit HostSession(const QString& modelId) {
    host_ = new NativeMsgIface(nullptr);  // sets the standard streams up; ours go in afterwards
    oldIn_ = std::cin.rdbuf(&input_);
    oldOut_ = std::cout.rdbuf(&output_);
    QObject::connect(host_, &NativeMsgIface::finished, &finished_, &QEventLoop::quit, Qt::QueuedConnection);
    host_->run();
    send({translateMessage(0, modelId, "Loading the model.")});
  }

  ~HostSession() {
    input_.close();
    finished_.exec();
    delete host_;
    std::cin.rdbuf(oldIn_);
    std::cout.rdbuf(oldOut_);
  }

  // Feeds every message at once and waits (bounded) for as many replies; false with `why` when
  // one failed or some never came.
  bool send(const std::vector<std::string>& messages, std::string* why = nullptr) {
    QEventLoop loop;
    output_.expect(messages.size(), &loop);
    std::string all;
    for(const auto& m : messages)
      all += m;
    input_.feed(std::move(all));
    QTimer::singleShot(std::chrono::minutes(5), &loop, &QEventLoop::quit);
    loop.exec();
    std::string failure;
    if(output_.replies() < messages.size())
      failure = "the host left messages unanswered";
    else if(output_.failures() > 0)
      failure = output_.firstFailure();
    if(why)
      *why = failure;
    return failure.empty();
  }

private:
  FeedBuffer input_;
  ReplyCounter output_;
  std::streambuf* oldIn_ = nullptr;
  std::streambuf* oldOut_ = nullptr;
  QEventLoop finished_;
  NativeMsgIface* host_ = nullptr;
};

void BM_HostManyMessagesAgainstOne(benchmark::State& state) {
  const bool eightBit = state.range(0) == 8;
  const QString id = installedId(eightBit ? "en-de-tiny" : "en-de-float");
  if(id.isEmpty())
    return state.SkipWithError("the model is not installed");
  const std::vector<std::string> texts = sentences(gMessages);
  std::vector<std::string> many;
  std::string joined;
  for(std::size_t i = 0; i < texts.size(); ++i) {
    many.push_back(translateMessage(int(i) + 1, id, texts[i]));
    joined += texts[i] + (i + 1 < texts.size() ? "\n\n" : "");
  }
  const std::vector<std::string> one{translateMessage(int(texts.size()) + 1, id, joined)};

  const double load = loadAverage();
  HostSession host(id);
  double manySeconds = 0, oneSeconds = 0, manyCpu = 0, oneCpu = 0;
  std::string why;
  for(auto _ : state) {
    // Side by side in each round, so that the load of the machine falls on both alike.
    double start = wallSeconds(), cpu = processSeconds();
    if(!host.send(one, &why))
      return state.SkipWithError(why.c_str());
    oneSeconds += wallSeconds() - start;
    oneCpu += processSeconds() - cpu;
    start = wallSeconds();
    cpu = processSeconds();
    if(!host.send(many, &why))
      return state.SkipWithError(why.c_str());
    manySeconds += wallSeconds() - start;
    manyCpu += processSeconds() - cpu;
  }
  const double rounds = double(state.iterations());
  state.counters["messages"] = double(texts.size());
  state.counters["one_message_s"] = oneSeconds / rounds;
  state.counters["many_messages_s"] = manySeconds / rounds;
  state.counters["many_over_one"] = manySeconds / oneSeconds;
  state.counters["replies/s"] = double(texts.size()) * rounds / manySeconds;
  state.counters["one_busy_threads"] = oneCpu / oneSeconds;
  state.counters["many_busy_threads"] = manyCpu / manySeconds;
  state.counters["load_1min"] = load;
  state.SetLabel(levelLabel(eightBit));
}

const char* const kHostPeakResult = "QUILLMERE_HOST_PEAK_RESULT";
const char* const kHostPeakSwitching = "QUILLMERE_HOST_PEAK_SWITCHING";
const int kPeakMessages = 400;

unsigned machineCores() { return std::max(1u, std::thread::hardware_concurrency()); }

// The demo models beside the committed one, as a user who installed them has them.
QStringList installDemoModels() {
  const QDir demo(QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/demo");
  const QString data = gSandbox->path() + "/config/Quillmere";
  QStringList ids;
  for(const QString& name : demo.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QDir model(demo.filePath(name));
    QDir().mkpath(data + "/demo-" + name);
    for(const QString& file : model.entryList(QDir::Files))
      QFile::copy(model.filePath(file), data + "/demo-" + name + "/" + file);
    QFile info(model.filePath("model_info.json"));
    info.open(QIODevice::ReadOnly);
    ids << installedId(QJsonDocument::fromJson(info.readAll()).object().value("shortName").toString());
  }
  return ids;
}

std::size_t peakResidentKiB() {
  std::ifstream in("/proc/self/status");
  for(std::string line; std::getline(in, line);)
    if(line.rfind("VmHWM:", 0) == 0)
      return std::stoul(line.substr(6));
  return 0;
}

// In the child: one host, every message at once, and the process's peak once all are answered.
std::string hostPeakRun(bool switching) {
  const QStringList ids = installDemoModels();
  if(ids.size() != 4 || ids.contains(QString()))
    return "the demo models are not installed";
  {
    Settings settings;
    settings.cpu_cores.setValue(machineCores());
  }
  const double start = wallSeconds();
  std::string why;
  {
    HostSession host(ids[0]);
    std::vector<std::string> messages;
    for(int i = 0; i < kPeakMessages; ++i)
      messages.push_back(translateMessage(i + 1, ids[switching ? i % ids.size() : 0],
                                          "Open the file number " + std::to_string(i) + "."));
    if(!host.send(messages, &why))
      return why;
  }
  return std::to_string(wallSeconds() - start) + " " + std::to_string(peakResidentKiB());
}

// The peak of a host that switches model at every message, against that of one model: what a
// released model and its workers held must go back, however many workers built their replicas.
void BM_HostPeakSwitchingModels(benchmark::State& state) {
  if(const char* resultPath = std::getenv(kHostPeakResult)) {
    std::ofstream(resultPath) << hostPeakRun(std::getenv(kHostPeakSwitching) != nullptr) << "\n";
    for(auto _ : state)
      state.SetIterationTime(1);
    return;
  }
  const double load = loadAverage();
  double seconds[2] = {0, 0}, peakKiB[2] = {0, 0};
  for(int switching : {0, 1}) {
    const valtren::bench::OwnProcessRun run = valtren::bench::runInOwnProcess(
        kHostPeakResult, "^BM_HostPeakSwitchingModels/", switching ? std::string(kHostPeakSwitching) + "=1" : "");
    std::istringstream(run.figures) >> seconds[switching] >> peakKiB[switching];
    if(!run.ok || peakKiB[switching] <= 0)
      return state.SkipWithError(run.ok ? run.figures.c_str() : run.error.c_str());
  }
  for(auto _ : state)
    state.SetIterationTime(seconds[1]);
  state.counters["messages"] = kPeakMessages;
  state.counters["one_model_peak_MB"] = peakKiB[0] / 1024;
  state.counters["switching_peak_MB"] = peakKiB[1] / 1024;
  state.counters["switching_over_one"] = peakKiB[1] / peakKiB[0];
  state.counters["one_model_s"] = seconds[0];
  state.counters["load_1min"] = load;
  state.SetLabel(std::to_string(machineCores()) + " workers, own processes");
}

// The file the command line reads: one sentence a line.
std::string writeInput(std::size_t lines, std::size_t* words) {
  const std::string path = gSandbox->path().toStdString() + "/input.en";
  std::ofstream out(path);
  *words = 0;
  for(const auto& s : sentences(lines)) {
    out << s << "\n";
    *words += wordCount(s);
  }
  return path;
}

// The whole command-line run as a user starts it: load the model, translate, write the file.
bool runCommandLine(const QString& shortName, const std::string& input, const std::string& output) {
  QCommandLineParser parser;
  addCommandLineOptions(parser);
  if(!parser.parse({"Quillmere", "-m", shortName, "-i", QString::fromStdString(input), "-o", QString::fromStdString(output)}))
    return false;
  CommandLineIface cli;
  return cli.run(parser) == 0;
}

// The service alone over the same lines: the model loaded the same way, every line a request of
// its own, all queued at once.
bool runService(const QString& modelDir, const std::vector<std::string>& lines) {
  const TranslationSettings settings{gWorkers, 128, false};
  auto model = loadTranslationModel(modelDir.toStdString(), settings);
  valtren::kestrune::AsyncService service(serviceConfigFor(settings));
  std::mutex m;
  std::condition_variable cv;
  std::size_t left = lines.size(), failed = 0;
  for(const auto& line : lines)
    service.translate(model, std::string(line), [&](valtren::kestrune::Response&& response) {
      std::lock_guard<std::mutex> lock(m);
      failed += response.ok() ? 0 : 1;
      if(--left == 0)
        cv.notify_all();
    }, valtren::kestrune::ResponseOptions());
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return left == 0; });
  return failed == 0;
}

std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for(std::string line; std::getline(in, line);)
    ++n;
  return n;
}

void BM_CommandLineAgainstService(benchmark::State& state) {
  const bool eightBit = state.range(0) == 8;
  std::size_t words = 0;
  const std::string input = writeInput(gLines, &words);
  const std::string output = gSandbox->path().toStdString() + "/output.de";
  const std::vector<std::string> lines = sentences(gLines);
  const double load = loadAverage();
  double cliSeconds = 0, serviceSeconds = 0, cliCpu = 0, serviceCpu = 0;
  for(auto _ : state) {
    double start = wallSeconds(), cpu = processSeconds();
    if(!runService(gSandbox->modelDir(eightBit), lines))
      return state.SkipWithError("the service failed");
    serviceSeconds += wallSeconds() - start;
    serviceCpu += processSeconds() - cpu;
    start = wallSeconds();
    cpu = processSeconds();
    if(!runCommandLine(eightBit ? "en-de-tiny" : "en-de-float", input, output))
      return state.SkipWithError("the command line failed");
    cliSeconds += wallSeconds() - start;
    cliCpu += processSeconds() - cpu;
    if(lineCount(output) != gLines)
      return state.SkipWithError("the translation has not one line per input line");
  }
  const double rounds = double(state.iterations());
  state.counters["lines"] = double(gLines);
  state.counters["cli_words/s"] = double(words) * rounds / cliSeconds;
  state.counters["service_words/s"] = double(words) * rounds / serviceSeconds;
  state.counters["cli_over_service"] = serviceSeconds / cliSeconds;
  state.counters["cli_busy_threads"] = cliCpu / cliSeconds;
  state.counters["service_busy_threads"] = serviceCpu / serviceSeconds;
  state.counters["load_1min"] = load;
  state.SetLabel(levelLabel(eightBit));
}

// Hands every text back as it came, at once.
class EchoBackend : public TranslationBackend {
public:
  std::shared_ptr<LoadedTranslationModel> load(const QString&, const TranslationSettings&) override {
    return std::make_shared<LoadedTranslationModel>();
  }
  void translate(std::shared_ptr<LoadedTranslationModel>,
                 std::string text,
                 const TranslateOptions&,
                 TranslateCallback done) override {
    done(TranslateResult{std::move(text), std::nullopt, std::nullopt});
  }
  void pivot(std::shared_ptr<LoadedTranslationModel>,
             std::shared_ptr<LoadedTranslationModel>,
             std::string text,
             const TranslateOptions& options,
             TranslateCallback done) override {
    translate(nullptr, std::move(text), options, std::move(done));
  }
};

// The read system calls this process has made so far.
double readCalls() {
  std::ifstream io("/proc/self/io");
  for(std::string key; io >> key;) {
    double value = 0;
    io >> value;
    if(key == "syscr:")
      return value;
  }
  return 0;
}

void writeAll(int fd, const std::string& bytes) {
  for(std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if(n <= 0)
      break;
    done += std::size_t(n);
  }
}

// One -m run to /dev/null over `text`, fed by a thread of its own: through standard input made a
// pipe, or through a FIFO named by -i.
bool runOverPipe(const std::string& text, bool fifo) {
  QStringList args{"Quillmere", "-m", "en-de-tiny", "-o", "/dev/null"};
  std::thread writer;
  int savedInput = -1;
  const std::string name = gSandbox->path().toStdString() + "/input.fifo";
  if(fifo) {
    ::unlink(name.c_str());
    if(::mkfifo(name.c_str(), 0600) != 0)
      return false;
    args << "-i" << QString::fromStdString(name);
    writer = std::thread([&] {
      const int fd = ::open(name.c_str(), O_WRONLY);
      writeAll(fd, text);
      ::close(fd);
    });
  } else {
    int fds[2];
    if(::pipe(fds) != 0)
      return false;
    savedInput = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    writer = std::thread([&text, in = fds[1]] {
      writeAll(in, text);
      ::close(in);
    });
  }
  QCommandLineParser parser;
  addCommandLineOptions(parser);
  bool ok = parser.parse(args);
  if(ok) {
    CommandLineIface cli(std::make_shared<EchoBackend>());
    ok = cli.run(parser) == 0;
  }
  writer.join();
  if(savedInput >= 0) {
    ::dup2(savedInput, 0);
    ::close(savedInput);
  }
  return ok;
}

void BM_CommandLinePipeBesideStandardInput(benchmark::State& state) {
  std::string text;
  const std::vector<std::string> lines = sentences(1000);
  for(std::size_t i = 0; text.size() < gPipeMegabytes << 20; ++i)
    text += lines[i % lines.size()] + "\n";
  const double megabytes = double(text.size()) / double(1 << 20);
  const double load = loadAverage();
  double seconds[2] = {0, 0}, reads[2] = {0, 0};
  for(auto _ : state) {
    // Side by side in each round, so that the load of the machine falls on both alike.
    for(const bool fifo : {false, true}) {
      const double start = wallSeconds(), calls = readCalls();
      if(!runOverPipe(text, fifo))
        return state.SkipWithError(fifo ? "the run over a FIFO failed" : "the run over standard input failed");
      seconds[fifo] += wallSeconds() - start;
      reads[fifo] += readCalls() - calls;
    }
  }
  const double rounds = double(state.iterations());
  state.counters["MB"] = megabytes;
  state.counters["stdin_MB/s"] = megabytes * rounds / seconds[0];
  state.counters["fifo_MB/s"] = megabytes * rounds / seconds[1];
  state.counters["fifo_over_stdin_time"] = seconds[1] / seconds[0];
  state.counters["stdin_reads/MB"] = reads[0] / rounds / megabytes;
  state.counters["fifo_reads/MB"] = reads[1] / rounds / megabytes;
  state.counters["load_1min"] = load;
}

BENCHMARK(BM_HostManyMessagesAgainstOne)->Arg(8)->Arg(32)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandLineAgainstService)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandLinePipeBesideStandardInput)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostPeakSwitchingModels)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Takes our own flags out of the argument list.
bool takeFlag(const char* arg, const char* name, std::size_t* value) {
  const std::size_t n = std::strlen(name);
  if(std::strncmp(arg, name, n) != 0 || arg[n] != '=')
    return false;
  *value = std::max<std::size_t>(1, std::strtoull(arg + n + 1, nullptr, 10));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for(int i = 1; i < argc; ++i)
    if(!takeFlag(argv[i], "--workers", &gWorkers) && !takeFlag(argv[i], "--messages", &gMessages)
       && !takeFlag(argv[i], "--lines", &gLines) && !takeFlag(argv[i], "--pipe-mb", &gPipeMegabytes))
      rest.push_back(argv[i]);
  int restCount = int(rest.size());
  rest.push_back(nullptr);

  Sandbox sandbox;  // before the application, which reads the environment
  gSandbox = &sandbox;
  registerRecordTypes();
  static char name[] = "Quillmere";
  static char* appArgv[] = {name, nullptr};
  static int appArgc = 1;
  QCoreApplication application(appArgc, appArgv);
  QCoreApplication::setApplicationName("Quillmere");
  QLoggingCategory::setFilterRules("*.debug=false");  // as the program runs without --debug
  sandbox.install();

  benchmark::Initialize(&restCount, rest.data());
  if(benchmark::ReportUnrecognizedArguments(restCount, rest.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
