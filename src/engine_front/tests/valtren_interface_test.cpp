/*
 * Runs the translation front against a real reference model and checks its helpers, results, busy
 * signals, errors, timeout and destruction. Signals come from the front's worker thread; Recorder
 * collects them on the main thread, which sees them only while waitFor or settle processes events.
 * The tests compare results with directTranslation, which uses the service without the front, and
 * read the number of busy changes to tell how far the front has got.
 */
#include "engine_front/valtren_interface.h"

#include "engine_front/engine_model.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <future>
#include <limits>

#include "async_service.h"
#include "common/logging.h"
#include "files/tests/test_support.h"
#include "memory_bundle.h"
#include "service_options.h"

namespace {
namespace kestrune = valtren::kestrune;

QString referenceModel(const char* name) { return testsupport::sourceDir() + "/tools/reference/models/" + name; }

TranslationSettings settings(quint64 cores = 2, bool cache = true) { return {cores, 128, cache}; }

// The committed configuration translated by the service alone, without the front.
std::string directTranslation(const std::string& text) {
  // Reads the configuration as committed, without the options loadTranslationModel sets, so the
  // expected text does not depend on the code under test.
  auto options = kestrune::readServiceOptionsFile(referenceModel("en-de").toStdString() + "/config.kwantmul8bitalpha.yml");
  auto model = std::make_shared<kestrune::TranslationModel>(options, kestrune::getModelMemoryBundleFromConfig(options), 1);
  std::promise<std::string> out;
  {
    // The callback writes to the promise by reference, so the promise is declared outside this
    // block and outlives the service. Cache size 0 makes each call translate afresh.
    kestrune::AsyncService service({1, 0, "off"});
    service.translate(model, std::string(text), [&](kestrune::Response&& r) { out.set_value(r.target.text()); }, {});
  }
  return out.get_future().get();
}

// What the front announced, recorded on the main thread (the signals arrive queued).
struct Recorder {
  // Receiver of the connections. It lives on the main thread, so signals from the worker are
  // queued to it and the lists need no lock. Its destruction also ends the connections.
  QObject context;
  QVector<Translation> ready;
  QVector<bool> pending;
  QStringList errors;
  explicit Recorder(ValtrenInterface& front) {
    QObject::connect(&front, &ValtrenInterface::translationReady, &context, [this](Translation t) { ready << t; });
    QObject::connect(&front, &ValtrenInterface::pendingChanged, &context, [this](bool busy) { pending << busy; });
    QObject::connect(&front, &ValtrenInterface::error, &context, [this](QString m) { errors << m; });
  }
};

// Processes events until `done` holds or the bound passes.
template <class Done>
bool waitFor(Done done, int ms = 60000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more after the loop, so a condition met by the last events before the deadline
  // still counts.
  return done();
}

// Waits until the front has finished everything it was handed (busy went back to false and no
// more work starts for a moment).
void settle(const QVector<bool>& pending) {
  for (;;) {
    // A false left over from earlier work satisfies this at once; it is the pause below that gives
    // newly handed work time to announce itself. ASSERT returns from the function on failure,
    // which is why settle returns void.
    ASSERT_TRUE(waitFor([&] { return !pending.isEmpty() && !pending.last(); }));
    const int seen = pending.size();
    QThread::msleep(150);
    QCoreApplication::processEvents();
    // An unchanged count means no busy signal arrived during the pause. Otherwise the loop waits
    // for the new work to end as well.
    if (pending.size() == seen) return;
  }
}

QStringList targets(const QVector<Translation>& ready) {
  QStringList out;
  for (const Translation& t : ready) out << t.targetText();
  return out;
}

class EngineFrontThreads : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The application object has to exist before a test processes events, so it is started once
    // for the whole suite.
    testsupport::startApplication();
    valtren::setThrowOnAbort();
  }
};
}  // namespace

TEST(EngineFrontHelpers, CountsWordsAndSpeed) {
  struct { const char* text; std::size_t words; } counts[] = {
      {"", 0}, {"   \t\n", 0}, {"  one   two\tthree  ", 3}, {"x", 1}, {"Straße über", 2}};
  for (const auto& c : counts) EXPECT_EQ(countWords(c.text), c.words) << c.text;

  using std::chrono::nanoseconds;
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  // Speeds are rounded to the nearest whole number, 7 words in 2 s being 3.5 and so 4, but one
  // word in 3 s gives 1 and not 0. Results too large for the type are capped: 3 words in 1 ns
  // would be 3,000,000,000 per second. No words give 0 even when no time passed.
  struct { std::size_t words; long long ns; std::int32_t speed; } speeds[] = {
      {3, 500000000, 6}, {0, 500000000, 0}, {7, 2000000000, 4}, {1, 3000000000, 1},
      {3, 0, max}, {3, 1, max}, {0, 0, 0}};
  for (const auto& s : speeds)
    EXPECT_EQ(wordsPerSecond(s.words, nanoseconds(s.ns)), s.speed) << s.words << " words in " << s.ns << " ns";
}

TEST(EngineFrontHelpers, ConfigurationFileOfAModelFolder) {
  EXPECT_EQ(modelConfigPath(referenceModel("en-de").toStdString()),
            (referenceModel("en-de") + "/config.kwantmul8bitalpha.yml").toStdString());
  QTemporaryDir other;
  // Opening for writing creates an empty file, which is enough because modelConfigPath looks only
  // at names. It is the only match for config*.yml, so it is chosen without having the default
  // name.
  QFile(other.filePath("config.other.yml")).open(QIODevice::WriteOnly);
  EXPECT_EQ(modelConfigPath(other.path().toStdString()), other.filePath("config.other.yml").toStdString());
  QTemporaryDir empty;
  EXPECT_THROW(modelConfigPath(empty.path().toStdString()), std::runtime_error);
}

TEST_F(EngineFrontThreads, TranslatesOnItsWorkerWithSpeed) {
  const std::string expected = directTranslation("The file could not be saved.");
  ASSERT_FALSE(expected.empty());

  ValtrenInterface front;
  std::atomic<bool> onMainThread{false};
  QThread* const main = QThread::currentThread();
  // A direct connection runs the lambda on whichever thread emits the signal, which is what the
  // test wants to know. The flag is atomic because that thread writes it and the main thread reads
  // it.
  QObject::connect(&front, &ValtrenInterface::translationReady, &front,
                   [&](Translation) { onMainThread = onMainThread || QThread::currentThread() == main; },
                   Qt::DirectConnection);
  Recorder rec(front);
  auto& ready = rec.ready;
  auto& pending = rec.pending;
  auto& errors = rec.errors;

  // Sent before a model path is stored, so it must leave neither a result nor a busy pair; the
  // count of four further down would show either one's trace.
  front.translate("ignored: no model yet");
  front.setModel(referenceModel("en-de"), settings(0));  // no cores given: one worker still runs
  EXPECT_EQ(front.modelPath(), referenceModel("en-de"));
  front.translate("The file could not be saved.");  // waits for the load
  ASSERT_TRUE(waitFor([&] { return ready.size() == 1; })) << errors.size();
  settle(pending);

  EXPECT_FALSE(onMainThread);
  EXPECT_TRUE(errors.isEmpty());
  const Translation first = ready.at(0);
  EXPECT_EQ(first.targetText().toStdString(), expected);
  EXPECT_GT(first.wordsPerSecond(), 0);
  EXPECT_FALSE(first.alignments(Translation::SourceToTarget, 0, 3).isEmpty());
  // One busy pair per piece of work: the load and the input.
  ASSERT_EQ(pending.size(), 4);
  // Even entries are the starts and odd ones the ends: true, false for the load, then true, false
  // for the input.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pending.at(i), i % 2 == 0);

  // Again, now from the cache: the speed stays a sane positive number.
  front.translate("The file could not be saved.");
  ASSERT_TRUE(waitFor([&] { return ready.size() == 2; }));
  const Translation cached = ready.at(1);
  EXPECT_EQ(cached.targetText(), first.targetText());
  EXPECT_GT(cached.wordsPerSecond(), 0);

  // An empty path keeps the model but makes translate a no-op.
  settle(pending);
  front.setModel(QString(), settings());
  front.translate("Cancel");
  // No signal is expected, so there is nothing to wait for but a fixed time in which a wrongly
  // started translation could show itself.
  QThread::msleep(300);
  QCoreApplication::processEvents();
  EXPECT_EQ(ready.size(), 2);
  // Four changes from the load and the first input, two from the cached one, none from the ignored
  // one.
  EXPECT_EQ(pending.size(), 6);
}

TEST_F(EngineFrontThreads, KeepsOnlyTheNewestPendingInput) {
  const QString expectedLast = QString::fromStdString(directTranslation("Show all messages"));
  const QString expectedSkipped = QString::fromStdString(directTranslation("Cancel"));
  // Were the two translations equal, the last check could not tell which input survived.
  ASSERT_NE(expectedLast, expectedSkipped);
  QString longText;
  // Forty rounds of 62 characters make 2480, long enough to keep the single worker busy while
  // further inputs arrive.
  for (int i = 0; i < 40; ++i) longText += "Unable to connect to the server. The file could not be saved. ";

  ValtrenInterface front;
  Recorder rec(front);
  auto& ready = rec.ready;
  auto& pending = rec.pending;
  auto& errors = rec.errors;
  front.setModel(referenceModel("en-de"), settings(1, false));
  settle(pending);

  front.translate(longText);
  // Both of these arrive while the long text is being translated; only the second survives.
  ASSERT_TRUE(waitFor([&] { return pending.size() == 3; }));
  // The third busy change follows the load's true and false, so it marks the start of the long
  // text. From here both inputs compete for the one pending place.
  front.translate("Cancel");
  front.translate("Show all messages");
  ASSERT_TRUE(waitFor([&] { return ready.size() == 2; }));
  settle(pending);

  EXPECT_TRUE(errors.isEmpty());
  const QStringList got = targets(ready);
  ASSERT_EQ(got.size(), 2);
  // The length identifies the first result as the long text, so the second result is the one that
  // waited.
  EXPECT_GT(got.at(0).size(), 1000);
  EXPECT_EQ(got.at(1), expectedLast);
}

TEST_F(EngineFrontThreads, BrokenModelGivesOneErrorAndTheModelBeforeTranslatesNothingUnderIt) {
  QTemporaryDir dirs;
  // No configuration at all; and a configuration whose model file is cut short.
  QDir(dirs.path()).mkdir("empty");
  const QString truncated = dirs.filePath("truncated");
  QDir(dirs.path()).mkdir("truncated");
  // Everything but the model file is copied whole, so the load gets past the configuration and
  // fails on the shortened model.
  for (const char* file : {"config.kwantmul8bitalpha.yml", "vocab.spm", "lex.bin"})
    ASSERT_TRUE(QFile::copy(referenceModel("en-de") + "/" + file, truncated + "/" + file));
  QFile whole(referenceModel("en-de") + "/model.kwantmul8alpha.bin");
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  QFile cut(truncated + "/model.kwantmul8alpha.bin");
  ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
  cut.write(whole.read(whole.size() / 3));
  cut.close();

  const QString expected = QString::fromStdString(directTranslation("Open file"));
  ValtrenInterface front;
  Recorder rec(front);
  auto& ready = rec.ready;
  auto& pending = rec.pending;
  auto& errors = rec.errors;
  QStringList failed;
  QObject::connect(&front, &ValtrenInterface::modelFailed, &rec.context, [&](QString path) { failed << path; });

  for (const QString& broken : {dirs.filePath("empty"), truncated}) {
    SCOPED_TRACE(broken.toStdString());
    // Each round loads the working model first and proves it translates, so that there is an
    // earlier model which could wrongly answer after the broken one.
    front.setModel(referenceModel("en-de"), settings());
    settle(pending);
    ASSERT_TRUE(errors.isEmpty());
    front.translate("Open file");
    ASSERT_TRUE(waitFor([&] { return ready.size() == 1; }));
    EXPECT_EQ(ready.last().targetText(), expected);

    front.setModel(broken, settings());
    settle(pending);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_FALSE(errors.at(0).isEmpty());
    EXPECT_EQ(failed, QStringList{broken});

    // The front must finish this request with neither a result nor a second error; the failed load
    // was already reported.
    front.translate("Open file");
    settle(pending);
    EXPECT_EQ(ready.size(), 1) << "translated by the model before, under the broken one's name";
    EXPECT_EQ(errors.size(), 1);
    // The next round expects counts from zero. The busy list is kept, since settle looks only at
    // its last entry and its growth.
    ready.clear();
    errors.clear();
    failed.clear();
  }
}

TEST_F(EngineFrontThreads, TranslationWaitIsBounded) {
  QString longText;
  for (int i = 0; i < 40; ++i) longText += "Unable to connect to the server. The file could not be saved. ";
  ValtrenInterface front;
  Recorder rec(front);
  auto& ready = rec.ready;
  auto& pending = rec.pending;
  auto& errors = rec.errors;
  front.setModel(referenceModel("en-de"), settings(1, false));
  settle(pending);

  // One millisecond is far too short for the long text on one core without a cache, so the wait
  // has to run out.
  front.setTranslationTimeout(std::chrono::milliseconds(1));
  front.translate(longText);
  settle(pending);
  EXPECT_EQ(errors.size(), 1);
  EXPECT_TRUE(ready.isEmpty());

  // The late result of the abandoned text never reaches the next input.
  front.setTranslationTimeout(std::chrono::seconds(60));
  front.translate("Open file");
  ASSERT_TRUE(waitFor([&] { return ready.size() == 1; }));
  // A short answer shows that this is the new input's result and not the 2480-character text
  // abandoned before.
  EXPECT_LT(ready.at(0).targetText().size(), 100);
}

TEST_F(EngineFrontThreads, DestroyedWhileTranslatingReturnsWithoutAResult) {
  QString longText;
  for (int i = 0; i < 40; ++i) longText += "Unable to connect to the server. The file could not be saved. ";
  int results = 0;
  {
    ValtrenInterface front;
    // Connected without a receiver object, so the count runs directly on the emitting thread and
    // would include a result sent while the front is being destroyed. It is read only after the
    // front is gone.
    QObject::connect(&front, &ValtrenInterface::translationReady, [&](Translation) { ++results; });
    Recorder rec(front);
    auto& pending = rec.pending;
    front.setModel(referenceModel("en-de"), settings(1, false));
    settle(pending);
    front.translate(longText);
    // Leaving the block here destroys the recorder and then the front, with the long text already
    // started.
    ASSERT_TRUE(waitFor([&] { return pending.size() == 3; }));
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(results, 0);
}
