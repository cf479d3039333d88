#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBrowser>
#include <memory>

#include "fake_engine_front.h"
#include "main_window.h"
#include "ui_main_window.h"
#include "ui_translator_settings_dialog.h"
#include "window_support.h"

namespace {
using testsupport::dataDirectory;
using testsupport::sandbox;
using windowsupport::BoxAnswerer;

// The empty map leaves the copied model's description unchanged, so two calls with different
// folder names give models with the same short name and display name. Tests that must tell models
// apart call modelCopy themselves and override those keys.
QString installModel(const QString& name = "tiny") { return testsupport::modelCopy(dataDirectory(), name, {}); }

QStringList entries(const QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) {
    // QComboBox marks a separator row with this description. Such a row is disabled as well, so it
    // is sorted out here before the [off] suffix is considered.
    const bool separator = box->itemData(i, Qt::AccessibleDescriptionRole).toString() == "separator";
    const auto* model = qobject_cast<QStandardItemModel*>(box->model());
    const bool disabled = model && !model->item(i)->isEnabled();
    out << (separator ? QString("--") : box->itemText(i) + (disabled ? " [off]" : ""));
  }
  return out;
}

class MainWindowTest : public WindowTest {
protected:
  // No test may hang on a box it did not expect.
  void TearDown() override {
    // The window goes first, so that a box raised while it closes is still counted below. A test
    // that has already closed its window leaves a null pointer here, for which reset does nothing.
    window_.reset();
    EXPECT_TRUE(guard_.seen().all.isEmpty()) << guard_.seen().all.join('\n').toStdString();
  }

  // A window over the stand-in engine, made after the test arranged settings and models.
  MainWindow& open() {
    // The window takes this engine over and deletes it when it is destroyed, so fake_ must not be
    // used after window_ has been reset. A test that wants a second window resets the first one
    // beforehand; otherwise the new window would be built while the old one still exists.
    fake_ = new FakeEngineFront;
    window_ = std::make_unique<MainWindow>(nullptr, fake_);
    return *window_;
  }
  Ui::MainWindow& form() { return *window_->form(); }

  BoxAnswerer guard_;
  FakeEngineFront* fake_ = nullptr;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, TypingTranslatesAndReportsTheSpeed) {
  const QString model = installModel();
  MainWindow& window = open();
  window.show();
  EXPECT_EQ(window.size(), QSize(500, 450));
  EXPECT_EQ(window.windowTitle(), "Quillmere");
  EXPECT_EQ(window.settings().translation_model.value(), QDir(model).absolutePath()) << "first installed model taken";
  EXPECT_FALSE(form().translateButton->isVisible()) << "translating as one types";

  // Held back so that the keystrokes pile up: only the newest text may be translated.
  fake_->setPaused(true);
  // Sends a key press and release for each character, so the input's change signal fires 13 times
  // while the engine is held.
  QTest::keyClicks(form().inputBox, "the small dog");
  fake_->setPaused(false);
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("DOG SMALL THE\n"));
  EXPECT_EQ(window.statusBar()->currentMessage(), "Translation speed: 300 words per second.");
  EXPECT_TRUE(form().translateAction->isEnabled());
  EXPECT_TRUE(form().translateButton->isEnabled());
  // Typing sets the document's modified flag. Finding it clear shows that the window has reset it
  // by the time the output belongs to the current text.
  EXPECT_FALSE(form().inputBox->document()->isModified());

  // A speed of 0 clears the status instead of showing it.
  emit fake_->translationReady(Translation(FakeEngineFront::fakeTranslate("x"), 0));
  // The result was emitted without any input, so the output now differs from what the input box
  // would give. That X serves below as the mark that no translation has run.
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("X\n"));
  EXPECT_EQ(window.statusBar()->currentMessage(), "");

  // Off: the button appears and typing waits for it.
  form().actionTranslateImmediately->setChecked(false);
  EXPECT_FALSE(window.settings().translate_immediately.value());
  EXPECT_TRUE(form().translateButton->isVisible());
  QTest::keyClicks(form().inputBox, " runs");
  // There is no signal to wait for when nothing should happen, so the event loop runs for a while;
  // a translation started by the typing would have replaced the X.
  QTest::qWait(100);
  EXPECT_EQ(form().outputBox->toPlainText(), QString("X\n"));
  QTest::mouseClick(form().translateButton, Qt::LeftButton);
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("RUNS DOG SMALL THE\n"));
}

// Without the stand-in the window translates through the engine. The committed en-de model in
// its float form, so the twin's beam search text is the expected translation.
TEST_F(MainWindowTest, WithoutTheStandInTheWindowTranslatesWithTheEngine) {
  // This has to come before the window is made, because a null engine leaves the choice of engine
  // to the constructor.
  unsetenv("QUILLMERE_FAKE_TRANSLATOR");
  const QDir committed(testsupport::sourceDir() + "/tools/reference/models/en-de");
  const QString model = dataDirectory() + "/en-de-float";
  QDir().mkpath(model);
  for (const char* name : {"model.npz", "vocab.spm", "model_info.json"})
    ASSERT_TRUE(QFile::copy(committed.filePath(name), model + "/" + name)) << name;
  // The committed folder's own configuration is not copied. This one takes its place under the
  // same file name, names the float weights in model.npz and lists the one vocabulary twice, for
  // the source and the target side.
  QFile config(model + "/config.kwantmul8bitalpha.yml");
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write("beam-size: 4\ngemm-precision: float32\nmax-length-break: 128\nmax-length-factor: 3.0\n"
               "models:\n  - model.npz\nnormalize: 1.0\nskerrow-mode: paragraph\n"
               "vocabs:\n  - vocab.spm\n  - vocab.spm\nword-penalty: 0.0\n");
  // Closed before the window reads the folder, since text still in the file's buffer would be
  // missing from the configuration.
  config.close();

  window_ = std::make_unique<MainWindow>(nullptr, nullptr);
  window_->show();
  QTest::keyClicks(form().inputBox, "The file could not be saved.");
  QUILLMERE_WAIT_UNTIL(form().outputBox->toPlainText().trimmed() == "Die Datei konnte nicht gespeichert werden.");
  // Repeated as a comparison so that a wrong translation is printed with the failure.
  EXPECT_EQ(form().outputBox->toPlainText().trimmed(), "Die Datei konnte nicht gespeichert werden.");
  EXPECT_TRUE(window_->statusBar()->currentMessage().startsWith("Translation speed: "))
      << window_->statusBar()->currentMessage().toStdString();
}

// Met before the window listened to the model manager, still shown: which folder and why.
TEST_F(MainWindowTest, AModelFolderThatCannotBeReadIsShownOnceWithTheFolderAndWhy) {
  // A readable model beside the damaged one keeps the first-run prompt away, which would be a
  // second box.
  installModel();
  QDir().mkpath(dataDirectory() + "/damaged");
  QFile info(dataDirectory() + "/damaged/model_info.json");
  ASSERT_TRUE(info.open(QIODevice::WriteOnly));
  // This parses as JSON but lacks the short name, so the reason shown has to be the missing key
  // and not a syntax error.
  info.write("{\"modelName\": \"no short name\"}");
  info.close();
  MainWindow& window = open();
  {
    BoxAnswerer answerer;
    window.show();
    ASSERT_EVENTUALLY_EQ(answerer.seen().count, 1);
    EXPECT_EQ(answerer.seen().title, "An error occurred");
    EXPECT_EQ(answerer.seen().text, "Invalid json file: " + dataDirectory() +
                                        "/damaged/model_info.json: Model info is missing keys: shortName");
  }
  window.hide();
  window.show();
  QTest::qWait(100);  // nothing more: the guard sees every box
}

// The limits apply on the way to the engine and not to the settings themselves: 0 cores become 1,
// a workspace of 100 becomes 128 and one of 5000 becomes 2048. The number of model loads tells
// which settings take effect at once: a new workspace causes a second load, the cache switch none.
TEST_F(MainWindowTest, ResourceSettingsOutsideTheListsReachTheEngineClamped) {
  installModel();
  {
    // A Settings object of the test's own, gone before the window makes another, stores the values
    // that the window then starts with.
    Settings settings;
    settings.cpu_cores.setValue(0);
    settings.workspace.setValue(100);
  }
  MainWindow& window = open();
  ASSERT_EVENTUALLY_EQ(fake_->modelLoads(), 1);
  EXPECT_EQ(fake_->lastSettings().cpu_cores, 1u);
  EXPECT_EQ(fake_->lastSettings().workspace, 128u);
  EXPECT_EQ(window.settings().cpu_cores.value(), 0u) << "the stored value is kept";
  EXPECT_EQ(window.settings().workspace.value(), 100u);

  window.settings().workspace.setValue(5000);
  ASSERT_EVENTUALLY_EQ(fake_->modelLoads(), 2);
  EXPECT_EQ(fake_->lastSettings().workspace, 2048u);
  window.settings().cache_translations.setValue(false);
  // Gives a load that should not come the time to come; the count has to stay at 2.
  QTest::qWait(100);
  EXPECT_EQ(fake_->modelLoads(), 2) << "the cache switch waits for the next model set-up";
}

TEST_F(MainWindowTest, TranslatingWithoutAModelPromptsAndLeavesTheControlsUsable) {
  // Installed models but none chosen: the pick-a-model error.
  installModel();
  MainWindow& window = open();
  // At its start the window took the installed model by itself, so the choice is emptied
  // afterwards to reach the state of models present but none chosen.
  window.settings().translation_model.setValue(QString());
  {
    BoxAnswerer answerer;
    // The box runs its own event loop inside trigger and is answered there, so the checks can
    // follow directly without polling.
    form().translateAction->trigger();
    EXPECT_EQ(answerer.seen().title, "An error occurred");
    EXPECT_EQ(answerer.seen().text,
              "You need to pick a translation model first. You can do that through the drop down menu on top.");
  }
  form().localModels->hidePopup();
  EXPECT_TRUE(form().translateAction->isEnabled());
  EXPECT_TRUE(form().translateButton->isEnabled());
  EXPECT_EQ(form().localModels->currentIndex(), -1);
  // The first window must be gone before the state is wiped. It watches the model folders and
  // would react to their removal, and it would still hold settings of the old state.
  window_.reset();

  // Nothing installed: the first-run prompt, and Cancel fetches nothing.
  testsupport::resetState();
  MainWindow& empty = open();
  // Connected before the action is triggered, so that a fetch started from within the prompt would
  // be recorded.
  QSignalSpy fetching(&empty.modelManager(), &ModelManager::fetchingRemoteModels);
  {
    BoxAnswerer answerer(QMessageBox::Cancel);
    form().translateAction->trigger();
    EXPECT_EQ(answerer.seen().title, "First run");
  }
  EXPECT_TRUE(form().translateAction->isEnabled());
  EXPECT_TRUE(fetching.isEmpty());
}

// The list of the loopback server: the committed model, packaged.
class DownloadTest : public MainWindowTest {
protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    root_ = sandbox() + "/www";
    QDir(root_).removeRecursively();
    // The model to be packaged is built outside the data directory, so the window starts with
    // nothing installed and the first-run path is taken.
    const QString source = testsupport::modelCopy(sandbox() + "/src", "tiny", {});
    package_ = testsupport::package(source, root_);
    // Started before the list is written, because the list contains URLs that the running server
    // hands out.
    server_ = std::make_unique<testsupport::Server>(root_);
    QFile package(package_);
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    // Taken from the finished archive, since the list has to state the digest of the very bytes
    // that the server sends.
    const QByteArray digest = QCryptographicHash::hash(package.readAll(), QCryptographicHash::Sha256);
    // The display name here is shorter than the one inside the package. This lets the test see
    // whether the drop-down shows the list's entry or the installed model's own description.
    QJsonObject entry{{"shortName", "en-de-random"}, {"modelName", "Random"}, {"src", "English"},
                      {"trg", "German"}, {"type", "test"}, {"version", 1}, {"API", 1},
                      {"url", server_->url(QFileInfo(package_).fileName())},
                      {"checksum", QString::fromLatin1(digest.toHex())}};
    QFile list(root_ + "/models.json");
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(QJsonDocument(QJsonObject{{"models", QJsonArray{entry}}}).toJson());
    list.close();
    Settings settings;
    QSettingsMap repositories;
    // The map is keyed by URL, so the same URL is given as the key and inside the record.
    repositories.insert(server_->url("models.json"), {"Loopback", server_->url("models.json"), false});
    settings.newrepos.setValue(repositories);
  }

  QString root_, package_;
  std::unique_ptr<testsupport::Server> server_;
};

TEST_F(DownloadTest, FirstRunFetchesTheListAndDownloadsTheChosenModel) {
  MainWindow& window = open();
  EXPECT_EQ(entries(form().localModels), (QStringList{"Press here to get started. [off]", "--", "Download models…"}));
  EXPECT_EQ(form().localModels->currentIndex(), 0);

  // Made before the window is shown, because accepting the prompt starts the fetch from within the
  // show sequence.
  QSignalSpy fetched(&window.modelManager(), &ModelManager::fetchedRemoteModels);
  {
    BoxAnswerer answerer(QMessageBox::Ok);
    window.show();
    ASSERT_EVENTUALLY_EQ(answerer.seen().count, 1);
    EXPECT_EQ(answerer.seen().title, "First run");
    EXPECT_TRUE(answerer.seen().text.startsWith("Welcome to Quillmere, our privacy focussed machine translation"));
    ASSERT_TRUE(fetched.wait(20000));
  }
  // Once the list has been fetched the drop-down opens by itself. It is closed again so that the
  // popup does not take the input of the steps that follow.
  ASSERT_EVENTUALLY(form().localModels->view()->isVisible());
  form().localModels->hidePopup();
  EXPECT_EQ(entries(form().localModels),
            (QStringList{"Press here to get started. [off]", "--", "Random (from Loopback)", "--", "Download models…"}));

  QSignalSpy installed(&window.modelManager(), &ModelManager::localModelsChanged);
  // Row 2 is the downloadable model: row 0 holds the placeholder and row 1 a separator. The slot
  // is called directly because QComboBox emits activated for a user's choice and not for an index
  // set from code.
  window.on_localModels_activated(2);
  EXPECT_TRUE(form().downloadPane->isVisibleTo(&window));
  EXPECT_FALSE(form().modelPane->isVisibleTo(&window));
  EXPECT_EQ(form().downloadLabel->text(), "Downloading Random…");
  ASSERT_TRUE(installed.wait(20000));
  ASSERT_EVENTUALLY(!form().downloadPane->isVisibleTo(&window));
  EXPECT_TRUE(form().modelPane->isVisibleTo(&window));
  ASSERT_EQ(window.modelManager().getInstalledModels().size(), 1);
  const QString path = window.modelManager().getInstalledModels()[0].path;
  // The download also makes its model the chosen one, and the single load awaited below shows that
  // the engine is given it without a further step by the user.
  EXPECT_EQ(window.settings().translation_model.value(), path);
  EXPECT_EQ(form().localModels->currentText(), "Random weights for engine tests (English to German)");
  ASSERT_EVENTUALLY_EQ(fake_->modelLoads(), 1);
}

// QProgressBar counts in int, so a total can be shown from 1 up to 2147483647. That largest value
// still gets a real bar, while 2147483648, one more, falls back to the busy bar, as do 0 and the
// -1 that Qt reports for an unknown size.
TEST_F(MainWindowTest, DownloadProgressShowsABusyBarWhenTheTotalIsUnknownOrTooLarge) {
  MainWindow& window = open();
  const struct {
    qint64 received, total;
    int maximum, value;  // maximum 0: the busy animation
  } cases[] = {{1000, 5000, 5000, 1000}, {5000, 5000, 5000, 5000}, {10, -1, 0, 0},
               {10, 0, 0, 0},           {1000, 3000000000LL, 0, 0}, {2147483647, 2147483647, 2147483647, 2147483647},
               {2147483648LL, 2147483648LL, 0, 0}};
  for (const auto& c : cases) {
    // Emitted directly, so sizes of several gigabytes are tried without a transfer.
    emit window.network().progressBar(c.received, c.total);
    EXPECT_EQ(form().downloadProgress->maximum(), c.maximum) << c.received << " of " << c.total;
    // A busy bar has no position worth comparing, so the value column of those cases is not read.
    if (c.maximum > 0) {
      EXPECT_EQ(form().downloadProgress->value(), c.value) << c.received << " of " << c.total;
    }
  }
}

// A transfer that announces 1000 bytes, sends 10 and stalls.
Model stallingModel(const testsupport::Server& server) {
  Model model;
  model.modelName = "Big";
  model.url = server.url("stall");
  // A digest of the right length for a transfer that never completes; the tests end it by
  // cancelling or by closing the window.
  model.checksum = QCryptographicHash::hash("never matched", QCryptographicHash::Sha256);
  return model;
}

TEST_F(MainWindowTest, CancelEndsADownloadQuietlyAndRestoresTheModelPane) {
  QDir().mkpath(sandbox() + "/www");
  testsupport::Server server(sandbox() + "/www");
  // No model is installed, but the window is never shown either, and that keeps the first-run
  // prompt away.
  MainWindow& window = open();
  QSignalSpy errors(&window.network(), &Network::error);
  window.downloadModelHelperSlot(stallingModel(server));
  EXPECT_EQ(form().downloadLabel->text(), "Downloading Big…");
  // In a window that is not shown isVisible is false for its children. isVisibleTo asks instead
  // whether the pane would appear together with the window.
  ASSERT_TRUE(form().downloadPane->isVisibleTo(&window));
  EXPECT_FALSE(form().modelPane->isVisibleTo(&window));
  QTest::qWait(300);  // under way, stalled
  ASSERT_TRUE(form().downloadPane->isVisibleTo(&window));
  form().cancelDownloadButton->click();
  ASSERT_EVENTUALLY(!form().downloadPane->isVisibleTo(&window));
  EXPECT_TRUE(form().modelPane->isVisibleTo(&window));
  EXPECT_TRUE(window.modelManager().getInstalledModels().isEmpty());
  // The spy was connected before the download began, so it covers the whole transfer including its
  // end by the button.
  EXPECT_TRUE(errors.isEmpty()) << "a cancelled transfer is no error";
}

TEST_F(MainWindowTest, SelectedWordsPaintTheirAlignedWordsAtHalfTheProbability) {
  installModel();
  {
    Settings settings;
    settings.show_alignment.setValue(true);
    settings.alignment_color.setValue(QColor(255, 0, 0));
  }
  MainWindow& window = open();
  window.resize(500, 450);
  window.show();
  // The checks below read colours from rendered pixels and positions from the text layout, so the
  // window has to be on screen at its final size first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::keyClicks(form().inputBox, "alpha beta gamma");
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("GAMMA BETA ALPHA\n"));

  // The box of the output's characters [begin, end), in viewport pixels.
  auto wordRect = [&](int begin, int end) {
    QTextCursor cursor(form().outputBox->document());
    cursor.setPosition(begin);
    const QRect first = form().outputBox->cursorRect(cursor);
    cursor.setPosition(end);
    const QRect last = form().outputBox->cursorRect(cursor);
    // Drawn in by two pixels at the sides and one at the top and bottom, so that neighbouring
    // words and the edge of the highlight do not count towards the colour.
    return QRect(QPoint(first.left() + 2, first.top() + 1), QPoint(last.left() - 2, last.bottom() - 1));
  };
  auto colourOf = [&](int begin, int end) {
    const QImage grab = form().outputBox->viewport()->grab().toImage();
    // The dominant colour of the box is its background, as the letters cover less of it than the
    // space around them.
    return windowsupport::dominantColor(grab, wordRect(begin, end));
  };
  const QColor base = colourOf(6, 10);
  const QColor red(255, 0, 0);

  // "gamma" is source word 2: "GAMMA" at 0.8, "BETA" at 0.2, "ALPHA" not at all.
  QTextCursor cursor = form().inputBox->textCursor();
  // In the input, alpha covers characters 0 to 5, beta 6 to 10 and gamma 11 to 16, so position 13
  // lies inside gamma.
  cursor.setPosition(13);
  form().inputBox->setTextCursor(cursor);
  // The highlight is painted at half the probability: 0.8 gives alpha 0.4, 0.2 gives 0.1, and
  // alpha 0 means the bare base colour. The comparison allows a small difference through near.
  auto painted = [&](int begin, int end, const QColor& colour, double alpha) {
    return windowsupport::near(colourOf(begin, end), windowsupport::blend(base, colour, alpha));
  };
  // This first check polls for the worker's answer; the two below read the same painting and need
  // no wait of their own.
  ASSERT_EVENTUALLY(painted(0, 5, red, 0.4));
  EXPECT_TRUE(painted(6, 10, red, 0.1)) << colourOf(6, 10).name().toStdString();
  EXPECT_TRUE(painted(11, 16, red, 0.0)) << colourOf(11, 16).name().toStdString();

  // A new colour repaints at once, without a new query.
  window.settings().alignment_color.setValue(QColor(0, 0, 255));
  ASSERT_EVENTUALLY(painted(0, 5, QColor(0, 0, 255), 0.4));

  // Selecting the whole source covers every target word; "ALPHA" is aligned with "alpha" at 0.8
  // and "beta" at 0.2, and shows the stronger of the two.
  cursor.setPosition(0);
  // The anchor stays at 0 while the position moves to 16, which selects the whole input.
  cursor.setPosition(16, QTextCursor::KeepAnchor);
  form().inputBox->setTextCursor(cursor);
  const QColor blue(0, 0, 255);
  ASSERT_EVENTUALLY(painted(11, 16, blue, 0.4)) << colourOf(11, 16).name().toStdString();
  EXPECT_TRUE(painted(0, 5, blue, 0.4)) << colourOf(0, 5).name().toStdString();

  // Typing makes the translation stale: the next cursor move clears the highlight.
  window.settings().translate_immediately.setValue(false);
  // The whole input is still selected from the step before, so the x replaces it.
  QTest::keyClicks(form().inputBox, "x");
  ASSERT_EVENTUALLY(painted(0, 5, red, 0.0));

  // Off removes every background.
  form().inputBox->selectAll();
  window.settings().translate_immediately.setValue(true);
  QTest::keyClicks(form().inputBox, "alpha beta gamma");
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("GAMMA BETA ALPHA\n"));
  cursor = form().inputBox->textCursor();
  // Position 1 lies in alpha, source word 0 of 3, which is aligned with the last target word at
  // 0.8; the output's characters 11 to 16 are therefore painted at 0.4.
  cursor.setPosition(1);
  form().inputBox->setTextCursor(cursor);
  ASSERT_EVENTUALLY(painted(11, 16, QColor(0, 0, 255), 0.4));
  form().actionShowAlignment->setChecked(false);
  // Checked without waiting: the highlighter is gone as soon as the action is off, and a destroyed
  // highlighter takes its paint with it. The colour is polled because the widget may repaint
  // later.
  EXPECT_EQ(window.highlighter(), nullptr);
  ASSERT_EVENTUALLY(painted(11, 16, red, 0.0));
}

// Brings three kinds of work under way before the window is destroyed: a stalled download, text
// waiting at a paused engine, and 20 alignment lookups in a row. The destructor has to end them
// all and return, in whatever state each one is.
TEST_F(MainWindowTest, ClosingWhileTranslatingDownloadingAndLookingUpEndsCleanly) {
  installModel();
  {
    Settings settings;
    settings.show_alignment.setValue(true);
  }
  QDir().mkpath(sandbox() + "/www");
  testsupport::Server server(sandbox() + "/www");
  MainWindow& window = open();
  QTest::keyClicks(form().inputBox, "one two three");
  // A finished translation is needed first, since the alignment lookups below work on the last
  // result.
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("THREE TWO ONE\n"));
  window.downloadModelHelperSlot(stallingModel(server));
  QTest::qWait(300);
  ASSERT_TRUE(form().downloadPane->isVisibleTo(&window));
  fake_->setPaused(true);
  QTest::keyClicks(form().inputBox, " four five");
  for (int i = 0; i < 20; ++i) window.on_inputBox_cursorPositionChanged();
  // A QPointer turns null when its object is deleted, so the engine's end can be checked without
  // touching freed memory, which the plain fake_ would not allow.
  QPointer<FakeEngineFront> engine = fake_;
  window_.reset();
  EXPECT_TRUE(engine.isNull());
  QTest::qWait(50);  // queued results for the gone window are dropped
}

// Checks both directions of the link: an action changes its setting, and a setting changed from
// code moves its action. The two split actions exclude each other, so triggering one has to
// uncheck the other.
TEST_F(MainWindowTest, SettingsMirrorTheirActionsAndTheGeometryIsKept) {
  MainWindow& window = open();
  EXPECT_EQ(form().splitter->orientation(), Qt::Vertical);
  EXPECT_TRUE(form().actionSplit_Vertically->isChecked());
  form().actionSplit_Horizontally->trigger();
  EXPECT_EQ(window.settings().split.value(), Qt::Horizontal);
  EXPECT_EQ(form().splitter->orientation(), Qt::Horizontal);
  EXPECT_TRUE(form().actionSplit_Horizontally->isChecked());
  EXPECT_FALSE(form().actionSplit_Vertically->isChecked());

  window.settings().sync_scrolling.setValue(false);
  EXPECT_FALSE(form().actionSyncScrolling->isChecked());
  form().actionSyncScrolling->setChecked(true);
  EXPECT_TRUE(window.settings().sync_scrolling.value());

  window.resize(640, 380);
  // The first window is gone before the second is made, so the size and the orientation can come
  // only from what was stored. 640 by 380 differs from the default of 500 by 450 and cannot be met
  // by chance.
  window_.reset();
  MainWindow& again = open();
  EXPECT_EQ(again.size(), QSize(640, 380));
  EXPECT_EQ(again.form()->splitter->orientation(), Qt::Horizontal);
}

}  // namespace

namespace {
using windowsupport::BoxAnswerer;

TEST_F(MainWindowTest, RemovingModelsKeepsOrClearsTheChoice) {
  installModel("first");
  testsupport::modelCopy(dataDirectory(), "second", {{"shortName", "en-de-second"}, {"modelName", "Second"}});
  MainWindow& window = open();
  ASSERT_EQ(window.modelManager().getInstalledModels().size(), 2);
  // Which of the two is chosen at the start is read and not assumed; the steps below work with
  // either.
  const QString chosen = window.settings().translation_model.value();
  ASSERT_FALSE(chosen.isEmpty());

  // Two rows selected in the settings dialog cannot be downloaded at once.
  TranslatorSettingsDialog& dialog = window.settingsDialog();
  dialog.show();
  QSignalSpy download(&dialog, &TranslatorSettingsDialog::downloadModel);
  dialog.form()->localModelTable->selectAll();
  {
    BoxAnswerer answerer;
    dialog.on_downloadButton_clicked();
    EXPECT_EQ(answerer.seen().title, "Warning");
    EXPECT_EQ(answerer.seen().text, "Can only download one model at a time for now. Please select just one model.");
  }
  EXPECT_TRUE(download.isEmpty());
  dialog.hide();

  // Sorts the two installed models into the chosen one and the other. The conditional in the loop
  // yields the variable that is then assigned to.
  Model other, selected;
  for (const Model& model : window.modelManager().getInstalledModels())
    (model.path == chosen ? selected : other) = model;
  // Removing a model changes the rows of the list, so the current entry is checked by its path and
  // not by its index.
  ASSERT_TRUE(window.modelManager().deleteInstalledModel(other));
  EXPECT_EQ(window.settings().translation_model.value(), chosen);
  EXPECT_EQ(form().localModels->currentData().value<Model>().path, chosen);

  ASSERT_TRUE(window.modelManager().deleteInstalledModel(selected));
  // With the last model gone the choice is emptied, and the engine is left without a model path,
  // so it cannot go on with the deleted one.
  EXPECT_EQ(window.settings().translation_model.value(), "");
  EXPECT_EQ(window.engine()->modelPath(), "");
}

// Another process removes and adds models under the running window: the list follows, and a
// model gone before it was chosen is named with the reason while the one chosen before stays.
TEST_F(MainWindowTest, TheListFollowsModelsThatAnotherProcessRemovesAndAdds) {
  installModel("first");
  testsupport::modelCopy(dataDirectory(), "second", {{"shortName", "en-fr-second"}, {"modelName", "Second"}});
  testsupport::modelCopy(dataDirectory(), "third", {{"shortName", "en-it-third"}, {"modelName", "Third"}});
  // Built outside the data directory, where the window does not look, and copied in later as if by
  // another program.
  const QString spare =
      testsupport::modelCopy(sandbox() + "/spare", "fourth", {{"shortName", "en-es-fourth"}, {"modelName", "Fourth"}});
  MainWindow& window = open();
  window.show();
  const QString first = window.settings().translation_model.value();
  const QString firstName = "Random weights for engine tests (English to German)";
  ASSERT_EQ(form().localModels->currentText(), firstName);
  QTest::keyClicks(form().inputBox, "one two");
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("TWO ONE\n"));
  // Keeps the entries that begin with a known model name, which drops the placeholder, the
  // separators and the download entry from the comparison.
  auto listed = [&] { return entries(form().localModels).filter(QRegularExpression("^(Random|Second|Third|Fourth)")); };
  ASSERT_EQ(listed(), (QStringList{firstName, "Second", "Third"}));

  // Removed from the command line while the window only waits.
  int status = -1;
  // The program is told the short name, not the folder name, and its exit status is checked so
  // that a failed removal is not taken for a window that does not follow.
  testsupport::run(QUILLMERE_PROGRAM, {"-r", "en-it-third"}, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EVENTUALLY_EQ(listed(), (QStringList{firstName, "Second"}));

  // Removed after the list was built and chosen before the window heard of it.
  const int second = form().localModels->findText("Second");
  ASSERT_GE(second, 0);
  testsupport::run(QUILLMERE_PROGRAM, {"-r", "en-fr-second"}, &status);
  ASSERT_EQ(status, 0);
  {
    BoxAnswerer answerer;
    window.on_localModels_activated(second);
    ASSERT_EVENTUALLY_EQ(answerer.seen().count, 1);
    EXPECT_EQ(answerer.seen().title, "An error occurred");
    EXPECT_EQ(answerer.seen().text, "Second cannot be used: its folder " + dataDirectory() +
                                        "/second is gone, removed by another program or by hand.");
  }
  EXPECT_EQ(window.settings().translation_model.value(), first);
  EXPECT_EQ(form().localModels->currentText(), firstName);
  EXPECT_EQ(listed(), QStringList{firstName});
  // The name in the list alone would not prove which model is loaded, so more text is typed to
  // show that the first one still translates.
  QTest::keyClicks(form().inputBox, " three");
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("THREE TWO ONE\n"));

  // Copied in by another process: listed without the drop-down being opened.
  testsupport::run("/bin/cp", {"-r", spare, dataDirectory() + "/fourth"});
  ASSERT_EVENTUALLY_EQ(listed(), (QStringList{firstName, "Fourth"}));

  // Gone by hand and the drop-down pressed before any event arrived: it opens on what is there.
  testsupport::run("/bin/rm", {"-r", dataDirectory() + "/fourth"});
  // sendEvent delivers the press within the call, without a turn of the event loop, so no notice
  // from the folder watcher can come first. The list can be right only if the window reads the
  // folders again on the press itself.
  QMouseEvent press(QEvent::MouseButtonPress, form().localModels->rect().center(), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(form().localModels, &press);
  EXPECT_EQ(listed(), QStringList{firstName});
  form().localModels->hidePopup();
  EXPECT_EQ(form().localModels->currentText(), firstName);

  // The chosen one removed: the choice goes with it, and nothing translates under no name.
  testsupport::run(QUILLMERE_PROGRAM, {"-r", "en-de-random"}, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EVENTUALLY_EQ(window.settings().translation_model.value(), QString());
  // With no model left the placeholder in row 0 becomes current. While other models are installed
  // but none is chosen the index is -1 instead.
  EXPECT_EQ(form().localModels->currentIndex(), 0) << "the placeholder of an empty list";
  EXPECT_EQ(window.engine()->modelPath(), "");
}

// The engine cannot load the chosen model: its reason is shown, the choice goes, and the model
// loaded before translates nothing under the chosen one's name.
TEST_F(MainWindowTest, AChosenModelTheEngineCannotLoadIsReportedAndTranslatesNothing) {
  unsetenv("QUILLMERE_FAKE_TRANSLATOR");
  const QString model = dataDirectory() + "/en-de";
  QDir().mkpath(model);
  for (const QString& name : QDir(testsupport::sourceDir() + "/tools/reference/models/en-de").entryList(QDir::Files))
    ASSERT_TRUE(QFile::copy(testsupport::sourceDir() + "/tools/reference/models/en-de/" + name, model + "/" + name));
  // The folder name sorts behind en-de, and the test relies on en-de being the model taken at the
  // start.
  const QString broken =
      testsupport::modelCopy(dataDirectory(), "zz-broken", {{"shortName", "en-fr-broken"}, {"modelName", "Broken"}});
  // With just the configuration gone the description remains, so the model is still listed and can
  // be picked, and the failure comes from the engine when it loads.
  ASSERT_TRUE(QFile::remove(broken + "/config.kwantmul8bitalpha.yml"));
  window_ = std::make_unique<MainWindow>(nullptr, nullptr);
  window_->show();
  ASSERT_EQ(window_->settings().translation_model.value(), model);
  QTest::keyClicks(form().inputBox, "The file could not be saved.");
  ASSERT_EVENTUALLY_EQ(form().outputBox->toPlainText(), QString("Die Datei konnte nicht gespeichert werden.\n"));

  {
    BoxAnswerer answerer;
    window_->on_localModels_activated(form().localModels->findText("Broken"));
    ASSERT_EVENTUALLY_EQ(answerer.seen().count, 1);
    EXPECT_EQ(answerer.seen().text,
              "The model folder " + broken + " holds no configuration file config.kwantmul8bitalpha.yml.");
  }
  // Polled, as the choice is dropped after the failed load has been reported.
  ASSERT_EVENTUALLY_EQ(window_->settings().translation_model.value(), QString());
  EXPECT_EQ(form().localModels->currentIndex(), -1);
  EXPECT_EQ(window_->engine()->modelPath(), "");
  form().inputBox->selectAll();
  {
    BoxAnswerer answerer;
    QTest::keyClicks(form().inputBox, "Open file");
    // A fixed wait, so that a translation by the model loaded earlier would have time to show up;
    // the unchanged output below proves that none came.
    QTest::qWait(500);
    EXPECT_EQ(answerer.seen().text,
              "You need to pick a translation model first. You can do that through the drop down menu on top.");
  }
  form().localModels->hidePopup();
  EXPECT_EQ(form().outputBox->toPlainText(), QString("Die Datei konnte nicht gespeichert werden.\n"));
}

}  // namespace

namespace {
// A file that cannot be opened fails the test but does not end it: an empty object is returned,
// and the caller goes on with its other paths.
QJsonObject readManifest(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return QJsonDocument::fromJson(file.readAll()).object();
}

// The ids come from a QSet, whose order is not fixed, so they are sorted before comparing. A
// missing key gives an empty list.
QStringList sortedStrings(const QJsonValue& array) {
  QStringList out;
  for (const QJsonValue& value : array.toArray()) out << value.toString();
  out.sort();
  return out;
}

// Kept outside the fixture because a Qt message handler is a plain function and cannot carry an
// object with it.
QStringList warnings;
void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg) warnings << message;
}

class ManifestRefreshTest : public MainWindowTest {
protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    for (const char* folder : {"/.mozilla", "/config/chromium", "/config/google-chrome"}) {
      // The path may be a folder of manifests or a plain file standing in its place. Each of the
      // two calls handles one case and leaves the other alone, so manifests found later were
      // written by the test's own window.
      QFile::remove(sandbox() + folder);
      QDir(sandbox() + folder).removeRecursively();
    }
  }
  void TearDown() override {
    // A file left here would keep later tests from making the folder. Where a real folder stands
    // this call does nothing.
    QFile::remove(sandbox() + "/.mozilla");
    MainWindowTest::TearDown();
  }
};
}  // namespace

// Every start writes the manifests again from the allowed clients in the settings: a stale
// manifest is replaced, and each browser family gets only the ids of its own form.
TEST_F(ManifestRefreshTest, EveryStartRewritesTheManifestsFromTheAllowedClients) {
  const QString firefox = sandbox() + "/.mozilla/native-messaging-hosts/quillmere.json";
  const QString chromium = sandbox() + "/config/google-chrome/NativeMessagingHosts/quillmere.json";
  QDir().mkpath(QFileInfo(firefox).absolutePath());
  QFile stale(firefox);
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.write("{\"name\": \"quillmere\", \"path\": \"/old/place\"}");
  stale.close();
  {
    Settings settings;
    // One id has the form with an @ sign and two have the form of 32 letters. The first may appear
    // only under the allowed extensions, the other two only under the allowed origins.
    settings.native_messaging_clients.setValue(
        QSet<QString>{"extra@example.org", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "jlkbjdhhohjpnlcllmfohgbfjjoabjec"});
  }
  // The window is not shown and no events are processed before the files are read, so the
  // constructor itself must have written them.
  open();
  const QStringList paths{firefox, chromium, dataDirectory() + "/quillmere-firefox.json",
                          dataDirectory() + "/quillmere-chromium.json",
                          sandbox() + "/config/chromium/NativeMessagingHosts/quillmere.json"};
  for (const QString& path : paths) {
    const QJsonObject manifest = readManifest(path);
    EXPECT_EQ(manifest.value("name").toString(), "quillmere") << path.toStdString();
    EXPECT_EQ(manifest.value("type").toString(), "stdio");
    // For the Firefox file this also shows that the stale path was replaced and not kept beside
    // the new keys.
    EXPECT_EQ(manifest.value("path").toString(), QCoreApplication::applicationFilePath());
    if (path.contains("firefox") || path.contains("mozilla"))
      EXPECT_EQ(sortedStrings(manifest.value("allowed_extensions")), QStringList{"extra@example.org"});
    else
      EXPECT_EQ(sortedStrings(manifest.value("allowed_origins")),
                (QStringList{"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/",
                             "chrome-extension://jlkbjdhhohjpnlcllmfohgbfjjoabjec/"}));
  }

  // A client removed from the settings is gone from the manifests after the next refresh.
  window_->settings().native_messaging_clients.setValue(QSet<QString>{"jlkbjdhhohjpnlcllmfohgbfjjoabjec"});
  // Called by hand in place of another start. The Firefox manifest is still written when no id of
  // its form is left, with an empty list, so a withdrawn client does not live on in an old file.
  EXPECT_TRUE(window_->registerNativeMessagingAppManifest());
  EXPECT_TRUE(readManifest(firefox).value("allowed_extensions").toArray().isEmpty());
  EXPECT_EQ(sortedStrings(readManifest(chromium).value("allowed_origins")),
            QStringList{"chrome-extension://jlkbjdhhohjpnlcllmfohgbfjjoabjec/"});
}

// A manifest folder that cannot be made (a file stands in its place) is a failure, with the
// folder named in the log, and the window starts all the same.
TEST_F(ManifestRefreshTest, AFolderThatCannotBeMadeIsReportedAndLogged) {
  QFile blocker(sandbox() + "/.mozilla");
  // Opening for writing creates the empty file, and a folder of the same name can then no longer
  // be made.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The list is shared by the whole program and may hold messages from earlier tests.
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
  open();
  const bool written = window_->registerNativeMessagingAppManifest();
  // Put back before the checks, so that later messages take their usual way again.
  qInstallMessageHandler(previous);
  EXPECT_FALSE(written);
  EXPECT_TRUE(window_->isEnabled());
  const QString folder = sandbox() + "/.mozilla/native-messaging-hosts";
  // Two warnings name the folder because the manifests are written twice here, once as the window
  // starts and once by the direct call.
  EXPECT_GE(warnings.filter(folder).size(), 2) << warnings.join('\n').toStdString();
}
