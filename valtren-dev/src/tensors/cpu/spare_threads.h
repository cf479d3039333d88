#pragma once

// The threads of a pool of workers that have no task of their own, lent to the products of those
// still at work: the end of a burst of batches, or a single request, otherwise leaves all but one
// core idle. A pool of n workers keeps n - 1 helper threads, and no more than n threads work at
// once: a helper joins only while fewer than n workers are busy. What is shared splits into
// parts that each compute their outputs as the whole would, so the bits do not depend on who
// helped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace valtren {
namespace cpu {

class SpareThreads {
public:
  explicit SpareThreads(int workers);
  ~SpareThreads();
  SpareThreads(const SpareThreads&) = delete;
  SpareThreads& operator=(const SpareThreads&) = delete;

  // A worker of the pool at its task, on the calling thread while the scope lives: its products
  // may share their work.
  class Working {
  public:
    explicit Working(SpareThreads& pool);
    ~Working();
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;

  private:
    SpareThreads& pool_;
    SpareThreads* outer_;
  };

  // The pool whose worker the calling thread is at the moment, or null.
  static SpareThreads* current();

  // Whether a helper is free to join now.
  bool anyFree() const;
  // How many parts to split work of `units` equal pieces into (at most one a piece): enough for
  // the helpers that join late to find some left.
  std::int64_t partsFor(std::int64_t units) const;

  // Runs part(0) to part(parts - 1), each once, on the calling thread and on the helpers free to
  // join, and returns once all have run. The first exception a part throws, on whichever thread,
  // is thrown here once every part has ended.
  template <class Part>
  void share(std::int64_t parts, Part& part) {
    shareParts(parts, [](void* p, std::int64_t i) { (*static_cast<Part*>(p))(i); }, &part);
  }

  // Shares `units` equal pieces of work as partsFor(units) runs of nearly equal length:
  // range(first, last) for each run [first, last), as share() runs its parts.
  template <class Range> void shareRanges(std::int64_t units, Range& range) {
    const std::int64_t parts = partsFor(units);
    auto part = [&](std::int64_t i) { range(units * i / parts, units * (i + 1) / parts); };
    share(parts, part);
  }

private:
  struct Job {
    void (*run)(void*, std::int64_t);
    void* context;
    std::int64_t parts;
    std::atomic<std::int64_t> next{0}, done{0};
    int holders = 0;  // helpers inside it, under the mutex
    std::mutex failedMutex;
    std::exception_ptr failed;
  };

  void shareParts(std::int64_t parts, void (*run)(void*, std::int64_t), void* context);
  Job* openJob() const;  // under the mutex
  void help();
  static void runParts(Job& job);

  const int workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::vector<Job*> jobs_;
  // Changed under the mutex; read without it between jobs.
  std::atomic<int> busy_{0}, helping_{0};
  std::atomic<std::uint64_t> posted_{0};
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace cpu
}  // namespace valtren
