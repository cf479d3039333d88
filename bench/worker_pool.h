#pragma once

// Threads that live across the passes of a benchmark and run one job each per pass, as a
// service's workers do: starting threads for every pass would time their start, and the first
// steps on their cold per-thread caches, along with the work.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace valtren {
namespace bench {

class WorkerPool {
public:
  explicit WorkerPool(std::size_t threads) {
    for(std::size_t t = 0; t < threads; ++t)
      threads_.emplace_back([this, t] { loop(t); });
  }

  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for(auto& t : threads_)
      t.join();
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // job(0) on the calling thread and job(t + 1) on pool thread t; returns when all are done.
  void run(const std::function<void(std::size_t)>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      running_ = threads_.size();
      ++pass_;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
  }

private:
  void loop(std::size_t t) {
    std::size_t seen = 0;
    for(;;) {
      const std::function<void(std::size_t)>* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || pass_ != seen; });
        if(stopping_)
          return;
        seen = pass_;
        job = job_;
      }
      (*job)(t + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      if(--running_ == 0)
        done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t running_ = 0, pass_ = 0;
  bool stopping_ = false;
};

}  // namespace bench
}  // namespace valtren
