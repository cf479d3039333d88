#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QTextDocument>
#include <QVector>

#include "engine_front/translation.h"

// Paints aligned words as backgrounds into one text document, opacity following the alignment
// probability, and removes what it painted when the set changes, the document changes or it
// goes away.
class AlignmentHighlighter : public QObject {
public:
  explicit AlignmentHighlighter(QObject* parent = nullptr);
  ~AlignmentHighlighter() override;

  void attachDocument(QTextDocument* document);
  void applyAlignments(const QVector<WordAlignment>& alignments);
  void setColor(const QColor& color);
  QColor color() const { return color_; }
  QTextDocument* document() const { return document_; }

private:
  void paintRanges(const QVector<WordAlignment>& alignments);

  QPointer<QTextDocument> document_;
  QColor color_{Qt::blue};
  QVector<WordAlignment> current_;
};
