#include "tensors/cpu/spare_threads.h"

#include "tensors/cpu/packed_weights.h"
#include "tensors/cpu/tests/exact_tensors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace valtren {
namespace {

using testing_support::randomFloats;

// The threads that ran parts. Part 0 waits until a second thread has run one, or a few seconds:
// a helper that never joins fails the test, where a fast caller alone would have run every part
// before any helper woke.
struct Meeting {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  void arrive() {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
  }
  bool waitFor(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for(;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if(threads.size() >= count)
          return true;
      }
      if(std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::yield();
    }
  }
};

TEST(SpareThreads, HelpersJoinOnlyWhileFewerWorkersThanThePoolAreBusy) {
  cpu::SpareThreads pool(2);
  EXPECT_EQ(cpu::SpareThreads::current(), nullptr);
  {
    // One busy worker of two: the helper takes a part while the caller waits on it.
    cpu::SpareThreads::Working working(pool);
    EXPECT_EQ(cpu::SpareThreads::current(), &pool);
    Meeting meeting;
    std::vector<int> ran(8, 0);
    auto part = [&](std::int64_t i) {
      ++ran[static_cast<std::size_t>(i)];
      meeting.arrive();
      if(i == 0) {
        EXPECT_TRUE(meeting.waitFor(2)) << "no helper joined";
      }
    };
    pool.share(8, part);
    EXPECT_EQ(ran, std::vector<int>(8, 1));
    EXPECT_EQ(meeting.threads.size(), 2u);

    // Parts that throw, on either thread: every part still runs, and the caller gets the throw.
    std::atomic<int> runs{0};
    auto failing = [&](std::int64_t i) {
      ++runs;
      if(i % 2 == 1)
        throw std::runtime_error("part " + std::to_string(i));
    };
    EXPECT_THROW(pool.share(8, failing), std::runtime_error);
    EXPECT_EQ(runs.load(), 8);
  }
  EXPECT_EQ(cpu::SpareThreads::current(), nullptr);

  // Both workers busy: every part runs on the calling thread.
  std::atomic<bool> otherBusy{false}, done{false};
  std::thread other([&] {
    cpu::SpareThreads::Working working(pool);
    otherBusy = true;
    while(!done)
      std::this_thread::yield();
  });
  while(!otherBusy)
    std::this_thread::yield();
  {
    cpu::SpareThreads::Working working(pool);
    EXPECT_FALSE(pool.anyFree());
    std::set<std::thread::id> threads;
    auto part = [&](std::int64_t) { threads.insert(std::this_thread::get_id()); };
    pool.share(16, part);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  done = true;
  other.join();
}

// Several workers at once, each sharing products with whatever helpers are free: every output
// has the bits of the product on one thread, whatever the split (rows within one block and
// past it, widths with a partial panel, and a product too small to be shared).
TEST(SpareThreads, SharedProductsHaveTheBitsOfOneThread) {
  const struct {
    std::int64_t m, k, n;
  } cases[] = {{1, 512, 8000}, {4, 512, 1025}, {7, 257, 1200}, {130, 64, 300}, {33, 300, 212}, {2, 64, 64}};
  std::mt19937 rng(5);
  struct Case {
    std::int64_t m, k, n;
    std::vector<float> a, b, bias, expected;
    std::shared_ptr<const cpu::PackedWeights> packed;
  };
  std::vector<Case> all;
  for(const auto& c : cases) {
    Case x{c.m,
           c.k,
           c.n,
           randomFloats(std::size_t(c.m * c.k), rng),
           randomFloats(std::size_t(c.k * c.n), rng),
           randomFloats(std::size_t(c.n), rng),
           std::vector<float>(std::size_t(c.m * c.n)),
           nullptr};
    x.packed = cpu::packedWeights(x.b.data(), c.n, false, c.k, c.n);
    cpu::packedProd(c.m, 0.5f, x.a.data(), c.k, *x.packed, x.bias.data(), x.expected.data(), c.n, true);
    all.push_back(std::move(x));
  }
  cpu::SpareThreads pool(4);
  std::atomic<int> mismatches{0};
  auto worker = [&](int seed) {
    for(int round = 0; round < 20; ++round) {
      cpu::SpareThreads::Working working(pool);
      const Case& x = all[std::size_t(round + seed) % all.size()];
      std::vector<float> c(x.expected.size(), -7.f);
      cpu::packedProd(x.m, 0.5f, x.a.data(), x.k, *x.packed, x.bias.data(), c.data(), x.n, true);
      if(std::memcmp(c.data(), x.expected.data(), c.size() * sizeof(float)) != 0)
        ++mismatches;
    }
  };
  for(int workers : {1, 2, 3}) {
    std::vector<std::thread> threads;
    for(int w = 0; w < workers; ++w)
      threads.emplace_back(worker, w);
    for(auto& t : threads)
      t.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace valtren
