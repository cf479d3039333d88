#include "graph/node_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <random>
#include <vector>

namespace valtren {
namespace {

struct Item {
  int id;
};

// Against a std::multimap of the same insertions: hashes that share their low bits (one probe
// chain for all), repeats of one hash, growth well past the first size, and reuse after clear.
TEST(NodeTable, FindsEveryInsertedNodeUnderItsHashAcrossGrowthAndClear) {
  std::mt19937_64 gen(3);
  NodeTable<Item> table;
  for(int round = 0; round < 3; ++round) {
    std::vector<Item> items(static_cast<std::size_t>(1500 + 500 * round));
    std::multimap<std::size_t, Item*> oracle;
    for(std::size_t i = 0; i < items.size(); ++i) {
      items[i].id = static_cast<int>(i);
      std::size_t hash = i % 3 == 0 ? (gen() << 12) : i % 3 == 1 ? 42 : gen();
      table.insert(hash, &items[i]);
      oracle.emplace(hash, &items[i]);
    }
    ASSERT_EQ(table.size(), items.size());
    for(const auto& entry : oracle) {
      const Item* wanted = entry.second;
      EXPECT_EQ(table.find(entry.first, [&](Item* x) { return x == wanted; }), wanted);
      // A stored hash whose nodes all refuse finds nothing.
      EXPECT_EQ(table.find(entry.first, [](Item*) { return false; }), nullptr);
    }
    std::size_t visits = 0;
    table.find(42, [&](Item*) { return ++visits, false; });
    EXPECT_EQ(visits, oracle.count(42));
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(42, [](Item*) { return true; }), nullptr);
  }
}

}  // namespace
}  // namespace valtren
