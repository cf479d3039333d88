#pragma once

// Best-fit allocator over one device block. Under the address sanitizer its free gaps and the
// alignment tails of its pieces are poisoned. Pieces never touch the heap on their own; when no gap
// fits, the device block grows by a fixed step (moving every handed-out piece with it) or, with the
// throw flag set, the request throws AllocationException.

#include "tensors/device.h"
#include "tensors/memory_block.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace valtren {

class AllocationException : public std::exception {
public:
  AllocationException(std::size_t requested, std::size_t available);
  const char* what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

// A free range; ordered by size, then address, which makes the first fit the best fit.
struct FreeGap {
  std::uint8_t* data;
  std::size_t size;

  bool operator<(const FreeGap& other) const {
    return size != other.size ? size < other.size : std::less<std::uint8_t*>()(data, other.data);
  }
  bool operator==(const FreeGap& other) const { return data == other.data && size == other.size; }
};

class Allocator {
public:
  // Sorted arrays, not trees: a workspace holds a few dozen gaps, and every node of a step
  // allocates and frees, where a tree's rebalancing and scattered nodes cost more than moving
  // a few entries over.
  typedef std::vector<FreeGap> Gaps;  // by size, then address
  // The same gaps by start address, so that a freed piece finds its free neighbours without a
  // walk over every gap.
  typedef std::vector<FreeGap> GapsByAddress;

  Allocator(DeviceId deviceId, std::size_t bytes, std::size_t step, std::size_t alignment = 256);
  Allocator(std::shared_ptr<Device> device, std::size_t bytes, std::size_t step, std::size_t alignment = 256);
  ~Allocator();

  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // When set, a request that no gap fits throws instead of growing the device block.
  void setThrowOnExhaustion(bool throwOnExhaustion) { throwOnExhaustion_ = throwOnExhaustion; }
  // When set, a freed piece of a small size is kept for the next request of that size instead of
  // joining the gaps: an inference graph asks for the same sizes step after step, and the sorted
  // gaps cost more to keep than its small nodes cost to compute. Kept pieces count as available;
  // they rejoin the gaps before the block would grow, and when recycling is turned off.
  void setRecycling(bool recycling);

  std::size_t alignedSize(std::size_t bytes) const;

  // A zero-byte request still receives one aligned unit, so that every piece can be freed.
  IntrusivePtr<MemoryBlock> alloc(std::size_t bytes);

  // Returns the piece starting at `ptr`; false when no piece starts there. What returns is the
  // piece's recorded size: `bytes` is not trusted. A null pointer aborts.
  bool free(std::uint8_t* ptr, std::size_t bytes = 0);
  // true: the piece is free again and now empty. A piece freed before aborts; a piece that this
  // allocator no longer knows (detached by clear or reserve) gives false.
  bool freeBlock(IntrusivePtr<MemoryBlock> block);

  // Grows the device block to `bytes` (never shrinks it), then clear().
  void reserve(std::size_t bytes);
  // All memory free again in one gap. Pieces still held elsewhere are detached (they point nowhere).
  void clear();

  std::size_t capacity() const { return device_->size(); }
  std::size_t available() const { return available_; }
  std::size_t alignment() const { return alignment_; }
  const Gaps& gaps() const { return gaps_; }
  const std::shared_ptr<Device>& device() const { return device_; }

  // A piece over the whole device block, not recorded as handed out. Under the address sanitizer
  // its gaps and tails are addressable from then on, until they are handed out or freed again.
  IntrusivePtr<MemoryBlock> memory();

private:
  void grow(std::size_t bytes);
  // The kept pieces back into the gaps; false when there were none.
  bool returnRecycled();
  // The pieces kept for pieces of that size, or null when no such piece is kept.
  std::vector<std::uint8_t*>* recycledOf(std::size_t size);
  void insertGap(FreeGap gap, bool merge = true);
  void eraseGap(GapsByAddress::iterator byAddress);
  GapsByAddress::iterator gapAt(std::uint8_t* data);
  // Hands out `size` bytes (aligned) from the best-fitting gap, growing the block first if none fits.
  std::uint8_t* takePiece(std::size_t size);
  void detachAll();
  // Sanitizer marks of a piece: the requested bytes addressable, the alignment tail not.
  void markPiece(std::uint8_t* data, std::size_t size, std::size_t requested);

  std::shared_ptr<Device> device_;
  std::size_t available_{0};
  std::size_t step_;
  std::size_t alignment_;
  bool throwOnExhaustion_{false};

  // The handed-out pieces, each in the slot its block records, with the bytes it was asked for.
  // A slot table, not a hash table by address: every node of every step allocates and frees, and
  // the block already says where its record is. Emptied slots are taken again first.
  struct Piece {
    IntrusivePtr<MemoryBlock> block;
    std::size_t requested;
  };
  // Frees the handed-out piece in that slot.
  void release(std::uint32_t slot);

  Gaps gaps_;
  GapsByAddress gapsByAddress_;
  // Kept pieces by size in units of the alignment, sizes below kRecycledUnits only; a class holds
  // at most kRecycledPerSize.
  static constexpr std::size_t kRecycledUnits = 256;
  static constexpr std::size_t kRecycledPerSize = 64;
  bool recycling_{false};
  std::vector<std::vector<std::uint8_t*>> recycled_;
  std::vector<Piece> pieces_;
  std::vector<std::uint32_t> emptySlots_;
};

}  // namespace valtren
