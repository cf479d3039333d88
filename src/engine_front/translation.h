#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One aligned word of the side opposite the query, in character (code point) positions.
struct WordAlignment {
  qint64 begin = 0;
  qint64 end = 0;
  float probability = 0.f;
};

// Half-open byte range into a side's UTF-8 text.
struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The annotated text of one side: sentences and, per sentence, its words.
struct AnnotatedSide {
  std::string text;
  std::vector<TextRange> sentences;
  std::vector<std::vector<TextRange>> words;
};

// What a finished translation answers with: both sides and, per sentence, the soft alignment
// matrix (row = target word, column = source word; empty when none was computed).
struct TranslatedText {
  AnnotatedSide source;
  AnnotatedSide target;
  std::vector<std::vector<std::vector<float>>> alignments;
};

// A finished translation as it travels between threads; copies share the immutable result.
class Translation {
public:
  enum Direction { SourceToTarget = 0, TargetToSource = 1 };

  Translation() = default;
  Translation(TranslatedText&& result, int wordsPerSecond)
      : result_(std::make_shared<const TranslatedText>(std::move(result))), wordsPerSecond_(wordsPerSecond) {}

  bool isEmpty() const { return !result_; }
  QString targetText() const;
  int wordsPerSecond() const { return wordsPerSecond_; }
  // The words of the other side aligned with the words between position and anchor.
  QVector<WordAlignment> alignments(Direction direction, int position, int anchor) const;

private:
  std::shared_ptr<const TranslatedText> result_;
  int wordsPerSecond_ = -1;
};

Q_DECLARE_METATYPE(Translation)
Q_DECLARE_METATYPE(Translation::Direction)
Q_DECLARE_METATYPE(WordAlignment)
