/*
 * Moves small parameters with known values between a graph and a file, an item list, a memory
 * image and another graph, and compares what arrives. The senders run forward() before they save
 * or are copied, and the receiving graphs are built for inference, apart from one that must refuse
 * an image. Names, types, byte counts and values are compared exactly, without a tolerance.
 */
#include "common/binary.h"
#include "common/io.h"
#include "common/temp_name.h"
#include "graph/expression_graph.h"

#include "graph_test_nodes.h"
#include "node_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace valtren {
namespace {

using nodetest::expectAbort;
using nodetest::values;
using testing::newGraph;

// Steps of one half from a small start are exact in float, so the tests can compare with
// EXPECT_EQ: iota(4, 2.f) is 2, 2.5, 3, 3.5.
std::vector<float> iota(std::size_t n, float start) {
  std::vector<float> v(n);
  for(std::size_t i = 0; i < n; ++i)
    v[i] = start + 0.5f * static_cast<float>(i);
  return v;
}

// The byte count comes from v, not from the shape, so the caller must keep them in step: {2, 2}
// goes with four values, 16 bytes.
io::Item floatItem(const std::string& name, Shape shape, const std::vector<float>& v) {
  io::Item item;
  item.name = name;
  item.shape = shape;
  item.type = Type::float32;
  item.bytes.resize(v.size() * sizeof(float));
  std::memcpy(item.bytes.data(), v.data(), item.bytes.size());
  return item;
}

// Owns the name of a file in a test. The destructor removes the file also when a failed ASSERT
// leaves the test early.
struct TempFile {
  std::string name;
  explicit TempFile(const std::string& suffix) : name(io::temporaryName("", "graph_model_") + suffix) {}
  ~TempFile() { std::remove(name.c_str()); }
};

TEST(ModelParameters, SaveAndLoadRoundTripWithNamespace) {
  for(std::string suffix : {".npz", ".bin"}) {
    SCOPED_TRACE(suffix);
    TempFile file(suffix);
    {
      auto graph = newGraph(false);
      graph->setNamespace("F1");
      graph->param("encoder_Wemb", {3, 5}, inits::fromVector(iota(15, 1.f)));
      graph->param("decoder_b", {1, 7}, inits::fromVector(iota(7, -3.f)));
      graph->forward();
      graph->save(file.name, "type: transformer\n");
    }

    // The file holds the names without the namespace, each with exactly its own bytes.
    auto items = io::loadItems(file.name);
    std::map<std::string, io::Item> byName;
    for(auto& item : items)
      byName[item.name] = item;
    // Asserted before the lookups, because operator[] on a map inserts an empty item for an absent
    // name.
    ASSERT_EQ(byName.count("encoder_Wemb"), 1u);
    // 3 x 5 floats of 4 bytes make 60, and 1 x 7 make 28.
    EXPECT_EQ(byName["encoder_Wemb"].bytes.size(), 60u);
    EXPECT_EQ(byName["decoder_b"].bytes.size(), 28u);
    ASSERT_EQ(byName.count("special:model.yml"), 1u);
    // Reads the bytes as a C string, so the comparison covers the text up to its terminating zero.
    EXPECT_EQ(std::string(byName["special:model.yml"].bytes.data()), "type: transformer\n");

    auto graph = newGraph(true);
    graph->setNamespace("F1");
    graph->load(file.name);
    // The model description is in the file but must not turn into a parameter.
    EXPECT_FALSE(graph->get("special:model.yml"));
    auto w = graph->get("encoder_Wemb");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->name(), "F1::encoder_Wemb");
    graph->forward();
    EXPECT_EQ(values(w), iota(15, 1.f));
    EXPECT_EQ(values(graph->get("decoder_b")), iota(7, -3.f));
  }
}

TEST(ModelParameters, SavedItemsCarryOnlyTheValueBytes) {
  auto graph = newGraph(false);
  graph->setNamespace("F1");
  graph->param("encoder_Wemb", {3, 5}, inits::fromVector(iota(15, 0.f)));
  graph->param("a", {2, 2}, inits::fromVector(std::vector<float16>(4, float16(1.5f))), Type::float16);
  graph->forward();
  std::vector<io::Item> items;
  graph->save(items);
  ASSERT_EQ(items.size(), 2u);
  // Stores in ascending type code: float16 (1026) before float32 (1028); float16 is widened.
  EXPECT_EQ(items[0].name, "a");
  // Four float16 values take 8 bytes in the graph; widened to float32 they take 16.
  EXPECT_EQ(items[0].type, Type::float32);
  EXPECT_EQ(items[0].bytes.size(), 16u);
  float first;
  std::memcpy(&first, items[0].bytes.data(), 4);
  EXPECT_EQ(first, 1.5f);
  EXPECT_EQ(items[1].name, "encoder_Wemb");
  EXPECT_EQ(items[1].shape, Shape({3, 5}));
  EXPECT_EQ(items[1].bytes.size(), 60u);
  EXPECT_FALSE(items[1].mapped);

  auto packed = newGraph(false);
  packed->param("q", {4, 4}, inits::fromValue(0.f), Type::int8);
  packed->forward();
  items.clear();
  // There is no conversion from int8 on this path, so saving must abort instead of writing the
  // packed values as floats.
  expectAbort([&]() { packed->save(items); }, "convert from type int8 not implemented");
}

TEST(ModelParameters, LoadingItems) {
  std::vector<io::Item> items = {
      floatItem("special:model.yml", {1}, {0.f}),
      floatItem("special:other", {1}, {0.f}),
      floatItem("special", {1, 2}, {1.f, 2.f}),  // not the whole prefix: a parameter
      floatItem("w", {2, 2}, {1.f, 2.f, 3.f, 4.f}),
  };
  io::Item half;
  half.name = "h";
  half.shape = {1, 2};
  half.type = Type::float16;
  float16 hv[2] = {float16(0.5f), float16(-2.f)};
  // Two float16 values, hence 4 bytes.
  half.bytes.assign(reinterpret_cast<char*>(hv), reinterpret_cast<char*>(hv) + 4);
  items.push_back(half);
  io::Item packed;
  packed.name = "q";
  packed.shape = {1, 4};
  packed.type = Type::int8;
  packed.bytes = {1, 2, 3, 4};
  items.push_back(packed);

  auto graph = newGraph(true);
  graph->load(items);
  EXPECT_FALSE(graph->get("special:other"));
  ASSERT_TRUE(graph->get("special"));
  auto w = graph->get("w");
  graph->load(items);  // the same parameters again, reloaded or not
  // Compares the node handles, not the values: the second load must leave the existing node in
  // place.
  EXPECT_EQ(graph->get("w"), w);

  graph->forward();
  EXPECT_EQ(values(graph->get("h")), (std::vector<float>{0.5f, -2.f}));  // widened to the default
  EXPECT_EQ(graph->get("q")->valueType(), Type::int8);                    // other kind: kept

  // After a load, asking for a name that the items did not hold is an error, so a misspelt
  // parameter cannot start from its initializer unnoticed.
  expectAbort([&]() { graph->param("absent", {2}, inits::fromValue(1.f)); },
              "Graph was reloaded and parameter 'absent' with type float32 (specified: false) is newly created");
}

TEST(ModelParameters, MemoryImage) {
  TempFile file(".bin");
  io::saveItems(file.name, {floatItem("w", {2, 3}, iota(6, 1.f))});
  std::ifstream in(file.name, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The vector is
  // declared before the graph that maps it, so it is destroyed after that graph.
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto training = newGraph(false);
  expectAbort([&]() { training->mmap(image.data(), image.size()); },
              "Memory mapping only supported for CPU inference mode");

  auto graph = newGraph(true);
  graph->mmap(image.data(), image.size());
  graph->forward();
  EXPECT_EQ(values(graph->get("w")), iota(6, 1.f));
}

TEST(ModelParameters, CopyParamsFromAnotherGraph) {
  auto source = newGraph(false);
  source->param("w", {2, 2}, inits::fromVector(iota(4, 2.f)));
  source->param("v", {1, 3}, inits::fromVector(iota(3, 0.f)));
  source->forward();

  auto copy = newGraph(true);
  copy->copyParams(source);
  // Read without a forward pass on the copy: copyParams alone must deliver the values.
  EXPECT_EQ(values(copy->get("w")), iota(4, 2.f));
  EXPECT_EQ(values(copy->get("v")), iota(3, 0.f));
  // Equal values in separate memory, so the copy does not alias the source.
  EXPECT_NE(copy->get("w")->val()->data(), source->get("w")->val()->data());
}

}  // namespace
}  // namespace valtren
