#pragma once

// Parameter values laid out once and from then on only read, by any number of inference graphs at
// the same time (one per service worker), so that a model's weights exist once however many
// workers translate with it. Every graph keeps its own parameter nodes and tensor records over
// these bytes: those records count their holders without atomics and must stay with one thread.

#include "common/shape.h"
#include "common/types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace valtren {

class TensorAllocator;

class SharedParameters {
public:
  struct Entry {
    std::string name;  // the graph's full name, namespace included
    Shape shape;
    Type type;
    std::uint8_t* data;
    std::size_t bytes;  // of the value's memory piece
  };

  // `stores` own the bytes the entries point into.
  SharedParameters(std::vector<Entry> entries, std::vector<std::shared_ptr<TensorAllocator>> stores, bool reloaded);
  ~SharedParameters();

  SharedParameters(const SharedParameters&) = delete;
  SharedParameters& operator=(const SharedParameters&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  // Whether the graph they came from was marked as reloaded; a graph that uses them is too.
  bool reloaded() const { return reloaded_; }
  // Device bytes the values occupy.
  std::size_t bytes() const;

private:
  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<TensorAllocator>> stores_;
  bool reloaded_;
};

}  // namespace valtren
