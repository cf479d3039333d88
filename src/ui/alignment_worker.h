#pragma once

#include <QObject>
#include <QSemaphore>
#include <QVector>
#include <memory>
#include <mutex>
#include <thread>

#include "engine_front/translation.h"

// One pending lookup from a cursor range to the aligned words of the other text.
struct AlignmentQuery {
  Translation translation;
  Translation::Direction direction = Translation::SourceToTarget;
  int position = 0;
  int anchor = 0;
};

// Runs alignment lookups on its own thread so cursor moves never wait for them. Only the newest
// query is kept: a burst of moves costs the lookup under way and one more.
class AlignmentWorker : public QObject {
  Q_OBJECT
public:
  explicit AlignmentWorker(QObject* parent = nullptr);
  ~AlignmentWorker() override;

  void submitQuery(const Translation& translation, Translation::Direction direction, int position, int anchor);

signals:
  // Emitted on the worker thread, once for every query taken.
  void ready(QVector<WordAlignment> alignments, Translation::Direction direction);

private:
  void workerLoop();

  std::unique_ptr<AlignmentQuery> pending_;
  QSemaphore semaphore_{0};
  std::mutex mutex_;
  std::thread thread_;
};
