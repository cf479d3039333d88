#pragma once

#include <QFileSystemWatcher>
#include <QMainWindow>
#include <QPointer>
#include <memory>

#include "alignment_highlighter.h"
#include "alignment_worker.h"
#include "app_core.h"
#include "engine_front/engine_front.h"
#include "engine_front/translation.h"
#include "model_management/model.h"
#include "model_management/model_manager.h"
#include "model_management/network.h"
#include "settings/settings.h"
#include "translator_settings_dialog.h"

class QAbstractScrollArea;
class QFile;
namespace Ui {
class MainWindow;
}

// Moves `to` to the same relative vertical position as `from`.
void syncScrollPositions(QAbstractScrollArea* from, QAbstractScrollArea* to);

// The program's window: translates as the user types, manages the model choice and downloads,
// and highlights aligned words.
class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  enum Action { FetchRemoteModels = 0 };

  // Without an engine front the one this build provides is made. Over the process's core; the
  // first form makes a core of its own.
  explicit MainWindow(QWidget* parent = nullptr, EngineFront* engine = nullptr);
  explicit MainWindow(AppCore& core, QWidget* parent = nullptr, EngineFront* engine = nullptr);
  ~MainWindow() override;

  // For tests and the screenshot hooks.
  Ui::MainWindow* form() const { return ui_; }
  Settings& settings() { return settings_; }
  ModelManager& modelManager() { return models_; }
  TranslatorSettingsDialog& settingsDialog() { return settingsDialog_; }
  Network& network() { return network_; }
  EngineFront* engine() const { return engine_; }
  AlignmentHighlighter* highlighter() const { return highlighter_; }

signals:
  void launched();

public slots:
  void downloadModelHelperSlot(Model model);
  void on_inputBox_textChanged();
  void on_inputBox_cursorPositionChanged();
  void on_outputBox_cursorPositionChanged();
  void on_translateAction_triggered();
  void on_translateButton_clicked();
  void on_fontAction_triggered();
  void on_actionTranslator_Settings_triggered();
  void on_localModels_activated(int index);
  void on_actionSplit_Horizontally_triggered();
  void on_actionSplit_Vertically_triggered();
  void popupError(QString error);
  void popupWarning(QString warning);
  void translate();
  void translate(QString input);
  void updateLocalModels();
  void updateSelectedModel();
  bool registerNativeMessagingAppManifest();
  void showFirstRunPrompt();
  void on_cancelDownloadButton_clicked();

protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  MainWindow(std::unique_ptr<AppCore> own, AppCore* shared, QWidget* parent, EngineFront* engine);
  void applyModelSettings();
  void presentTranslation(Translation translation);
  void presentAlignments(QVector<WordAlignment> alignments, Translation::Direction direction);
  void toggleAlignmentHighlighter(bool on);
  void showDownloadPane(bool downloading);
  void showDownloadProgress(qint64 received, qint64 total);
  void installDownloadedModel(QFile* file, QString filename, QVariant extradata);
  void unselectRemovedModel(const QModelIndex& parent, int first, int last);
  void enableTranslateControls(bool enabled);
  // The list follows the model folders, which other processes may change: read them again and
  // watch the data directory and each of its folders.
  void followModelFolders(bool reportProblems);
  void watchModelFolders();
  void dropFailedModel(const QString& modelPath);

  Ui::MainWindow* ui_;
  QPointer<AlignmentWorker> alignmentWorker_;
  QPointer<AlignmentHighlighter> highlighter_;
  QPointer<EngineFront> engine_;
  Translation translation_;
  std::unique_ptr<AppCore> ownCore_;
  Settings& settings_;
  Network& network_;
  ModelManager& models_;
  TranslatorSettingsDialog settingsDialog_;
  QPointer<QNetworkReply> download_;
  QFileSystemWatcher modelFolders_;
  bool scanProblemsShown_ = false;
};
