// Keystroke-to-translation latency of the window and its longest main-thread stall, over the
// stand-in engine: this measures the window's own share (hand-over, queued delivery, painting),
// not the engine's translation time.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <algorithm>
#include <cstdlib>

#include "fake_engine_front.h"
#include "main_window.h"
#include "startup.h"
#include "ui_main_window.h"

namespace {

// One widget application on the off-screen platform, its settings in a temporary home holding
// the small committed model.
void startWindowApplication() {
  static QTemporaryDir* home = nullptr;
  if (home) return;
  home = new QTemporaryDir(QDir::tempPath() + "/quillmere-bench-XXXXXX");
  const QByteArray root = home->path().toUtf8();
  setenv("HOME", root.constData(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const QString models = home->path() + "/config/Quillmere/tiny";
  QDir().mkpath(models);
  const QString from = QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/tiny";
  for (const QString& file : QDir(from).entryList(QDir::Files)) QFile::copy(from + "/" + file, models + "/" + file);
  registerRecordTypes();
  static int argc = 1;
  static char name[] = "window_bench";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
  benchmark::AddCustomContext("instruction level", "none (window code only, stand-in engine)");
}

// Serves events until `done`, returning the longest single pass of the event loop in ms.
template <typename Done>
double serveUntil(Done done) {
  double longest = 0;
  QElapsedTimer total;
  total.start();
  while (!done() && total.elapsed() < 10000) {
    QElapsedTimer pass;
    pass.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    longest = std::max(longest, pass.nsecsElapsed() / 1e6);
  }
  return longest;
}

void BM_KeystrokeToTranslation(benchmark::State& state) {
  startWindowApplication();
  const int sentences = static_cast<int>(state.range(0));
  {
    Settings settings;
    settings.cache_translations.setValue(state.range(1) != 0);
  }
  auto* engine = new FakeEngineFront;
  MainWindow window(nullptr, engine);
  window.show();
  Ui::MainWindow* form = window.form();
  QString text;
  for (int i = 0; i < sentences; ++i) text += QString("sentence number %1 has a few words in it.\n").arg(i);
  form->inputBox->setPlainText(text);
  serveUntil([&] { return form->outputBox->toPlainText().size() > 1; });

  double stall = 0;
  for (auto _ : state) {
    const QString before = form->outputBox->toPlainText();
    QElapsedTimer latency;
    latency.start();
    form->inputBox->moveCursor(QTextCursor::End);
    form->inputBox->insertPlainText("x");
    stall = std::max(stall, serveUntil([&] { return form->outputBox->toPlainText() != before; }));
    state.SetIterationTime(latency.nsecsElapsed() / 1e9);
  }
  state.counters["max_stall_ms"] = stall;
  state.SetLabel(state.range(1) ? "cache on" : "cache off");
}
BENCHMARK(BM_KeystrokeToTranslation)
    ->ArgsProduct({{1, 10, 100}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The longest event-loop pass while a model is handed over and loaded.
void BM_ModelLoadStall(benchmark::State& state) {
  startWindowApplication();
  auto* engine = new FakeEngineFront;
  MainWindow window(nullptr, engine);
  window.show();
  const QString model = window.settings().translation_model.value();
  double stall = 0;
  for (auto _ : state) {
    const int loads = engine->modelLoads();
    QElapsedTimer elapsed;
    elapsed.start();
    window.settings().translation_model.setValue(model, AlwaysEmit);
    stall = std::max(stall, serveUntil([&] { return engine->modelLoads() > loads; }));
    state.SetIterationTime(elapsed.nsecsElapsed() / 1e9);
  }
  state.counters["max_stall_ms"] = stall;
}
BENCHMARK(BM_ModelLoadStall)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
