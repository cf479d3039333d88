/*
 * Ties the main window's widgets to the settings, the model manager, the network and the
 * translation engine. Most choices are only written to a setting; handlers connected in the
 * constructor then update the widgets and hand the model to the engine. Input text goes to the
 * engine, and the finished translation comes back by signal, is shown and is kept for alignment
 * lookups. Cursor moves send that translation to the alignment worker, whose answer colours the
 * opposite text box. A download passes from the model list through the network to the model
 * manager, and the installed path becomes the selected model.
 */
#include "main_window.h"

#include <QAbstractScrollArea>
#include <QDebug>
#include <QEvent>
#include <QFileInfo>
#include <QFontDialog>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QSvgRenderer>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <limits>
#include <thread>

#include "choice_lists.h"
#include "fake_engine_front.h"
#include "native_msg_manager.h"
#include "ui_main_window.h"

// Carries over the relative position, not the line: at 50 of 200, a target with a maximum of 80 is
// set to 20. A source that cannot scroll has a maximum of 0, which would be a division by zero, so
// the target goes to its top instead.
void syncScrollPositions(QAbstractScrollArea* from, QAbstractScrollArea* to) {
  QScrollBar* source = from->verticalScrollBar();
  QScrollBar* target = to->verticalScrollBar();
  if (source->maximum() == 0) {
    target->setValue(target->minimum());
    return;
  }
  const float ratio = static_cast<float>(source->value()) / static_cast<float>(source->maximum());
  target->setValue(static_cast<int>(static_cast<float>(target->maximum()) * ratio));
}

MainWindow::MainWindow(QWidget* parent, EngineFront* engine)
    : MainWindow(std::make_unique<AppCore>(), nullptr, parent, engine) {}

MainWindow::MainWindow(AppCore& core, QWidget* parent, EngineFront* engine)
    : MainWindow(nullptr, &core, parent, engine) {}

// Exactly one of `own` and `shared` is set by the two public constructors. The initialiser of
// engine_ reads `own`, so it has to run before ownCore_ moves from it, while settings_, network_
// and models_ need ownCore_ already filled. Initialisation follows the order of declaration in the
// class, so moving these members there can leave a null core to be read.
MainWindow::MainWindow(std::unique_ptr<AppCore> own, AppCore* shared, QWidget* parent, EngineFront* engine)
    : QMainWindow(parent),
      ui_(new Ui::MainWindow),
      alignmentWorker_(new AlignmentWorker(this)),
      engine_(engine ? engine : createEngineFront(this, (shared ? *shared : *own).translation())),
      ownCore_(std::move(own)),
      settings_((shared ? *shared : *ownCore_).settings()),
      network_((shared ? *shared : *ownCore_).network()),
      models_((shared ? *shared : *ownCore_).models()),
      settingsDialog_(this, &settings_, &models_) {
  // An engine passed in becomes a child of the window and is deleted with it, like one created
  // here.
  if (engine) engine->setParent(this);
  settingsDialog_.proxy()->setTableBase(palette().color(QPalette::Base));
  ui_->setupUi(this);

  // The resources of a static library are not registered on their own.
  Q_INIT_RESOURCE(ui_resources);
  QSvgRenderer logo(QStringLiteral(":/quillmere/logo.svg"));
  QImage icon(1024, 1024, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels, and the logo need not cover them all.
  icon.fill(Qt::transparent);
  {
    // The block ends the painter before the image is converted; an image should not be used
    // elsewhere while it is still painted on.
    QPainter painter(&icon);
    logo.render(&painter);
  }
  setWindowIcon(QPixmap::fromImage(icon));

  ui_->statusbar->addPermanentWidget(ui_->pendingIndicator, 0);
  ui_->pendingIndicator->hide();
  updateSelectedModel();
  ui_->downloadPane->hide();
  ui_->modelPane->show();
  settingsDialog_.hide();

  updateLocalModels();
  // A stored model that is gone is dropped; with none stored the first installed one is taken.
  const QString stored = settings_.translation_model.value();
  if (!stored.isEmpty() && !models_.getInstalledModelByPath(stored)) settings_.translation_model.setValue(QString());
  // No handler of this window listens to translation_model yet, so these corrections start no
  // load; the engine gets the final value from the applyModelSettings() call further down.
  if (settings_.translation_model.value().isEmpty() && !models_.getInstalledModels().isEmpty())
    settings_.translation_model.setValue(models_.getInstalledModels().front().path);

  connect(this, &MainWindow::launched, this, &MainWindow::registerNativeMessagingAppManifest);
  connect(&models_, &ModelManager::error, this, &MainWindow::popupError);
  connect(&models_, &ModelManager::localModelsChanged, this, &MainWindow::updateLocalModels);
  connect(&models_, &ModelManager::fetchingRemoteModels, this, &MainWindow::updateLocalModels);
  connect(&models_, &ModelManager::fetchedRemoteModels, this, &MainWindow::updateLocalModels);
  // Has to be the signal sent before the removal, because the handler reads the rows that are
  // about to go.
  connect(&models_, &ModelManager::rowsAboutToBeRemoved, this, &MainWindow::unselectRemovedModel);
  connect(&modelFolders_, &QFileSystemWatcher::directoryChanged, this, [this] { followModelFolders(false); });
  watchModelFolders();  // the core has just read them
  ui_->localModels->installEventFilter(this);
  connect(&network_, &Network::error, this, [this](const QString& message) { popupError(message); });
  connect(&network_, &Network::progressBar, this, &MainWindow::showDownloadProgress);
  connect(&network_, &Network::downloadComplete, this, &MainWindow::installDownloadedModel);
  connect(&settingsDialog_, &TranslatorSettingsDialog::downloadModel, this, &MainWindow::downloadModelHelperSlot);
  connect(engine_, &EngineFront::pendingChanged, ui_->pendingIndicator, &QWidget::setVisible);
  connect(engine_, &EngineFront::error, this, &MainWindow::popupError);
  connect(engine_, &EngineFront::translationReady, this, &MainWindow::presentTranslation);
  connect(engine_, &EngineFront::modelFailed, this, &MainWindow::dropFailedModel);
  connect(alignmentWorker_, &AlignmentWorker::ready, this, &MainWindow::presentAlignments);
  // Connected after updateLocalModels(), so the list is already rebuilt when it pops up. With the
  // settings dialog open it stays closed.
  connect(&models_, &ModelManager::fetchedRemoteModels, this, [this] {
    if (!models_.getRemoteModels().isEmpty() && !settingsDialog_.isVisible()) ui_->localModels->showPopup();
  });

  // Each checkable action mirrors its setting both ways.
  connect(
      ui_->actionTranslateImmediately, &QAction::toggled, this,
      [this](bool on) { settings_.translate_immediately.setValue(on); }, Qt::DirectConnection);
  // Runs on each change of the setting and once below for the stored value. setChecked() emits
  // nothing for a state the action already has, which ends the round trip between action and
  // setting. The translate button is shown only while immediate translation is off.
  auto showTranslateImmediately = [this] {
    const bool on = settings_.translate_immediately.value();
    ui_->actionTranslateImmediately->setChecked(on);
    ui_->translateButton->setVisible(!on);
  };
  connect(&settings_.translate_immediately, &Setting::valueChanged, this, showTranslateImmediately,
          Qt::DirectConnection);
  showTranslateImmediately();

  connect(
      ui_->actionShowAlignment, &QAction::toggled, this, [this](bool on) { settings_.show_alignment.setValue(on); },
      Qt::DirectConnection);
  connect(
      &settings_.show_alignment, &Setting::valueChanged, this,
      [this] { toggleAlignmentHighlighter(settings_.show_alignment.value()); }, Qt::DirectConnection);
  toggleAlignmentHighlighter(settings_.show_alignment.value());

  connect(&settings_.alignment_color, &Setting::valueChanged, this, [this](const QString&, const QVariant& value) {
    // There is no highlighter while alignments are switched off; the next one reads the stored
    // colour when it is created.
    if (highlighter_) highlighter_->setColor(value.value<QColor>());
  });

  connect(
      ui_->actionSyncScrolling, &QAction::toggled, this, [this](bool on) { settings_.sync_scrolling.setValue(on); },
      Qt::DirectConnection);
  auto showSyncScrolling = [this] {
    const bool on = settings_.sync_scrolling.value();
    ui_->actionSyncScrolling->setChecked(on);
    if (on) syncScrollPositions(ui_->inputBox, ui_->outputBox);
  };
  connect(&settings_.sync_scrolling, &Setting::valueChanged, this, showSyncScrolling, Qt::DirectConnection);
  showSyncScrolling();

  auto showSplit = [this] {
    // Any stored value other than Qt::Horizontal counts as vertical, so exactly one of the two
    // actions is checked.
    const Qt::Orientation orientation = settings_.split.value() == Qt::Horizontal ? Qt::Horizontal : Qt::Vertical;
    ui_->splitter->setOrientation(orientation);
    ui_->actionSplit_Horizontally->setChecked(orientation == Qt::Horizontal);
    ui_->actionSplit_Vertically->setChecked(orientation == Qt::Vertical);
  };
  connect(&settings_.split, &Setting::valueChanged, this, showSplit, Qt::DirectConnection);
  showSplit();

  const QByteArray geometry = settings_.window_geometry.value();
  if (!geometry.isEmpty()) restoreGeometry(geometry);

  connect(&settings_.translation_model, &Setting::valueChanged, this, &MainWindow::updateSelectedModel,
          Qt::DirectConnection);
  updateSelectedModel();
  connect(&settings_.cpu_cores, &Setting::valueChanged, this, &MainWindow::applyModelSettings, Qt::DirectConnection);
  connect(&settings_.workspace, &Setting::valueChanged, this, &MainWindow::applyModelSettings, Qt::DirectConnection);
  applyModelSettings();
  // Connected after updateSelectedModel(), so on a change of model the list follows first and the
  // engine second. Connecting it only after the call above leaves that one call to hand over the
  // initial model.
  connect(&settings_.translation_model, &Setting::valueChanged, this, &MainWindow::applyModelSettings,
          Qt::DirectConnection);

  auto followInput = [this] {
    if (settings_.sync_scrolling.value()) syncScrollPositions(ui_->inputBox, ui_->outputBox);
  };
  connect(ui_->inputBox->verticalScrollBar(), &QScrollBar::valueChanged, this, followInput);
  // Queued, so the scroll positions are compared after the edit or key press that moved the cursor
  // has been dealt with.
  connect(ui_->inputBox, &QPlainTextEdit::cursorPositionChanged, this, followInput, Qt::QueuedConnection);

  // Emitted inside the constructor, so only connections made above hear it; a caller that connects
  // afterwards does not.
  emit launched();
}

MainWindow::~MainWindow() {
  const QByteArray geometry = saveGeometry();
  if (geometry != settings_.window_geometry.value()) settings_.window_geometry.setValue(geometry);
  // A transfer still running must not report into a window that is going away.
  if (download_) {
    download_->disconnect(this);
    download_->abort();
  }
  network_.disconnect(this);
  // Frees only the structure of pointers; the widgets are children of the window and go with it.
  // The pointer is cleared because eventFilter() and presentAlignments() test it before they use a
  // widget.
  delete ui_;
  ui_ = nullptr;
}

void MainWindow::enableTranslateControls(bool enabled) {
  ui_->translateAction->setEnabled(enabled);
  ui_->translateButton->setEnabled(enabled);
}

// Handles a change of model, worker count or workspace alike: each sends the complete set to the
// engine.
void MainWindow::applyModelSettings() {
  TranslationSettings record = settings_.translationSettings();
  // Values outside the offered lists (0 among them) would reach the engine as is.
  record.cpu_cores = nearestChoice(threadChoices(Settings::usableProcessors()),
                                   static_cast<unsigned>(std::min<quint64>(record.cpu_cores, UINT_MAX)));
  record.workspace =
      nearestChoice(memoryChoices(), static_cast<unsigned>(std::min<quint64>(record.workspace, UINT_MAX)));
  const QString model = settings_.translation_model.value();
  // An empty path is passed on too, so that the engine's modelPath() does not keep naming a model
  // that is no longer chosen.
  engine_->setModel(model, record);
  if (!model.isEmpty() && settings_.translate_immediately.value()) translate();
}

// The on_<object>_<signal> slots have no connect() in the constructor: setupUi() binds them by
// name, so renaming a widget or a slot silently breaks the link.
void MainWindow::on_inputBox_textChanged() {
  if (settings_.translate_immediately.value()) translate();
}

void MainWindow::on_translateAction_triggered() { translate(); }

void MainWindow::on_translateButton_clicked() { translate(); }

void MainWindow::translate() { translate(ui_->inputBox->toPlainText()); }

// The controls stay disabled from here until presentTranslation() enables them.
void MainWindow::translate(QString input) {
  enableTranslateControls(false);
  // Asks the engine rather than the setting, since the engine is what has to do the work.
  if (engine_->modelPath().isEmpty()) {
    // The controls come back at once: no translation will arrive to enable them.
    enableTranslateControls(true);
    if (models_.getInstalledModels().isEmpty()) {
      showFirstRunPrompt();
    } else {
      popupError(tr("You need to pick a translation model first. You can do that through the drop down menu on top."));
      ui_->localModels->showPopup();
    }
    return;
  }
  engine_->translate(input);
}

void MainWindow::presentTranslation(Translation translation) {
  translation_ = translation;
  {
    // The output bar's signals are held only while the text is replaced. The block must end before
    // the scroll positions are matched, because the text box scrolls in answer to its bar's
    // valueChanged.
    QSignalBlocker blocker(ui_->outputBox->verticalScrollBar());
    ui_->outputBox->setPlainText(translation.targetText() + "\n");
  }
  if (settings_.sync_scrolling.value()) syncScrollPositions(ui_->inputBox, ui_->outputBox);
  // on_inputBox_cursorPositionChanged() reads this flag: while it is clear, cursor positions are
  // looked up in translation_, and the next edit sets it again.
  ui_->inputBox->document()->setModified(false);
  enableTranslateControls(true);
  if (translation.wordsPerSecond() != 0)
    ui_->statusbar->showMessage(tr("Translation speed: %1 words per second.").arg(translation.wordsPerSecond()));
  else
    ui_->statusbar->clearMessage();
}

void MainWindow::on_fontAction_triggered() {
  bool ok = false;
  const QFont chosen = QFontDialog::getFont(&ok, font(), nullptr);
  if (ok) setFont(chosen);
}

void MainWindow::on_actionTranslator_Settings_triggered() { settingsDialog_.show(); }

// Stores the choice only; showSplit in the constructor hears the change and turns the splitter.
void MainWindow::on_actionSplit_Horizontally_triggered() { settings_.split.setValue(Qt::Horizontal); }

void MainWindow::on_actionSplit_Vertically_triggered() { settings_.split.setValue(Qt::Vertical); }

void MainWindow::popupError(QString error) {
  QMessageBox::critical(this, tr("An error occurred"), error, QMessageBox::Ok);
}

void MainWindow::popupWarning(QString warning) { QMessageBox::warning(this, tr("Warning"), warning, QMessageBox::Ok); }

bool MainWindow::registerNativeMessagingAppManifest() {
  // Refreshed at every start, so the manifests follow the executable when it moves; the writer
  // logs what it could not write. Under the settings lock, from the stored set, as a change writes
  // them: a client that another process allowed meanwhile is never left out.
  return NativeMsgManager().registerStoredClients(settings_.native_messaging_clients);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // The constructor takes this colour from the palette once, so a later change of theme has to be
  // passed on by hand.
  if (event->type() == QEvent::PaletteChange) settingsDialog_.proxy()->setTableBase(palette().color(QPalette::Base));
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // After the window is on screen. The model folders that could not be read were met before
  // this window listened to the manager; they are shown once.
  if (!scanProblemsShown_ && !models_.getScanProblems().isEmpty()) {
    // Set before the timer fires, so a second show event in between does not queue the message
    // twice.
    scanProblemsShown_ = true;
    QTimer::singleShot(0, this, [this] { popupError(models_.getScanProblems().join("\n\n")); });
  }
  // Queued on every show, but the prompt returns at once when a model is installed. Deferring it
  // lets the show event finish before the dialog blocks.
  QTimer::singleShot(0, this, &MainWindow::showFirstRunPrompt);
}

void MainWindow::showFirstRunPrompt() {
  if (!models_.getInstalledModels().isEmpty()) return;
  QMessageBox box(QMessageBox::NoIcon, tr("First run"),
                  tr("Welcome to Quillmere, our privacy focussed machine translation system!\n\n"
                     "It looks like you don't have any translation models currently installed.\n\n"
                     "Would you like to connect to the Internet to see a list of available translation models?"),
                  QMessageBox::Ok | QMessageBox::Cancel, this);
  box.setObjectName("firstRunPrompt");
  // Accepting fetches only the list of models; its arrival opens the drop-down through the handler
  // in the constructor.
  if (box.exec() == QMessageBox::Ok) models_.fetchRemoteModels();
}

// Rebuilds the whole list: installed models, then what can be fetched or downloaded, then updates.
// The box is kept silent meanwhile, so clearing and refilling it does not look like a change of
// selection to listeners.
void MainWindow::updateLocalModels() {
  QComboBox* box = ui_->localModels;
  QSignalBlocker blocker(box);
  box->clear();
  auto disableLast = [box] {
    if (auto* model = qobject_cast<QStandardItemModel*>(box->model())) model->item(box->count() - 1)->setEnabled(false);
  };
  const QList<Model>& installed = models_.getInstalledModels();
  if (installed.isEmpty()) {
    // With nothing installed this entry sits at index 0, which updateSelectedModel() relies on.
    box->addItem(tr("Press here to get started."));
    disableLast();
  }
  for (const Model& model : installed)
    box->addItem(model.outdated() ? tr("%1 (outdated)").arg(model.modelName) : model.modelName,
                 QVariant::fromValue(model));
  box->insertSeparator(box->count());

  // An int as item data tells this entry from the models; on_localModels_activated() decides by
  // the type of the data.
  const QVariant fetchEntry(static_cast<int>(FetchRemoteModels));
  if (!models_.getRemoteModels().isEmpty()) {
    if (models_.getNewModels().isEmpty()) {
      box->addItem(tr("No other models available online"));
    } else {
      const QSettingsMap repositories = settings_.newrepos.value();
      for (const Model& model : models_.getNewModels()) {
        const auto repository = repositories.constFind(model.repositoryUrl);
        // A repository that is not in the settings is shown by its address instead of its name.
        const QString origin = repository != repositories.constEnd() ? repository->name : model.repositoryUrl;
        box->addItem(tr("%1 (from %2)").arg(model.modelName, origin), QVariant::fromValue(model));
      }
      box->insertSeparator(box->count());
      box->addItem(tr("Download models…"), fetchEntry);
    }
  } else if (!models_.isFetching()) {
    box->addItem(tr("Download models…"), fetchEntry);
  } else {
    box->addItem(tr("Downloading model list…"));
    disableLast();
  }
  if (!models_.getUpdatedModels().isEmpty()) {
    box->insertSeparator(box->count());
    for (const Model& model : models_.getUpdatedModels())
      box->addItem(tr("%1 (update available)").arg(model.modelName), QVariant::fromValue(model));
  }
  // Clearing the box lost its current entry, so the selection is looked up again from the setting.
  updateSelectedModel();
}

void MainWindow::updateSelectedModel() {
  QComboBox* box = ui_->localModels;
  if (models_.getInstalledModels().isEmpty()) {
    box->setCurrentIndex(0);
    return;
  }
  const QString selected = settings_.translation_model.value();
  // An empty setting must not enter the search: it would match an entry with an empty path, which
  // stands for a model still to be downloaded.
  if (!selected.isEmpty()) {
    for (int i = 0; i < box->count(); ++i) {
      const QVariant data = box->itemData(i);
      if (data.canConvert<Model>() && data.userType() == qMetaTypeId<Model>() && data.value<Model>().path == selected) {
        box->setCurrentIndex(i);
        return;
      }
    }
  }
  // No entry matches, so the box shows none rather than a model that is not in use.
  box->setCurrentIndex(-1);
}

void MainWindow::on_localModels_activated(int index) {
  const QVariant data = ui_->localModels->itemData(index);
  if (data.userType() == qMetaTypeId<Model>()) {
    // A copy, because the rescan below can rebuild the list this entry came from.
    const Model model = data.value<Model>();
    if (model.path.isEmpty()) {
      downloadModelHelperSlot(model);
      return;
    }
    // Gone since the list was built, the entry among them: the model chosen before stays.
    followModelFolders(false);
    if (!models_.getInstalledModelByPath(model.path)) {
      if (QFileInfo::exists(model.path))
        popupError(tr("%1 cannot be used: its folder %2 no longer holds a usable model_info.json.")
                       .arg(model.modelName, model.path));
      else
        popupError(tr("%1 cannot be used: its folder %2 is gone, removed by another program or by hand.")
                       .arg(model.modelName, model.path));
      return;
    }
    // Only the setting is written; its handlers move the list and load the model.
    settings_.translation_model.setValue(model.path);
  } else if (data.userType() == QMetaType::Int && data.toInt() == FetchRemoteModels) {
    models_.fetchRemoteModels();
  } else {
    qDebug() << "Unknown option: " << data;
  }
}

void MainWindow::followModelFolders(bool reportProblems) {
  // The rescan comes first and the watch list is renewed after it, so folders that appeared or
  // went are picked up for the next change.
  models_.rescanLocalModels(reportProblems);
  watchModelFolders();
}

void MainWindow::watchModelFolders() {
  // Installs that are under way stage in folders that change with every file they unpack.
  QStringList folders{models_.getDataDir().absolutePath()};
  // Each model folder is watched by itself because the watcher does not look into subfolders: a
  // file changed inside one would not be reported for the data folder. With "a" and "extracting-b"
  // present, the data folder and "a" are watched.
  for (const QFileInfo& entry : models_.getDataDir().entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
    if (!entry.fileName().startsWith("extracting-")) folders << entry.absoluteFilePath();
  // Only the difference: a folder unwatched for a moment could change unseen.
  const QStringList watched = modelFolders_.directories();
  QStringList gone;
  for (const QString& folder : watched)
    if (!folders.contains(folder)) gone << folder;
  // QFileSystemWatcher prints a warning when it is given an empty list, hence the test here and
  // below.
  if (!gone.isEmpty()) modelFolders_.removePaths(gone);
  // The watcher drops a folder that was deleted, so one created again under the same name is
  // missing from `watched` and gets added anew.
  QStringList added;
  for (const QString& folder : folders)
    if (!watched.contains(folder)) added << folder;
  if (!added.isEmpty()) modelFolders_.addPaths(added);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Before the drop-down opens, or a key or the wheel moves its choice, it shows what is there now.
  if (ui_ && watched == ui_->localModels &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress ||
       event->type() == QEvent::Wheel))
    followModelFolders(true);
  // The event is passed on, so the box still opens or moves, now over the refreshed list.
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::dropFailedModel(const QString& modelPath) {
  // The engine holds no model now; the choice goes, so that no label stands over what it cannot do.
  if (modelPath == settings_.translation_model.value()) settings_.translation_model.setValue(QString());
}

void MainWindow::unselectRemovedModel(const QModelIndex&, int first, int last) {
  const QString selected = settings_.translation_model.value();
  if (selected.isEmpty()) return;
  // Both ends are inclusive, as in Qt's row signals, and the rows can still be read at this point.
  for (int row = first; row <= last; ++row) {
    const QVariant data = models_.data(models_.index(row, 0), Qt::UserRole);
    if (data.userType() == qMetaTypeId<Model>() && data.value<Model>().path == selected) {
      settings_.translation_model.setValue(QString());
      return;
    }
  }
}

void MainWindow::showDownloadPane(bool downloading) {
  // Picking a model to download moved the box onto that entry; this puts it back on the model in
  // use before the pane reappears.
  if (!downloading) updateSelectedModel();
  ui_->downloadPane->setVisible(downloading);
  ui_->modelPane->setVisible(!downloading);
}

void MainWindow::downloadModelHelperSlot(Model model) {
  ui_->downloadLabel->setText(tr("Downloading %1…").arg(model.modelName));
  // Also ends the busy animation that a previous download of unknown size may have left, since
  // that uses an empty range.
  ui_->downloadProgress->setRange(0, 100);
  ui_->downloadProgress->setValue(0);
  ui_->cancelDownloadButton->setEnabled(true);
  showDownloadPane(true);
  // Travels with the transfer as its extra data and comes back in installDownloadedModel(), so the
  // package can be tied to its source.
  ModelMeta origin;
  origin.modelUrl = model.url;
  origin.repositoryUrl = model.repositoryUrl;
  qDebug() << "Downloading:" << model;
  QNetworkReply* reply =
      network_.fetchToFile(QUrl(model.url, QUrl::TolerantMode), model.checksum, QVariant::fromValue(origin));
  // Without a reply no finished signal will come, so the model pane is restored here.
  if (!reply) {
    showDownloadPane(false);
    return;
  }
  download_ = reply;
  // finished is sent after success, failure and abort alike, so the pane comes back however the
  // transfer ends.
  connect(reply, &QNetworkReply::finished, this, [this] { showDownloadPane(false); });
}

void MainWindow::on_cancelDownloadButton_clicked() {
  // An aborted transfer reports nothing; its end restores the model pane.
  if (download_) download_->abort();
}

void MainWindow::showDownloadProgress(qint64 received, qint64 total) {
  // An unknown total, or one the bar's int range cannot hold, shows the busy animation.
  if (total <= 0 || total > std::numeric_limits<int>::max()) {
    ui_->downloadProgress->setRange(0, 0);
    return;
  }
  ui_->downloadProgress->setRange(0, static_cast<int>(total));
  ui_->downloadProgress->setValue(static_cast<int>(std::clamp<qint64>(received, 0, total)));
}

void MainWindow::installDownloadedModel(QFile* file, QString filename, QVariant extradata) {
  const ModelMeta origin = extradata.canConvert<ModelMeta>() ? extradata.value<ModelMeta>() : ModelMeta();
  const std::optional<Model> model = models_.installPackage(file, origin, filename);
  // A failed install leaves the selection alone. The path can equal the stored one when a package
  // replaces the selected model, and AlwaysEmit asks for the change signal even then, so that the
  // engine is handed the model again.
  if (model) settings_.translation_model.setValue(model->path, AlwaysEmit);
}

void MainWindow::on_inputBox_cursorPositionChanged() {
  if (translation_.isEmpty() || !highlighter_) return;
  if (ui_->inputBox->document()->isModified()) {
    // Edited text no longer fits the stored translation. The worker answers an empty translation
    // with an empty result, which clears the highlight, and the query also replaces a lookup still
    // waiting.
    alignmentWorker_->submitQuery(Translation(), Translation::SourceToTarget, 0, 0);
    return;
  }
  const QTextCursor cursor = ui_->inputBox->textCursor();
  alignmentWorker_->submitQuery(translation_, Translation::SourceToTarget, cursor.position(), cursor.anchor());
}

void MainWindow::on_outputBox_cursorPositionChanged() {
  // Replacing the output text moves its cursor too; the focus test keeps such moves from taking
  // the highlight away from the input side.
  if (translation_.isEmpty() || !highlighter_ || !ui_->outputBox->hasFocus()) return;
  const QTextCursor cursor = ui_->outputBox->textCursor();
  alignmentWorker_->submitQuery(translation_, Translation::TargetToSource, cursor.position(), cursor.anchor());
}

void MainWindow::presentAlignments(QVector<WordAlignment> alignments, Translation::Direction direction) {
  // A result can still be on its way when highlighting is switched off or the window closes.
  if (!highlighter_ || !ui_) return;
  // The highlight belongs on the side opposite the cursor: a lookup from target to source colours
  // the input box.
  QWidget* target = direction == Translation::TargetToSource ? static_cast<QWidget*>(ui_->inputBox) : ui_->outputBox;
  QTextDocument* document =
      direction == Translation::TargetToSource ? ui_->inputBox->document() : ui_->outputBox->document();
  // Formatting can make a text box report a change. From the input box that would start a
  // translation while immediate translation is on, so its signals are held.
  QSignalBlocker blocker(target);
  highlighter_->attachDocument(document);
  highlighter_->applyAlignments(alignments);
}

void MainWindow::toggleAlignmentHighlighter(bool on) {
  ui_->actionShowAlignment->setChecked(on);
  if (on) {
    // Already on: the present highlighter is kept, so a repeated call does not create a second
    // one.
    if (highlighter_) return;
    QSignalBlocker blocker(ui_->outputBox);
    highlighter_ = new AlignmentHighlighter(this);
    highlighter_->setColor(settings_.alignment_color.value().value<QColor>());
    highlighter_->applyAlignments({});
    // Looks up the current cursor at once instead of waiting for the next move; without a
    // translation it does nothing.
    on_inputBox_cursorPositionChanged();
  } else if (highlighter_) {
    highlighter_->deleteLater();
    // Cleared at once although the object is deleted later, so that results still arriving are
    // ignored.
    highlighter_ = nullptr;
  }
}
