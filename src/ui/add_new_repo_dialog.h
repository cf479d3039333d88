#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class AddNewRepoDialog;
}

// Asks for the name and URL of a new repository; checks nothing itself.
class AddNewRepoDialog : public QDialog {
  Q_OBJECT
public:
  explicit AddNewRepoDialog(QWidget* parent = nullptr);
  ~AddNewRepoDialog() override;

  QString name() const;
  QString url() const;

private:
  std::unique_ptr<Ui::AddNewRepoDialog> ui_;
};
