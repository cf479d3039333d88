/*
 * Lays a filter line over the table and passes its text on through filterTextChanged; the
 * filtering itself is left to the receiver. Hiding keeps the typed text, so showing the frame
 * again brings the same filter back.
 */
#include "filter_table_view.h"

#include <QHBoxLayout>
#include <QShortcut>
#include <QStyle>

FilterTableView::FilterTableView(QWidget* parent)
    : QTableView(parent), frame_(new QFrame(this)), line_(new QLineEdit(frame_)), close_(new QPushButton(frame_)) {
  frame_->setFrameShape(QFrame::Box);
  frame_->setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(frame_);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(line_, 1);
  close_->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  layout->addWidget(close_, 0);
  frame_->hide();

  connect(line_, &QLineEdit::textChanged, this, &FilterTableView::filterTextChanged);
  connect(close_, &QPushButton::clicked, this, &FilterTableView::hideFilterFrame);
  auto* find = new QShortcut(QKeySequence::Find, this, nullptr, nullptr, Qt::WindowShortcut);
  connect(find, &QShortcut::activated, this, &FilterTableView::showFilterFrame);
  // Belongs to the frame, so it is active only while the frame is visible and leaves the Cancel
  // key alone otherwise.
  auto* cancel = new QShortcut(QKeySequence::Cancel, frame_, nullptr, nullptr, Qt::WindowShortcut);
  connect(cancel, &QShortcut::activated, this, &FilterTableView::hideFilterFrame);
}

void FilterTableView::paintEvent(QPaintEvent* event) {
  QTableView::paintEvent(event);
  // Placed on every paint so that the frame follows resizes.
  const int height = frame_->sizeHint().height();
  frame_->setGeometry(8, this->height() - 8 - height, width() - 16, height);
}

void FilterTableView::showFilterFrame() {
  frame_->show();
  line_->setFocus();
  if (!line_->text().isEmpty()) {
    line_->selectAll();
    // The text has not changed since it was hidden, so textChanged stays silent and the filter
    // must be announced by hand.
    emit filterTextChanged(line_->text());
  }
}

void FilterTableView::hideFilterFrame() {
  frame_->hide();
  // An empty filter is announced while the line keeps its own text.
  if (!line_->text().isEmpty()) emit filterTextChanged(QString());
}
