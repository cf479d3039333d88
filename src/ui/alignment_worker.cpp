#include "alignment_worker.h"

AlignmentWorker::AlignmentWorker(QObject* parent) : QObject(parent), thread_([this] { workerLoop(); }) {}

AlignmentWorker::~AlignmentWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.reset();
  }
  // With nothing pending the loop takes no query and ends.
  semaphore_.release();
  thread_.join();
}

void AlignmentWorker::submitQuery(const Translation& translation, Translation::Direction direction, int position,
                                  int anchor) {
  auto query = std::make_unique<AlignmentQuery>(AlignmentQuery{translation, direction, position, anchor});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    query.swap(pending_);
  }
  // A query already pending has woken the worker; the new one just takes its place.
  if (!query) semaphore_.release();
}

void AlignmentWorker::workerLoop() {
  for (;;) {
    semaphore_.acquire();
    std::unique_ptr<AlignmentQuery> query;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      query.swap(pending_);
    }
    if (!query) return;
    QVector<WordAlignment> result;
    if (!query->translation.isEmpty())
      result = query->translation.alignments(query->direction, query->position, query->anchor);
    emit ready(result, query->direction);
  }
}
