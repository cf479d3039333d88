/*
 * Shows the generated form and returns its two lines as typed.
 */
#include "add_new_repo_dialog.h"

#include "ui_add_new_repo_dialog.h"

AddNewRepoDialog::AddNewRepoDialog(QWidget* parent) : QDialog(parent), ui_(new Ui::AddNewRepoDialog) {
  ui_->setupUi(this);
}

// Defined here because unique_ptr needs the complete Ui class to delete it.
AddNewRepoDialog::~AddNewRepoDialog() = default;

QString AddNewRepoDialog::name() const { return ui_->nameLine->text(); }

QString AddNewRepoDialog::url() const { return ui_->URLLine->text(); }
