// Keystroke-to-translation latency of the window and its longest main-thread stall (the longest
// single pass of the event loop), over two engines: the stand-in, which measures the window's own
// share (hand-over, queued delivery, painting), and the real engine on the committed en-de model
// in its 8-bit form, which is what a user waits for.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fake_engine_front.h"
#include "main_window.h"
#include "model_bench_support.h"
#include "startup.h"
#include "ui_main_window.h"

namespace {

enum Engine { StandIn = 0, Real = 1 };

QString modelsRoot() { return qEnvironmentVariable("XDG_CONFIG_HOME") + "/Quillmere"; }

void install(const QString& model, const QStringList& files) {
  const QString from = QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/" + model;
  const QString to = modelsRoot() + "/" + model;
  QDir().mkpath(to);
  for (const QString& file : files) QFile::copy(from + "/" + file, to + "/" + file);
}

QString loadAverage() {
  QFile file("/proc/loadavg");
  if (!file.open(QIODevice::ReadOnly)) return "unknown";
  return QString::fromLatin1(file.readAll()).section(' ', 0, 2);
}

// One widget application on the off-screen platform, its settings and models in a temporary
// home: the stand-in's small model and the en-de model as users get it (8-bit weights and their
// configuration, no float weights).
void startWindowApplication() {
  static std::unique_ptr<QTemporaryDir> home;  // removed with its models when the run ends
  if (home) return;
  home = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/quillmere-bench-XXXXXX");
  const QByteArray root = home->path().toUtf8();
  setenv("HOME", root.constData(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("QUILLMERE_FAKE_TRANSLATOR");
  install("tiny", QDir(QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/tiny").entryList(QDir::Files));
  install("en-de", {"config.kwantmul8bitalpha.yml", "model.kwantmul8alpha.bin", "lex.bin", "vocab.spm",
                   "model_info.json"});
  registerRecordTypes();
  // The models carry no download record, which the window notes once per window; keep the table readable.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
  });
  static int argc = 1;
  static char name[] = "window_bench";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
}

// The real engine's instruction level, its worker threads (the "cpu_cores" default) and the
// machine's load when the case started; the stand-in runs no kernels.
std::string engineLabel(Engine kind) {
  if (kind == StandIn) return "stand-in, no kernels";
  return std::string("real en-de 8-bit, ") + valtren::bench::levelName() + ", " +
         std::to_string(std::thread::hardware_concurrency()) + " threads, load " + loadAverage().toStdString();
}

// Serves events until `done` or a minute has passed, returning the longest single pass of the
// event loop in ms, or a negative value on time-out.
template <typename Done>
double serveUntil(Done done) {
  double longest = 0;
  QElapsedTimer total;
  total.start();
  while (!done()) {
    if (total.elapsed() > 60000) return -1;
    QElapsedTimer pass;
    pass.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    longest = std::max(longest, pass.nsecsElapsed() / 1e6);
  }
  return longest;
}

// A window over the chosen engine, with the matching model stored before it starts, and counts
// of the translations it has presented and of the engine's returns to idle.
struct BenchWindow {
  explicit BenchWindow(Engine kind, bool cache) {
    {
      Settings settings;
      settings.cache_translations.setValue(cache);
      settings.translation_model.setValue(modelsRoot() + (kind == Real ? "/en-de" : "/tiny"));
    }
    // Without an engine the window makes the one the build runs with: the real one here.
    window = std::make_unique<MainWindow>(nullptr, kind == Real ? nullptr : new FakeEngineFront);
    // Queued after the window's own receivers, so a count means the window has shown it.
    QObject::connect(window->engine(), &EngineFront::translationReady, window.get(), [this] { ++translations; });
    QObject::connect(window->engine(), &EngineFront::pendingChanged, window.get(), [this](bool busy) {
      if (!busy) ++idles;
    });
    QObject::connect(window->engine(), &EngineFront::error, window.get(),
                     [](const QString& message) { std::fprintf(stderr, "engine error: %s\n", qPrintable(message)); });
    window->show();
  }

  std::unique_ptr<MainWindow> window;
  int translations = 0;
  int idles = 0;
};

QString sentences(int count) {
  QStringList lines;
  for (int i = 0; i < count; ++i) lines << QString("Sentence number %1 has a few words in it.").arg(i);
  return lines.join('\n');
}

void BM_KeystrokeToTranslation(benchmark::State& state) {
  startWindowApplication();
  const Engine kind = static_cast<Engine>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  const bool cache = state.range(2) != 0;
  const std::string label = engineLabel(kind) + (cache ? ", cache on" : ", cache off");
  BenchWindow bench(kind, cache);
  Ui::MainWindow* form = bench.window->form();
  const QString base = sentences(count);
  form->inputBox->setPlainText(base);
  if (serveUntil([&] { return bench.translations > 0; }) < 0) {
    state.SkipWithError("no first translation");
    return;
  }

  // Typing goes on at the end of the last sentence; every round types a text of its own, so the
  // edited sentence is never found in the cache.
  QString typed;
  int round = 0;
  double stall = 0;
  for (auto _ : state) {
    if (typed.isEmpty()) typed = QString(" Page %1 is ready.").arg(++round);
    const int before = bench.translations;
    QElapsedTimer latency;
    latency.start();
    form->inputBox->moveCursor(QTextCursor::End);
    form->inputBox->insertPlainText(typed.left(1));  // hands the text over before it returns
    const double handOver = latency.nsecsElapsed() / 1e6;
    typed.remove(0, 1);
    const double longest = std::max(handOver, serveUntil([&] { return bench.translations > before; }));
    state.SetIterationTime(latency.nsecsElapsed() / 1e9);
    if (longest < 0) {
      state.SkipWithError("translation timed out");
      return;
    }
    stall = std::max(stall, longest);
    if (typed.isEmpty()) {
      state.PauseTiming();
      const int reset = bench.translations;
      form->inputBox->setPlainText(base);
      serveUntil([&] { return bench.translations > reset; });
      state.ResumeTiming();
    }
  }
  state.counters["max_stall_ms"] = stall;
  state.SetLabel(label);
}
BENCHMARK(BM_KeystrokeToTranslation)
    ->ArgNames({"real", "sentences", "cache"})
    ->ArgsProduct({{StandIn, Real}, {1, 10, 100}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The time from choosing the model again to its being loaded, and the longest event-loop pass
// while it loads and until the text is translated with it.
void BM_ModelLoadStall(benchmark::State& state) {
  startWindowApplication();
  const Engine kind = static_cast<Engine>(state.range(0));
  const std::string label = engineLabel(kind);
  BenchWindow bench(kind, true);
  Ui::MainWindow* form = bench.window->form();
  form->inputBox->setPlainText(sentences(10));
  serveUntil([&] { return bench.translations > 0; });
  const QString model = bench.window->settings().translation_model.value();
  double stall = 0;
  for (auto _ : state) {
    const int idles = bench.idles;
    const int translations = bench.translations;
    QElapsedTimer elapsed;
    elapsed.start();
    bench.window->settings().translation_model.setValue(model, AlwaysEmit);  // stores it and hands it over
    const double handOver = elapsed.nsecsElapsed() / 1e6;
    // The first return to idle ends the load; the translation of the text follows it.
    const double longest = std::max(handOver, serveUntil([&] { return bench.idles > idles; }));
    state.SetIterationTime(elapsed.nsecsElapsed() / 1e9);
    const double rest = serveUntil([&] { return bench.translations > translations; });
    if (longest < 0 || rest < 0) {
      state.SkipWithError("model load timed out");
      return;
    }
    stall = std::max({stall, longest, rest});
  }
  state.counters["max_stall_ms"] = stall;
  state.SetLabel(label);
}
BENCHMARK(BM_ModelLoadStall)->ArgName("real")->Arg(StandIn)->Arg(Real)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
