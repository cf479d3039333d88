// The translation cache's byte bound: what an entry costs, measured against the heap itself, what
// it keeps of a real translation against the search that found it, and the bound holding while
// entries come and go.

#include "history_cache.h"
#include "reference_models.h"
#include "stand_in_translation.h"

#include "common/logging.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, which replaces the allocator.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define QUILLMERE_SANITIZED_HEAP 1
#endif

namespace valtren {
namespace kestrune {
namespace {

using testing::wordsOf;

// Bytes the heap hands out now: the sanitizer's count of requested bytes under a sanitizer,
// glibc's count of chunks in use otherwise.
std::size_t heapInUse() {
#ifdef QUILLMERE_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A sentence of about 60 words: `source` ids in, `target` ids out, one alignment row per target
// id over the source ids, as the search reads them out.
BestTranslationPtr translationOf(std::size_t source, std::size_t target, std::uint32_t seed) {
  BestTranslation t;
  for(std::size_t i = 0; i < target; ++i) {
    t.words.push_back(Word::fromWordIndex(seed + std::uint32_t(i)));
    t.wordScores.push_back(-0.5f);
    t.softAlignments.emplace_back(source, 1.f / float(source));
  }
  t.words.shrink_to_fit();
  t.wordScores.shrink_to_fit();
  t.softAlignments.shrink_to_fit();
  return std::make_shared<const BestTranslation>(std::move(t));
}

Words sourceOf(std::size_t length, std::uint32_t seed) {
  Words w;
  for(std::size_t i = 0; i + 1 < length; ++i)
    w.push_back(Word::fromWordIndex(seed * 131 + std::uint32_t(i)));
  w.push_back(Word::fromWordIndex(0));
  w.shrink_to_fit();
  return w;
}

class HistoryCacheTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

TEST_F(HistoryCacheTest, AnEntryCostsWhatTheHeapHoldsForIt) {
  const std::size_t kEntries = 200, kSource = 72, kTarget = 75;
  HistoryCache cache(4096, 4, std::uint64_t(1) << 30);
  // Keys of distinct slots, picked before anything is measured.
  std::vector<std::uint64_t> keys;
  std::vector<bool> taken(cache.slotCount(), false);
  for(std::uint64_t key = 1; keys.size() < kEntries; ++key)
    if(!taken[cache.slotOf(key)]) {
      taken[cache.slotOf(key)] = true;
      keys.push_back(key);
    }
  const std::size_t before = heapInUse();
  for(std::uint32_t e = 0; e < kEntries; ++e)
    cache.store(keys[e], sourceOf(kSource, e), translationOf(kSource, kTarget, e));
  const std::size_t measured = heapInUse() - before;
  ASSERT_EQ(cache.entriesHeld(), kEntries);
  const double counted = double(cache.bytesHeld());
  const double perEntry = counted / double(kEntries);
  std::cout << "translation cache: " << perEntry << " bytes per entry of a 60-word sentence (" << kSource
            << " source ids, " << kTarget << " target ids with alignments); heap measured "
            << double(measured) / double(kEntries) << "\n";
  RecordProperty("bytes_per_entry", std::to_string(std::size_t(perEntry)));
  // The count covers every block: at least what the heap gave, and its headers add little more.
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's count rounds each block up to size classes of its own.
  EXPECT_NEAR(counted, double(measured), 0.1 * double(measured));
#elif defined(QUILLMERE_SANITIZED_HEAP)
  EXPECT_GE(counted, double(measured));
  EXPECT_LE(counted, 1.15 * double(measured));
#else
  EXPECT_NEAR(counted, double(measured), 0.02 * double(measured));
#endif
  // The floats of the alignments are most of it; nothing of the search is kept.
  EXPECT_GT(perEntry, double(kSource * kTarget * sizeof(float)));
  EXPECT_LT(perEntry, 1.15 * double(kSource * kTarget * sizeof(float)) + 4096);
}

// The cache keeps what a later request can use of a translation (words, word scores,
// alignments), not the search record with every beam of every step.
TEST_F(HistoryCacheTest, AnEntryOfARealSentenceIsFarSmallerThanItsSearch) {
  const std::string sentence =
      "When the file could not be saved because the disk was full, the program showed a message that asked the "
      "user to choose another folder, to remove some files from the disk or to cancel the operation, and it "
      "kept changes in memory until the user had made a choice and the file had been written to a safe place";
  testing::DirectTranslator direct(testing::referenceOptions("en-de"));
  auto histories = direct.search(sentence);
  ASSERT_EQ(histories.size(), 1u);
  BestTranslations best = bestTranslations(histories);
  ASSERT_FALSE(best[0]->softAlignments.empty()) << "the model searches with alignments";
  Words source(best[0]->softAlignments.front().size(), Word::fromWordIndex(1));
  const std::size_t entry = HistoryCache::entryBytes(source, *best[0]);
  std::size_t before = heapInUse();
  histories.clear();
  const std::size_t search = before - heapInUse();
  before = heapInUse();
  best.clear();
  const std::size_t translation = before - heapInUse();
  std::cout << "a 60-word sentence (" << source.size() << " source ids): its search held " << search
            << " bytes, its cache entry " << entry << " (its translation freed " << translation << ")\n";
  RecordProperty("search_bytes", std::to_string(search));
  RecordProperty("entry_bytes", std::to_string(entry));
  EXPECT_GE(entry, translation);
  EXPECT_LT(4 * entry, search);
}

TEST_F(HistoryCacheTest, TheByteBoundHoldsAsEntriesComeAndGo) {
  const auto one = translationOf(10, 12, 0);
  const std::uint64_t entry = HistoryCache::entryBytes(sourceOf(10, 0), *one);
  // Room for 5 entries per stripe, 2 stripes, far more slots than that.
  const std::uint64_t bound = 2 * (5 * entry + entry / 2);
  HistoryCache cache(1 << 12, 2, bound);
  EXPECT_EQ(cache.byteBound(), bound);
  for(std::uint32_t e = 0; e < 100; ++e) {
    cache.store(e, sourceOf(10, e), translationOf(10, 12, e));
    EXPECT_LE(cache.bytesHeld(), bound) << e;
    EXPECT_TRUE(cache.find(e, sourceOf(10, e)).first) << "the newest entry stays";
  }
  EXPECT_EQ(cache.bytesHeld(), cache.entriesHeld() * entry);
  EXPECT_GE(cache.entriesHeld(), 8u) << "both stripes filled up to their share";
  EXPECT_LE(cache.entriesHeld(), 10u);

  // Too large for a stripe's share: not kept, and the slot's older entry is gone as well.
  const Words big = sourceOf(10, 5000);
  const std::size_t slot = cache.slotOf(99);
  std::uint64_t sameSlot = 100;
  while(cache.slotOf(sameSlot) != slot)
    ++sameSlot;
  cache.store(sameSlot, big, translationOf(400, 400, 1));
  EXPECT_FALSE(cache.find(sameSlot, big).first);
  EXPECT_FALSE(cache.find(99, sourceOf(10, 99)).first);
  EXPECT_LE(cache.bytesHeld(), bound);

  // Storing the same key again replaces its entry without counting it twice.
  cache.store(98, sourceOf(10, 98), translationOf(10, 12, 98));
  const std::uint64_t held = cache.bytesHeld();
  const std::size_t entries = cache.entriesHeld();
  cache.store(98, sourceOf(10, 98), translationOf(10, 12, 98));
  EXPECT_EQ(cache.bytesHeld(), held);
  EXPECT_EQ(cache.entriesHeld(), entries);

  try {
    HistoryCache none(4, 1, 0);
    ADD_FAILURE() << "a cache of no bytes was made";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "A translation cache needs at least one byte");
  }
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
