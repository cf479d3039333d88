#include "tensors/allocator.h"

#include "tensors/poison.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;

const DeviceId kCpu{0, DeviceType::cpu};

// Alignment 256 and growth step 1024 throughout, as small numbers keep the layouts readable.
Allocator makeAllocator(std::size_t initial) { return Allocator(kCpu, initial, 1024, 256); }

std::vector<FreeGap> gapsOf(const Allocator& a) { return {a.gaps().begin(), a.gaps().end()}; }

TEST(Allocator, AllocTakesTheLowEndOfTheGap) {
  Allocator a(kCpu, 1024, 1024, 256);
  std::uint8_t* start = a.device()->data();
  ASSERT_EQ(a.available(), 1024u);

  auto first = a.alloc(1);
  EXPECT_EQ(first->data(), start);
  EXPECT_EQ(first->size(), 256u);
  EXPECT_EQ(a.available(), 768u);

  auto second = a.alloc(256);
  auto third = a.alloc(256);
  EXPECT_EQ(second->data(), start + 256);
  EXPECT_EQ(third->data(), start + 512);
  EXPECT_EQ(gapsOf(a), (std::vector<FreeGap>{{start + 768, 256}}));
  EXPECT_EQ(a.available(), 256u);
}

TEST(Allocator, BestFitThenLowerAddress) {
  {
    // Gaps of 512 at A and 256 at B above it: the smaller one that fits wins.
    Allocator a(kCpu, 1024, 1024, 256);
    std::uint8_t* s = a.device()->data();
    auto big = a.alloc(512);
    auto keep = a.alloc(256);
    auto small = a.alloc(256);
    ASSERT_TRUE(a.freeBlock(big));
    ASSERT_TRUE(a.freeBlock(small));
    EXPECT_EQ(a.alloc(200)->data(), s + 768);
  }
  {
    // Two equal gaps: the lower address wins.
    Allocator a(kCpu, 1024, 1024, 256);
    std::uint8_t* s = a.device()->data();
    std::vector<IntrusivePtr<MemoryBlock>> pieces;
    for(int i = 0; i < 4; ++i)
      pieces.push_back(a.alloc(256));
    ASSERT_TRUE(a.freeBlock(pieces[2]));
    ASSERT_TRUE(a.freeBlock(pieces[0]));
    EXPECT_EQ(a.alloc(256)->data(), s);
  }
}

TEST(Allocator, FreeMergesNeighbours) {
  Allocator a(kCpu, 1024, 1024, 256);
  std::uint8_t* s = a.device()->data();
  auto p = a.alloc(256), q = a.alloc(256), r = a.alloc(256);

  ASSERT_TRUE(a.freeBlock(q));
  EXPECT_EQ(gapsOf(a), (std::vector<FreeGap>{{s + 256, 256}, {s + 768, 256}}));
  ASSERT_TRUE(a.freeBlock(p));
  EXPECT_EQ(gapsOf(a), (std::vector<FreeGap>{{s + 768, 256}, {s, 512}}));
  ASSERT_TRUE(a.freeBlock(r));
  EXPECT_EQ(gapsOf(a), (std::vector<FreeGap>{{s, 1024}}));
  EXPECT_EQ(a.available(), 1024u);
  EXPECT_EQ(p->data(), nullptr);
  EXPECT_EQ(p->size(), 0u);
}

// Random allocations and frees in any order, with growth on the way: the gaps are always the
// free bytes of the block (everything not handed out) as maximal runs, none touching another,
// listed by size then address, and each piece comes from the best fit among them.
TEST(Allocator, GapsAreTheMaximalFreeRunsAfterAnyFreeOrder) {
  std::mt19937 rng(17);
  for(int round = 0; round < 20; ++round) {
    Allocator a(kCpu, 2048, 1024, 256);
    std::vector<IntrusivePtr<MemoryBlock>> held;
    for(int op = 0; op < 200; ++op) {
      if(held.empty() || std::uniform_int_distribution<int>(0, 2)(rng) != 0) {
        std::size_t bytes = std::uniform_int_distribution<std::size_t>(1, 1300)(rng);
        // The best fit, from the gaps as listed: the smallest that holds the request, the
        // lowest address among equals.
        std::size_t need = a.alignedSize(bytes);
        std::uint8_t* best = nullptr;
        std::size_t bestSize = 0;
        for(auto& g : a.gaps())
          if(g.size >= need && (!best || g.size < bestSize || (g.size == bestSize && g.data < best)))
            best = g.data, bestSize = g.size;
        std::size_t before = a.capacity();
        held.push_back(a.alloc(bytes));
        if(a.capacity() == before) {
          ASSERT_EQ(held.back()->data(), best) << "round " << round << " op " << op;
        }
      } else {
        std::size_t i = std::uniform_int_distribution<std::size_t>(0, held.size() - 1)(rng);
        ASSERT_TRUE(a.freeBlock(held[i]));
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // The expected runs, from the handed-out pieces alone.
      std::uint8_t* start = a.device()->data();
      std::vector<std::pair<std::size_t, std::size_t>> used;  // offset, size
      for(auto& b : held)
        used.push_back({static_cast<std::size_t>(b->data() - start), b->size()});
      std::sort(used.begin(), used.end());
      std::vector<std::pair<std::size_t, std::size_t>> expected;
      std::size_t at = 0, total = 0;
      for(auto& u : used) {
        if(u.first > at)
          expected.push_back({at, u.first - at});
        at = u.first + u.second;
      }
      if(a.capacity() > at)
        expected.push_back({at, a.capacity() - at});
      std::vector<std::pair<std::size_t, std::size_t>> gaps;
      for(auto& g : a.gaps()) {
        gaps.push_back({static_cast<std::size_t>(g.data - start), g.size});
        total += g.size;
      }
      ASSERT_TRUE(std::is_sorted(a.gaps().begin(), a.gaps().end())) << "round " << round << " op " << op;
      std::sort(gaps.begin(), gaps.end());
      ASSERT_EQ(gaps, expected) << "round " << round << " op " << op;
      ASSERT_EQ(a.available(), total);
    }
  }
}

TEST(Allocator, FreeOfUnknownAddressAndDoubleFree) {
  Allocator a(kCpu, 1024, 1024, 256);
  auto piece = a.alloc(512);
  EXPECT_FALSE(a.free(piece->data() + 256, 256));
  EXPECT_EQ(a.available(), 512u);

  ASSERT_TRUE(a.freeBlock(piece));
  auto second = captureAbort([&] { a.freeBlock(piece); });
  EXPECT_EQ(second.message, "Double free?");
  EXPECT_NE(second.log.find("Aborted from valtren::Allocator::free in valtren-dev/src/tensors/allocator:"),
            std::string::npos)
      << second.log;
  EXPECT_EQ(captureAbort([&] { a.free(nullptr, 256); }).message, "Double free?");
}

TEST(Allocator, FreeReturnsTheRecordedSizeNotTheCallersCount) {
  Allocator a(kCpu, 1024, 1024, 256);
  std::uint8_t* s = a.device()->data();
  auto first = a.alloc(256);
  auto second = a.alloc(256);
  // A count that covers the neighbour must not hand the neighbour's bytes out again.
  ASSERT_TRUE(a.free(first->data(), 1024));
  EXPECT_EQ(gapsOf(a), (std::vector<FreeGap>{{s, 256}, {s + 512, 512}}));
  EXPECT_EQ(a.available(), 768u);
  EXPECT_EQ(a.alloc(512)->data(), s + 512);
  EXPECT_EQ(second->data(), s + 256);
}

TEST(Allocator, GrowthMovesPiecesWithTheirBytes) {
  Allocator empty = makeAllocator(0);
  auto big = empty.alloc(3000);
  EXPECT_EQ(empty.capacity(), 3072u);  // three steps of 1024
  EXPECT_EQ(big->data(), empty.device()->data());
  EXPECT_EQ(big->size(), 3072u);
  EXPECT_EQ(empty.available(), 0u);

  Allocator a = makeAllocator(0);
  auto early = a.alloc(256);
  for(int i = 0; i < 256; ++i)
    early->data()[i] = static_cast<std::uint8_t>(i);
  auto late = a.alloc(2000);  // 768 free after the first growth; two more steps follow
  EXPECT_EQ(a.capacity(), 3072u);
  EXPECT_EQ(early->data(), a.device()->data());
  EXPECT_EQ(late->data(), a.device()->data() + 256);
  for(int i = 0; i < 256; ++i)
    ASSERT_EQ(early->data()[i], static_cast<std::uint8_t>(i)) << i;
  EXPECT_EQ(gapsOf(a), (std::vector<FreeGap>{{a.device()->data() + 2304, 768}}));

  // The piece is still recorded under its new address.
  EXPECT_TRUE(a.freeBlock(early));
}

// With recycling a freed piece of a small size is handed out again for that size, counts as
// available without being a gap, and rejoins the gaps, merged with its neighbours, when a request
// finds no gap (before the block would grow) and when recycling is turned off. Pieces of a large
// size join the gaps at once.
TEST(Allocator, RecyclingKeepsSmallFreedPiecesForTheirSize) {
  Allocator a(kCpu, 1024, 1024, 256);
  a.setRecycling(true);
  std::uint8_t* s = a.device()->data();
  auto p = a.alloc(256), q = a.alloc(256), r = a.alloc(512);
  ASSERT_TRUE(a.freeBlock(q));
  EXPECT_EQ(a.available(), 256u);
  EXPECT_TRUE(gapsOf(a).empty());
  auto again = a.alloc(200);
  EXPECT_EQ(again->data(), s + 256);
  EXPECT_EQ(a.available(), 0u);

  // Two kept pieces side by side serve a request of both their sizes without growth.
  ASSERT_TRUE(a.freeBlock(p));
  ASSERT_TRUE(a.freeBlock(again));
  auto both = a.alloc(512);
  EXPECT_EQ(both->data(), s);
  EXPECT_EQ(a.capacity(), 1024u);
  EXPECT_EQ(a.available(), 0u);

  ASSERT_TRUE(a.freeBlock(r));
  EXPECT_EQ(a.available(), 512u);
  EXPECT_TRUE(gapsOf(a).empty());
  a.setRecycling(false);
  EXPECT_EQ(gapsOf(a), (std::vector<FreeGap>{{s + 512, 512}}));
  EXPECT_EQ(a.available(), 512u);

  Allocator large(kCpu, 256 * 300, 1024, 256);
  large.setRecycling(true);
  auto whole = large.alloc(256 * 256);
  ASSERT_TRUE(large.freeBlock(whole));
  EXPECT_EQ(gapsOf(large), (std::vector<FreeGap>{{large.device()->data(), 256 * 300}}));
}

TEST(Allocator, ThrowFlagRefusesInsteadOfGrowing) {
  Allocator a(kCpu, 1024, 1024, 256);
  auto held = a.alloc(512);
  auto before = gapsOf(a);
  a.setThrowOnExhaustion(true);
  try {
    a.alloc(1000);
    FAIL() << "no exception";
  } catch(const AllocationException& e) {
    EXPECT_STREQ(e.what(), "Attempted allocation of 1024, but only 512 free");
  }
  EXPECT_EQ(a.capacity(), 1024u);
  EXPECT_EQ(a.available(), 512u);
  EXPECT_EQ(gapsOf(a), before);
}

TEST(Allocator, ReserveAndClearDetachPiecesStillHandedOut) {
  Allocator a(kCpu, 1024, 1024, 256);
  auto piece = a.alloc(256);
  auto other = a.alloc(256);

  a.reserve(4096);
  EXPECT_EQ(gapsOf(a), (std::vector<FreeGap>{{a.device()->data(), 4096}}));
  EXPECT_EQ(a.available(), 4096u);
  // The old block is gone: the pieces point nowhere rather than into freed memory.
  EXPECT_EQ(piece->data(), nullptr);
  EXPECT_EQ(piece->size(), 0u);
  // They are no longer this allocator's; giving them back is not a double free.
  EXPECT_FALSE(a.freeBlock(piece));

  auto fresh = a.alloc(256);
  a.clear();
  EXPECT_EQ(fresh->data(), nullptr);
  EXPECT_FALSE(a.freeBlock(fresh));
  EXPECT_EQ(a.alloc(256)->data(), a.device()->data());
}

TEST(Allocator, ForeignRecordsAreNotFreed) {
  Allocator a(kCpu, 1024, 1024, 256);
  auto piece = a.alloc(512);
  // A view's own record starting at the same address as the piece.
  IntrusivePtr<MemoryBlock> view(new MemoryBlock(piece->data(), 128));
  EXPECT_FALSE(a.freeBlock(view));
  EXPECT_EQ(view->data(), piece->data());
  EXPECT_EQ(a.available(), 512u);

  // The record over the whole block is not handed out either.
  auto whole = a.memory();
  EXPECT_EQ(whole->data(), a.device()->data());
  EXPECT_EQ(whole->size(), 1024u);
  EXPECT_FALSE(a.freeBlock(whole));

  // Another allocator's piece, even where this one keeps a piece of its own in the same place.
  Allocator other(kCpu, 1024, 1024, 256);
  EXPECT_FALSE(other.freeBlock(piece));
  auto own = other.alloc(256);
  EXPECT_FALSE(other.freeBlock(piece));
  EXPECT_EQ(other.available(), 768u);
  EXPECT_NE(own->data(), nullptr);
  EXPECT_TRUE(a.freeBlock(piece));
  EXPECT_TRUE(other.freeBlock(own));
}

TEST(Allocator, ZeroBytesStillGiveAFreeablePiece) {
  Allocator a = makeAllocator(0);
  auto piece = a.alloc(0);
  EXPECT_NE(piece->data(), nullptr);
  EXPECT_EQ(piece->size(), 256u);
  EXPECT_TRUE(a.freeBlock(piece));
  EXPECT_EQ(a.alignedSize(0), 0u);
  EXPECT_EQ(a.alignedSize(257), 512u);
}

// Under the address sanitizer only the requested bytes of a piece are addressable: the alignment
// tail, free gaps and freed pieces are poisoned, also after the block grows and moves.
TEST(Allocator, SanitizerSeesOnlyRequestedBytes) {
  if(!workspacePoisoned())
    GTEST_SKIP() << "built without the address sanitizer";
  Allocator a = makeAllocator(1024);
  auto piece = a.alloc(13);
  auto next = a.alloc(256);
  const std::uint8_t* p = piece->data();
  EXPECT_FALSE(isPoisoned(p));
  EXPECT_FALSE(isPoisoned(p + 12));
  EXPECT_TRUE(isPoisoned(p + 13));
  EXPECT_TRUE(isPoisoned(p + 255));
  EXPECT_FALSE(isPoisoned(next->data() + 255));
  EXPECT_TRUE(isPoisoned(next->data() + 256));  // the free gap behind

  auto empty = a.alloc(0);
  EXPECT_TRUE(isPoisoned(empty->data()));

  auto big = a.alloc(3000);  // grows and moves the block
  p = piece->data();
  EXPECT_FALSE(isPoisoned(p + 12));
  EXPECT_TRUE(isPoisoned(p + 13));
  EXPECT_FALSE(isPoisoned(big->data() + 2999));
  EXPECT_TRUE(isPoisoned(big->data() + 3000));

  std::uint8_t* freed = next->data();
  EXPECT_TRUE(a.freeBlock(next));
  EXPECT_TRUE(isPoisoned(freed));

  // The whole block is the caller's to touch.
  auto whole = a.memory();
  EXPECT_FALSE(isPoisoned(freed));
  EXPECT_FALSE(isPoisoned(whole->data() + whole->size() - 1));
}

TEST(AllocatorDeathTest, WriteIntoAnAlignmentTailIsReported) {
  if(!workspacePoisoned())
    GTEST_SKIP() << "built without the address sanitizer";
  Allocator a = makeAllocator(1024);
  auto piece = a.alloc(12);
  EXPECT_DEATH(
      {
        volatile std::uint8_t* p = piece->data();
        p[12] = 1;
      },
      "use-after-poison");
}

}  // namespace
}  // namespace valtren
