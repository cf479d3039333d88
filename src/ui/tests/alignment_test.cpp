#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTest>
#include <QThread>

#include "alignment_highlighter.h"
#include "alignment_worker.h"
#include "fake_engine_front.h"
#include "window_support.h"

namespace {

struct Painted {
  int block, start, length, alpha;
  bool operator==(const Painted& o) const {
    return block == o.block && start == o.start && length == o.length && alpha == o.alpha;
  }
};

std::vector<Painted> painted(QTextDocument& document) {
  std::vector<Painted> out;
  int number = 0;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next(), ++number)
    for (const QTextLayout::FormatRange& range : block.layout()->formats())
      out.push_back({number, range.start, range.length, range.format.background().color().alpha()});
  return out;
}

using AlignmentHighlighterTest = WindowTest;
TEST_F(AlignmentHighlighterTest, PaintsBlockRelativeRangesAndRemovesThem) {
  QTextDocument document;
  document.setPlainText("one two\nthree four five\nsix");  // blocks start at 0, 8, 24
  AlignmentHighlighter highlighter;
  highlighter.setColor(QColor(255, 0, 0));
  highlighter.attachDocument(&document);

  highlighter.applyAlignments({{4, 7, 1.0f}, {14, 18, 0.2f}, {24, 27, 0.5f}});
  // Alpha prob x 0.5 of 255: 127.5, 25.5 and 63.75, rounded by the colour type.
  const std::vector<Painted> expected{{0, 4, 3, 128}, {1, 6, 4, 25}, {2, 0, 3, 64}};
  const std::vector<Painted> got = painted(document);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].block, expected[i].block);
    EXPECT_EQ(got[i].start, expected[i].start);
    EXPECT_EQ(got[i].length, expected[i].length);
    EXPECT_NEAR(got[i].alpha, expected[i].alpha, 1) << i;
  }

  // A word aligned twice shows its stronger alignment, which comes first.
  highlighter.applyAlignments({{4, 7, 1.0f}, {4, 7, 0.2f}, {8, 13, 0.2f}});
  ASSERT_EQ(painted(document).size(), 2u);
  EXPECT_NEAR(painted(document)[0].alpha, 128, 1);
  EXPECT_NEAR(painted(document)[1].alpha, 25, 1);

  // A smaller set starting later still clears the earlier blocks it painted.
  highlighter.applyAlignments({{24, 27, 1.0f}});
  ASSERT_EQ(painted(document).size(), 1u);
  EXPECT_EQ(painted(document)[0].block, 2);

  highlighter.setColor(QColor(0, 0, 255));
  EXPECT_EQ(document.begin().next().next().layout()->formats()[0].format.background().color().blue(), 255);

  QTextDocument other;
  other.setPlainText("x");
  highlighter.attachDocument(&other);
  EXPECT_TRUE(painted(document).empty()) << "switching documents clears the old one";

  highlighter.attachDocument(&document);
  highlighter.applyAlignments({{0, 3, 1.0f}});
  {
    AlignmentHighlighter goingAway;
    goingAway.attachDocument(&document);
    goingAway.applyAlignments({{8, 13, 1.0f}});
  }
  // A destroyed highlighter removes what it painted, and only that.
  ASSERT_EQ(painted(document).size(), 1u);
  EXPECT_EQ(painted(document)[0].block, 0);
}

using AlignmentWorkerTest = WindowTest;
TEST_F(AlignmentWorkerTest, AnswersTheNewestQueryOffTheMainThread) {
  // "a b c" becomes "C B A"; a source word k is aligned with target word n-1-k at 0.8 and
  // target word n-k at 0.2.
  const Translation translation(FakeEngineFront::fakeTranslate("a b c"), 3);
  AlignmentWorker worker;
  QSignalSpy ready(&worker, &AlignmentWorker::ready);
  Qt::HANDLE workerThread = nullptr;
  QObject::connect(&worker, &AlignmentWorker::ready, [&] { workerThread = QThread::currentThreadId(); });

  for (int position = 0; position < 50; ++position)
    worker.submitQuery(translation, Translation::SourceToTarget, position % 5, position % 5);
  worker.submitQuery(translation, Translation::SourceToTarget, 4, 4);  // in "c"
  ASSERT_EVENTUALLY(!ready.isEmpty());
  QTest::qWait(50);
  EXPECT_LE(ready.count(), 51);
  const auto last = ready.last()[0].value<QVector<WordAlignment>>();
  ASSERT_EQ(last.size(), 2);
  EXPECT_EQ(last[0].begin, 0);  // "C"
  EXPECT_FLOAT_EQ(last[0].probability, 0.8f);
  EXPECT_EQ(last[1].begin, 2);  // "B"
  EXPECT_FLOAT_EQ(last[1].probability, 0.2f);
  EXPECT_NE(workerThread, QThread::currentThreadId());

  ready.clear();
  worker.submitQuery(Translation(), Translation::TargetToSource, 0, 3);
  ASSERT_EVENTUALLY_EQ(ready.count(), 1);
  EXPECT_TRUE(ready[0][0].value<QVector<WordAlignment>>().isEmpty());
  EXPECT_EQ(ready[0][1].value<Translation::Direction>(), Translation::TargetToSource);

  // Destroyed with work pending: the thread ends and the destructor returns.
  auto* busy = new AlignmentWorker;
  for (int i = 0; i < 20; ++i) busy->submitQuery(translation, Translation::TargetToSource, 0, 5);
  delete busy;
}

}  // namespace
