#pragma once

#include <QDialog>
#include <memory>

#include "model_management/model.h"
#include "model_table_proxy.h"
#include "repository_table_model.h"

namespace Ui {
class TranslatorSettingsDialog;
}
class ModelManager;
class Settings;

// The settings dialog: behaviour and resources (written on OK), the model table (acting at
// once) and the repository list (written on OK).
class TranslatorSettingsDialog : public QDialog {
  Q_OBJECT
public:
  TranslatorSettingsDialog(QWidget* parent, Settings* settings, ModelManager* modelManager);
  ~TranslatorSettingsDialog() override;

  Ui::TranslatorSettingsDialog* form() const { return ui_.get(); }
  ModelTableProxy* proxy() { return &proxy_; }
  RepositoryTableModel* repositoryModel() { return &repositories_; }

signals:
  void downloadModel(Model model);

public slots:
  void updateSettings();
  void applySettings();
  void revealSelectedModels();
  void deleteSelectedModels();
  void importModels();
  void updateModelActions();
  void updateRepoActions();
  void on_importRepo_clicked();
  void on_deleteRepo_clicked();
  void on_downloadButton_clicked();
  void on_getMoreButton_clicked();

protected:
  void showEvent(QShowEvent* event) override;

private:
  QList<Model> selectedModels() const;
  bool isManaged(const Model& model) const;

  std::unique_ptr<Ui::TranslatorSettingsDialog> ui_;
  Settings* settings_;
  ModelManager* modelManager_;
  ModelTableProxy proxy_;
  RepositoryTableModel repositories_;
  QSettingsMap shownRepositories_;  // as loaded into the table, to tell the user's edits
};
