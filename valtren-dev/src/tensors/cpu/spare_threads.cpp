#include "tensors/cpu/spare_threads.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>

namespace valtren {
namespace cpu {

namespace {

thread_local SpareThreads* currentPool = nullptr;

// How long a helper watches for the next job before it sleeps: a worker's products follow one
// another closely, and waking a sleeping thread takes about as long as one of them.
constexpr std::chrono::microseconds kWatch(200);

constexpr std::int64_t kPartsPerWorker = 4;

}  // namespace

SpareThreads::SpareThreads(int workers) : workers_(std::max(1, workers)) {
  for(int h = 1; h < workers_; ++h)
    helpers_.emplace_back([this] { help(); });
}

SpareThreads::~SpareThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for(auto& helper : helpers_)
    helper.join();
}

SpareThreads::Working::Working(SpareThreads& pool) : pool_(pool), outer_(currentPool) {
  {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.busy_.fetch_add(1);
  }
  currentPool = &pool_;
}

SpareThreads::Working::~Working() {
  currentPool = outer_;
  {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    pool_.busy_.fetch_sub(1);
  }
  pool_.wake_.notify_all();  // one more helper may join
}

SpareThreads* SpareThreads::current() { return currentPool; }

bool SpareThreads::anyFree() const { return busy_.load() + helping_.load() < workers_; }

std::int64_t SpareThreads::partsFor(std::int64_t units) const {
  return std::min<std::int64_t>(units, kPartsPerWorker * workers_);
}

SpareThreads::Job* SpareThreads::openJob() const {
  for(Job* job : jobs_)
    if(job->next.load() < job->parts)
      return job;
  return nullptr;
}

void SpareThreads::runParts(Job& job) {
  for(std::int64_t i; (i = job.next.fetch_add(1)) < job.parts;) {
    // Thrown on a helper's thread, it would end the program: the caller rethrows it.
    try {
      job.run(job.context, i);
    } catch(...) {
      std::lock_guard<std::mutex> lock(job.failedMutex);
      if(!job.failed)
        job.failed = std::current_exception();
    }
    job.done.fetch_add(1, std::memory_order_release);
  }
}

void SpareThreads::help() {
  std::unique_lock<std::mutex> lock(mutex_);
  for(;;) {
    Job* job = nullptr;
    auto ready = [&] { return stop_ || (anyFree() && (job = openJob()) != nullptr); };
    if(!ready()) {
      // Watch a while for the next job before sleeping, while there is a core to watch on.
      const std::uint64_t seen = posted_.load();
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatch;
      while(posted_.load(std::memory_order_relaxed) == seen && anyFree() && std::chrono::steady_clock::now() < until)
        _mm_pause();
      lock.lock();
      wake_.wait(lock, ready);
    }
    if(stop_)
      return;
    ++job->holders;
    helping_.fetch_add(1);
    lock.unlock();
    runParts(*job);
    lock.lock();
    helping_.fetch_sub(1);
    if(--job->holders == 0)
      finished_.notify_all();
  }
}

void SpareThreads::shareParts(std::int64_t parts, void (*run)(void*, std::int64_t), void* context) {
  if(parts <= 1 || !anyFree()) {
    for(std::int64_t i = 0; i < parts; ++i)
      run(context, i);
    return;
  }
  Job job;
  job.run = run;
  job.context = context;
  job.parts = parts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    posted_.fetch_add(1);
  }
  wake_.notify_all();
  runParts(job);
  // The parts still running on helpers are short: wait for them without sleeping.
  while(job.done.load(std::memory_order_acquire) < parts)
    _mm_pause();
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return job.holders == 0; });
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  lock.unlock();
  if(job.failed)
    std::rethrow_exception(job.failed);
}

}  // namespace cpu
}  // namespace valtren
