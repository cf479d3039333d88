#pragma once

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

// A table view with a filter line floating over its bottom edge, shown with Find and hidden
// with Cancel or its close button.
class FilterTableView : public QTableView {
  Q_OBJECT
public:
  explicit FilterTableView(QWidget* parent = nullptr);

  QFrame* filterFrame() const { return frame_; }
  QLineEdit* filterLine() const { return line_; }

signals:
  void filterTextChanged(QString text);

public slots:
  void showFilterFrame();
  void hideFilterFrame();

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QFrame* frame_;
  QLineEdit* line_;
  QPushButton* close_;
};
