#include "alignment_highlighter.h"

#include <QTextBlock>
#include <QTextLayout>

AlignmentHighlighter::AlignmentHighlighter(QObject* parent) : QObject(parent) {}

AlignmentHighlighter::~AlignmentHighlighter() { applyAlignments({}); }

void AlignmentHighlighter::attachDocument(QTextDocument* document) {
  if (document == document_) return;
  applyAlignments({});
  document_ = document;
}

void AlignmentHighlighter::applyAlignments(const QVector<WordAlignment>& alignments) {
  paintRanges(alignments);
  current_ = alignments;
}

void AlignmentHighlighter::setColor(const QColor& color) {
  color_ = color;
  paintRanges(current_);
}

void AlignmentHighlighter::paintRanges(const QVector<WordAlignment>& alignments) {
  if (!document_) return;
  // Blocks before the first old or new range keep their layout untouched.
  QTextBlock block;
  if (!current_.isEmpty()) block = document_->findBlock(static_cast<int>(current_.front().begin));
  if (!alignments.isEmpty()) {
    const int first = static_cast<int>(alignments.front().begin);
    if (!block.isValid() || first < block.position()) block = document_->findBlock(first);
  }
  if (!block.isValid()) return;

  auto next = alignments.cbegin();
  for (; block.isValid(); block = block.next()) {
    QVector<QTextLayout::FormatRange> ranges;
    const qint64 blockEnd = block.position() + block.length();
    while (next != alignments.cend() && next->begin < blockEnd) {
      // A word can come back once per selected word that aligns with it, strongest first; of
      // overlapping formats the layout shows the last, so the weaker repeats are left out.
      if (next != alignments.cbegin() && next->begin == (next - 1)->begin && next->end == (next - 1)->end) {
        ++next;
        continue;
      }
      QColor color = color_;
      color.setAlphaF(qBound(0.0, static_cast<double>(next->probability) * 0.5, 1.0));
      QTextLayout::FormatRange range;
      range.start = static_cast<int>(next->begin - block.position());
      range.length = static_cast<int>(next->end - next->begin);
      range.format.setBackground(QBrush(color));
      ranges.append(range);
      ++next;
    }
    QTextLayout* layout = block.layout();
    if (!layout->formats().isEmpty() || !ranges.isEmpty()) {
      layout->setFormats(ranges);
      document_->markContentsDirty(block.position(), block.length());
    }
  }
}
