#include "tensors/node_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <unordered_map>

namespace valtren {
namespace {

// A tree and a hash table of different node sizes share one pool through random inserts and
// erases; their contents must follow plain containers, and an erased node's piece must serve the
// next insert of its size instead of the heap.
TEST(NodePool, ServesTwoContainersOfDifferentNodesLikeTheHeap) {
  NodePool pool;
  std::set<int, std::less<int>, PoolAllocator<int>> tree{std::less<int>(), PoolAllocator<int>(&pool)};
  typedef std::pair<const int, double> Entry;
  std::unordered_map<int, double, std::hash<int>, std::equal_to<int>, PoolAllocator<Entry>> table{
      0, std::hash<int>(), std::equal_to<int>(), PoolAllocator<Entry>(&pool)};
  std::set<int> treeOracle;
  std::unordered_map<int, double> tableOracle;
  std::mt19937 gen(17);
  std::uniform_int_distribution<int> key(0, 300);
  for(int i = 0; i < 20000; ++i) {
    int k = key(gen);
    if(gen() % 2) {
      tree.insert(k);
      treeOracle.insert(k);
      table[k] = k * 0.5;
      tableOracle[k] = k * 0.5;
    } else {
      EXPECT_EQ(tree.erase(k), treeOracle.erase(k));
      EXPECT_EQ(table.erase(k), tableOracle.erase(k));
    }
  }
  EXPECT_TRUE(std::equal(tree.begin(), tree.end(), treeOracle.begin(), treeOracle.end()));
  EXPECT_EQ(table.size(), tableOracle.size());
  for(const auto& entry : tableOracle)
    EXPECT_EQ(table.at(entry.first), entry.second);

  tree.clear();
  tree.insert(1);
  const int* first = &*tree.begin();
  tree.erase(1);
  tree.insert(2);
  EXPECT_EQ(&*tree.begin(), first);
}

}  // namespace
}  // namespace valtren
