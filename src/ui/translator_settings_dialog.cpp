/*
 * Lets the user edit settings and repositories and manage translation models. Showing the dialog
 * loads the stored values into the widgets, and accepting it writes them back through
 * applySettings. Model deletion, import and download act through the ModelManager or a signal
 * without waiting for OK. Repository edits stay in repositories_ until OK, when they are compared
 * with shownRepositories_, the snapshot taken at load. Selection changes in the two tables drive
 * which actions and buttons are enabled.
 */
#include "translator_settings_dialog.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegExp>
#include <QUrl>
#include <thread>

#include "add_new_repo_dialog.h"
#include "choice_lists.h"
#include "model_management/model_manager.h"
#include "settings/settings.h"
#include "ui_translator_settings_dialog.h"

namespace {
// The entry whose data equals `value`, else the nearest one.
void selectChoice(QComboBox* box, unsigned value) {
  // The candidates are read back from the box, so the constructor must have filled it with
  // unsigned item data before this runs.
  QVector<unsigned> choices;
  for (int i = 0; i < box->count(); ++i) choices.append(box->itemData(i).toUInt());
  box->setCurrentIndex(box->findData(nearestChoice(choices, value)));
}
}  // namespace

TranslatorSettingsDialog::TranslatorSettingsDialog(QWidget* parent, Settings* settings, ModelManager* modelManager)
    : QDialog(parent),
      ui_(new Ui::TranslatorSettingsDialog),
      settings_(settings),
      modelManager_(modelManager),
      repositories_(this, QSettingsMap()) {
  // setupUi also connects slots named on_<object>_<signal> by name, so renaming such a slot or its
  // widget drops the connection without a compile error.
  ui_->setupUi(this);
  proxy_.setSourceModel(modelManager_);
  // Column -1 makes the filter look at all columns instead of one.
  proxy_.setFilterKeyColumn(-1);
  proxy_.setFilterCaseSensitivity(Qt::CaseInsensitive);
  for (unsigned value : memoryChoices()) ui_->memoryBox->addItem(QString::number(value), value);
  for (unsigned value : threadChoices(Settings::usableProcessors()))
    ui_->coresBox->addItem(QString::number(value), value);

  auto* table = ui_->localModelTable;
  table->setModel(&proxy_);
  table->setSortingEnabled(true);
  auto* header = table->horizontalHeader();
  for (int column : {0, 1, 3, 4, 5}) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(2, QHeaderView::Stretch);
  connect(table, &FilterTableView::filterTextChanged, this, [this](const QString& text) {
    // The new expression replaces the proxy's previous one, case sensitivity included, so it has
    // to carry CaseInsensitive itself. Wildcard mode accepts shell-style patterns such as en*de.
    proxy_.setFilterRegExp(QRegExp(text, Qt::CaseInsensitive, QRegExp::Wildcard));
  });
  table->addAction(ui_->actionRevealModel);
  table->addAction(ui_->actionDeleteModel);

  ui_->repoTable->setModel(&repositories_);
  ui_->repoTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  ui_->repoTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  ui_->repoTable->addAction(ui_->actionDeleteRepo);
  connect(&repositories_, &RepositoryTableModel::warning, this,
          [this](const QString& text) { QMessageBox::warning(this, tr("Warning"), text, QMessageBox::Ok); });

  // setModel gives a view a new selection model, so both selectionChanged connections have to come
  // after the setModel calls above.
  connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TranslatorSettingsDialog::updateModelActions);
  connect(ui_->actionRevealModel, &QAction::triggered, this, &TranslatorSettingsDialog::revealSelectedModels);
  connect(ui_->actionDeleteModel, &QAction::triggered, this, &TranslatorSettingsDialog::deleteSelectedModels);
  connect(ui_->deleteModelButton, &QPushButton::clicked, this, &TranslatorSettingsDialog::deleteSelectedModels);
  connect(ui_->importModelButton, &QPushButton::clicked, this, &TranslatorSettingsDialog::importModels);
  connect(ui_->actionDeleteRepo, &QAction::triggered, this, &TranslatorSettingsDialog::on_deleteRepo_clicked);
  connect(ui_->repoTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TranslatorSettingsDialog::updateRepoActions);

  // The remote version column stays hidden while no remote list is known. The fetch signal reveals
  // it and gives back the button that on_getMoreButton_clicked disabled.
  if (modelManager_->getRemoteModels().isEmpty()) table->hideColumn(ModelManager::RemoteVer);
  connect(modelManager_, &ModelManager::fetchedRemoteModels, this, [this] {
    ui_->localModelTable->showColumn(ModelManager::RemoteVer);
    ui_->getMoreButton->setEnabled(true);
  });
  // Only accepting writes the settings; a rejected dialog leaves its edits in the widgets, and the
  // next showEvent overwrites them.
  connect(this, &QDialog::accepted, this, &TranslatorSettingsDialog::applySettings);
  // No selection signal has fired yet, so the enabled states are computed once here.
  updateModelActions();
  updateRepoActions();
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
TranslatorSettingsDialog::~TranslatorSettingsDialog() = default;

void TranslatorSettingsDialog::showEvent(QShowEvent* event) {
  updateSettings();
  QDialog::showEvent(event);
}

void TranslatorSettingsDialog::updateSettings() {
  selectChoice(ui_->coresBox, settings_->cpu_cores.value());
  selectChoice(ui_->memoryBox, settings_->workspace.value());
  ui_->translateImmediatelyCheckbox->setChecked(settings_->translate_immediately.value());
  ui_->showAligmentsCheckbox->setChecked(settings_->show_alignment.value());
  ui_->syncScrollingCheckbox->setChecked(settings_->sync_scrolling.value());
  ui_->cacheTranslationsCheckbox->setChecked(settings_->cache_translations.value());
  ui_->alignmentColorButton->setColor(settings_->alignment_color.value().value<QColor>());
  // The snapshot and the table must come from the same value, or applySettings would take the
  // difference for an edit by the user.
  shownRepositories_ = settings_->newrepos.value();
  repositories_.replaceAll(shownRepositories_);
}

void TranslatorSettingsDialog::applySettings() {
  // In each following line setValue stands left of `&& saved`, so every setting is still written
  // after an earlier one failed. With the operands swapped, the first failure would skip the rest.
  bool saved = settings_->cpu_cores.setValue(ui_->coresBox->currentData().toUInt());
  saved = settings_->workspace.setValue(ui_->memoryBox->currentData().toUInt()) && saved;
  saved = settings_->translate_immediately.setValue(ui_->translateImmediatelyCheckbox->isChecked()) && saved;
  saved = settings_->show_alignment.setValue(ui_->showAligmentsCheckbox->isChecked()) && saved;
  saved = settings_->alignment_color.setValue(ui_->alignmentColorButton->color()) && saved;
  saved = settings_->sync_scrolling.setValue(ui_->syncScrollingCheckbox->isChecked()) && saved;
  saved = settings_->cache_translations.setValue(ui_->cacheTranslationsCheckbox->isChecked()) && saved;
  // Only the user's edits, applied to the list as stored now: a repository another window or the
  // command line stored while the dialog was open stays.
  const QSettingsMap& edited = repositories_.map();
  // Example: the dialog opened with A and B, the user removes B and adds C, and D was stored
  // meanwhile. B is removed, C is inserted, and A and D stay as stored. An entry the user left
  // alone is not written back, so a change made to it elsewhere also survives.
  saved = settings_->newrepos.update([&](QSettingsMap stored) {
    for (auto it = shownRepositories_.cbegin(); it != shownRepositories_.cend(); ++it)
      if (!edited.contains(it.key())) stored.remove(it.key());
    for (auto it = edited.cbegin(); it != edited.cend(); ++it)
      if (!shownRepositories_.contains(it.key()) || shownRepositories_.value(it.key()) != it.value())
        stored.insert(it.key(), it.value());
    return stored;
  }) && saved;
  // A setting that could not be stored would otherwise look applied until the next start.
  if (!saved) QMessageBox::critical(this, tr("An error occurred"), settings_->lastWriteError());
}

// The view's indexes belong to the proxy, so they are resolved through proxy_ and not through
// modelManager_, whose rows can be ordered differently. The models are returned as values, so
// callers can change the table while going through the list.
QList<Model> TranslatorSettingsDialog::selectedModels() const {
  QList<Model> models;
  for (const QModelIndex& index : ui_->localModelTable->selectionModel()->selectedRows())
    models.append(proxy_.data(index, Qt::UserRole).value<Model>());
  return models;
}

// An empty path means the model is not installed. Installed models outside the manager's data
// directory can be revealed but not deleted.
bool TranslatorSettingsDialog::isManaged(const Model& model) const {
  return !model.path.isEmpty() && model.path.startsWith(modelManager_->getDataDir().absolutePath());
}

// One suitable row is enough to enable an action, so a mixed selection can enable several. With
// one managed and one remote model selected, delete and download are both enabled;
// deleteSelectedModels then skips the remote one, and on_downloadButton_clicked refuses because
// two rows are selected.
void TranslatorSettingsDialog::updateModelActions() {
  bool installed = false, managed = false, downloadable = false;
  for (const Model& model : selectedModels()) {
    installed |= !model.path.isEmpty();
    managed |= isManaged(model);
    downloadable |= !model.url.isEmpty() || model.outdated();
  }
  ui_->actionRevealModel->setEnabled(installed);
  ui_->actionDeleteModel->setEnabled(managed);
  ui_->deleteModelButton->setEnabled(managed);
  ui_->downloadButton->setEnabled(downloadable);
}

void TranslatorSettingsDialog::revealSelectedModels() {
  for (const Model& model : selectedModels()) QDesktopServices::openUrl(QUrl(QString("file://%1").arg(model.path)));
}

void TranslatorSettingsDialog::deleteSelectedModels() {
  // The list is fixed before the question, so the number shown matches the models passed on for
  // deletion, whatever happens to the selection meanwhile.
  QList<Model> doomed;
  for (const Model& model : selectedModels())
    if (isManaged(model)) doomed.append(model);
  const auto answer = QMessageBox::question(
      this, tr("Delete models"), tr("Are you sure you want to delete %n language model(s)?", "", doomed.size()),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
  if (answer != QMessageBox::Yes) return;
  for (const Model& model : doomed) modelManager_->deleteInstalledModel(model);
}

void TranslatorSettingsDialog::importModels() {
  const QStringList files = QFileDialog::getOpenFileNames(this, tr("Open Translation model"), QString(),
                                                          tr("Packaged translation model (*.tar.gz)"));
  // A cancelled file dialog returns an empty list, and nothing is installed.
  for (const QString& path : files) {
    QFile file(path);
    modelManager_->installPackage(&file, ModelMeta(), QString());
  }
}

void TranslatorSettingsDialog::on_downloadButton_clicked() {
  const QModelIndexList rows = ui_->localModelTable->selectionModel()->selectedRows();
  if (rows.size() != 1) {
    QMessageBox::warning(this, tr("Warning"),
                         tr("Can only download one model at a time for now. Please select just one model."));
    return;
  }
  Model model = proxy_.data(rows.front(), Qt::UserRole).value<Model>();
  // A path means the row is an installed model, so its newer version is looked up by id and
  // downloaded in its place. A row without a path is passed on as it is.
  if (!model.path.isEmpty()) {
    const std::optional<Model> update = modelManager_->getUpdatedModel(model.id());
    if (!update) {
      QMessageBox::warning(this, tr("Error"),
                           tr("Seems like we can't find a model to update. Submit a bug please :(."));
      return;
    }
    model = *update;
  }
  emit downloadModel(model);
  // Hiding does not emit accepted, so unsaved edits are not applied, and the next show reloads the
  // stored values.
  hide();
}

void TranslatorSettingsDialog::on_getMoreButton_clicked() {
  ui_->getMoreButton->setEnabled(false);
  modelManager_->fetchRemoteModels();
}

void TranslatorSettingsDialog::on_importRepo_clicked() {
  AddNewRepoDialog dialog(this);
  // The new repository goes into the table model alone; the settings get it when the dialog is
  // accepted.
  if (dialog.exec() == QDialog::Accepted && !dialog.url().isEmpty())
    repositories_.addRepository(dialog.name(), dialog.url());
}

void TranslatorSettingsDialog::on_deleteRepo_clicked() {
  const QModelIndexList rows = ui_->repoTable->selectionModel()->selectedRows();
  const auto answer = QMessageBox::question(this, tr("Remove repo"),
                                            tr("Are you sure you want to remove %n selected repo(s)?", "", rows.size()),
                                            QMessageBox::Yes | QMessageBox::No);
  // This too changes the table model alone, so cancelling the dialog afterwards keeps the stored
  // repositories.
  if (answer == QMessageBox::Yes) repositories_.removeSelected(rows);
}

void TranslatorSettingsDialog::updateRepoActions() {
  bool removable = false;
  for (const QModelIndex& index : ui_->repoTable->selectionModel()->selectedRows())
    removable |= repositories_.isRemovable(index);
  ui_->actionDeleteRepo->setEnabled(removable);
  ui_->deleteRepo->setEnabled(removable);
}
