#include "tensors/allocator.h"

#include "common/logging.h"
#include "tensors/poison.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace valtren {

namespace {
// Pointer arithmetic through integers: the block start is null before the first reservation.
std::uint8_t* shifted(std::uint8_t* ptr, std::ptrdiff_t delta) {
  return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(ptr) + static_cast<std::uintptr_t>(delta));
}
std::ptrdiff_t distance(std::uint8_t* from, std::uint8_t* to) {
  return static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from));
}
}  // namespace

AllocationException::AllocationException(std::size_t requested, std::size_t available)
    : message_("Attempted allocation of " + std::to_string(requested) + ", but only " + std::to_string(available) +
               " free") {}

Allocator::Allocator(DeviceId deviceId, std::size_t bytes, std::size_t step, std::size_t alignment)
    : Allocator(DispatchDevice(deviceId, alignment), bytes, step, alignment) {}

Allocator::Allocator(std::shared_ptr<Device> device, std::size_t bytes, std::size_t step, std::size_t alignment)
    : device_(std::move(device)), step_(step), alignment_(alignment) {
  reserve(bytes);
}

Allocator::~Allocator() { detachAll(); }

std::size_t Allocator::alignedSize(std::size_t bytes) const {
  return (bytes + alignment_ - 1) / alignment_ * alignment_;
}

namespace {
bool startsBefore(const FreeGap& gap, std::uint8_t* data) { return std::less<std::uint8_t*>()(gap.data, data); }
bool startsAfter(std::uint8_t* data, const FreeGap& gap) { return std::less<std::uint8_t*>()(data, gap.data); }
}  // namespace

Allocator::GapsByAddress::iterator Allocator::gapAt(std::uint8_t* data) {
  auto it = std::lower_bound(gapsByAddress_.begin(), gapsByAddress_.end(), data, startsBefore);
  return it != gapsByAddress_.end() && it->data == data ? it : gapsByAddress_.end();
}

void Allocator::insertGap(FreeGap gap, bool merge) {
  available_ += gap.size;
  poisonBytes(gap.data, gap.size);
  if(merge) {
    // Free neighbours join it: the gap starting where it ends, then the one ending where it
    // starts (gaps of no bytes included, so the result is the same whatever their order).
    for(auto right = gapAt(shifted(gap.data, static_cast<std::ptrdiff_t>(gap.size))); right != gapsByAddress_.end();
        right = gapAt(shifted(gap.data, static_cast<std::ptrdiff_t>(gap.size)))) {
      gap.size += right->size;
      eraseGap(right);
    }
    for(;;) {
      auto after = std::upper_bound(gapsByAddress_.begin(), gapsByAddress_.end(), gap.data, startsAfter);
      if(after == gapsByAddress_.begin())
        break;
      auto left = std::prev(after);
      if(shifted(left->data, static_cast<std::ptrdiff_t>(left->size)) != gap.data)
        break;
      gap = {left->data, left->size + gap.size};
      eraseGap(left);
    }
  }
  // Each table keeps one entry a key, as the ordered containers did: a gap already there, or
  // one of no bytes at the same address, leaves it as it is.
  auto bySize = std::lower_bound(gaps_.begin(), gaps_.end(), gap);
  if(bySize == gaps_.end() || !(*bySize == gap))
    gaps_.insert(bySize, gap);
  auto byAddress = std::lower_bound(gapsByAddress_.begin(), gapsByAddress_.end(), gap.data, startsBefore);
  if(byAddress == gapsByAddress_.end() || byAddress->data != gap.data)
    gapsByAddress_.insert(byAddress, gap);
}

void Allocator::eraseGap(GapsByAddress::iterator byAddress) {
  const FreeGap gap = *byAddress;
  auto bySize = std::lower_bound(gaps_.begin(), gaps_.end(), gap);
  if(bySize != gaps_.end() && *bySize == gap)
    gaps_.erase(bySize);
  gapsByAddress_.erase(byAddress);
}

std::uint8_t* Allocator::takePiece(std::size_t size) {
  auto it = std::lower_bound(gaps_.begin(), gaps_.end(), FreeGap{nullptr, size});
  // Pieces kept for their sizes may be what a larger request needs, merged with their neighbours.
  if(it == gaps_.end() && returnRecycled())
    it = std::lower_bound(gaps_.begin(), gaps_.end(), FreeGap{nullptr, size});
  while(it == gaps_.end()) {
    if(throwOnExhaustion_)
      throw AllocationException(size, available_);
    // A zero step would never make room; grow by the request instead of looping forever.
    grow(alignedSize(step_) != 0 ? step_ : size);
    it = std::lower_bound(gaps_.begin(), gaps_.end(), FreeGap{nullptr, size});
  }
  const FreeGap gap = *it;
  auto byAddress = gapAt(gap.data);
  available_ -= size;
  if(gap.size == size) {
    gaps_.erase(it);
    if(byAddress != gapsByAddress_.end())
      gapsByAddress_.erase(byAddress);
    return gap.data;
  }
  // The rest of the gap stays free. By address it takes the gap's own place; by size it moves
  // down past the larger gaps only, one shift of those instead of an erase and an insert.
  const FreeGap rest{shifted(gap.data, static_cast<std::ptrdiff_t>(size)), gap.size - size};
  poisonBytes(rest.data, rest.size);  // a gap again, even after the whole block was handed out
  if(byAddress != gapsByAddress_.end())
    *byAddress = rest;
  else
    gapsByAddress_.insert(std::upper_bound(gapsByAddress_.begin(), gapsByAddress_.end(), rest.data, startsAfter), rest);
  auto to = std::lower_bound(gaps_.begin(), it, rest);
  std::move_backward(to, it, std::next(it));
  *to = rest;
  return gap.data;
}

IntrusivePtr<MemoryBlock> Allocator::alloc(std::size_t bytes) {
  std::size_t size = alignedSize(bytes);
  if(size == 0)
    size = alignment_;
  std::uint8_t* data = nullptr;
  if(auto* kept = recycledOf(size); kept && !kept->empty()) {
    data = kept->back();
    kept->pop_back();
    available_ -= size;
  }
  if(!data)
    data = takePiece(size);

  IntrusivePtr<MemoryBlock> block(new MemoryBlock(data, size));
  std::uint32_t slot;
  if(!emptySlots_.empty()) {
    slot = emptySlots_.back();
    emptySlots_.pop_back();
  } else {
    ABORT_IF(pieces_.size() >= ~std::uint32_t{0}, "More than {} pieces handed out at once", pieces_.size());
    slot = static_cast<std::uint32_t>(pieces_.size());
    pieces_.emplace_back();
  }
  block->setSlot(slot);
  pieces_[slot] = {block, bytes};
  markPiece(data, size, bytes);
  return block;
}

bool Allocator::free(std::uint8_t* ptr, std::size_t /*bytes*/) {
  ABORT_IF(ptr == nullptr, "Double free?");
  // By address: a walk over the slots, for callers that kept the address but not the block.
  for(std::size_t slot = 0; slot < pieces_.size(); ++slot)
    if(pieces_[slot].block && pieces_[slot].block->data() == ptr) {
      release(static_cast<std::uint32_t>(slot));
      return true;
    }
  return false;
}

void Allocator::release(std::uint32_t slot) {
  const IntrusivePtr<MemoryBlock> block = std::move(pieces_[slot].block);
  pieces_[slot].block = nullptr;
  emptySlots_.push_back(slot);
  std::uint8_t* data = block->data();
  std::size_t size = block->size();
  if(auto* kept = recycledOf(size); kept && kept->size() < kRecycledPerSize) {
    available_ += size;
    poisonBytes(data, size);
    kept->push_back(data);
    return;
  }
  insertGap({data, size});
}

std::vector<std::uint8_t*>* Allocator::recycledOf(std::size_t size) {
  return recycling_ && size / alignment_ < kRecycledUnits ? &recycled_[size / alignment_] : nullptr;
}

void Allocator::setRecycling(bool recycling) {
  if(!recycling)
    returnRecycled();
  recycling_ = recycling;
  if(recycling && recycled_.empty()) {
    recycled_.resize(kRecycledUnits);
    for(auto& kept : recycled_)
      kept.reserve(kRecycledPerSize);
  }
}

bool Allocator::returnRecycled() {
  bool any = false;
  for(std::size_t units = 0; units < recycled_.size(); ++units) {
    for(std::uint8_t* data : recycled_[units]) {
      const std::size_t size = units * alignment_;
      available_ -= size;  // counted again as the gap takes it
      insertGap({data, size});
      any = true;
    }
    recycled_[units].clear();
  }
  return any;
}

bool Allocator::freeBlock(IntrusivePtr<MemoryBlock> block) {
  if(block->detached())
    return false;
  if(!block->data())
    free(nullptr);  // a second free: aborts there, where every double free is reported from
  // Only the very record handed out counts: a view's record that merely starts at the same
  // address, or another allocator's, must not give back the piece under it.
  const std::uint32_t slot = block->slot();
  if(slot >= pieces_.size() || pieces_[slot].block != block)
    return false;
  release(slot);
  block->markFreed();
  return true;
}

void Allocator::reserve(std::size_t bytes) {
  std::size_t size = alignedSize(bytes);
  // The device moves its block; clear() then detaches every piece that still pointed at the old one.
  if(size != 0)
    device_->reserve(size);
  clear();
}

void Allocator::clear() {
  detachAll();
  for(auto& kept : recycled_)
    kept.clear();
  available_ = 0;
  gaps_.clear();
  gapsByAddress_.clear();
  insertGap({device_->data(), device_->size()}, false);
}

void Allocator::detachAll() {
  for(auto& piece : pieces_)
    if(piece.block)
      piece.block->detach();
  pieces_.clear();
  emptySlots_.clear();
}

void Allocator::markPiece(std::uint8_t* data, std::size_t size, std::size_t requested) {
  unpoisonBytes(data, requested);
  poisonBytes(data + requested, size - requested);
}

IntrusivePtr<MemoryBlock> Allocator::memory() {
  // Whoever takes the whole block may touch all of it, gaps and tails included.
  unpoisonBytes(device_->data(), device_->size());
  return IntrusivePtr<MemoryBlock>(new MemoryBlock(device_->data(), device_->size()));
}

void Allocator::grow(std::size_t bytes) {
  // Kept pieces are addresses in the old block: they rejoin the gaps, which move with it.
  returnRecycled();
  std::size_t add = alignedSize(bytes);
  std::uint8_t* oldStart = device_->data();
  std::size_t oldSize = device_->size();

  device_->reserve(oldSize + add);
  std::ptrdiff_t delta = distance(oldStart, device_->data());

  // Every gap moves by the same distance, so both orders still hold.
  for(auto& gap : gaps_)
    gap.data = shifted(gap.data, delta);
  for(auto& gap : gapsByAddress_)
    gap.data = shifted(gap.data, delta);
  insertGap({shifted(device_->data(), static_cast<std::ptrdiff_t>(oldSize)), add});

  for(auto& piece : pieces_)
    if(piece.block)
      piece.block->moveTo(shifted(piece.block->data(), delta));

  // The new device block came unmarked: gaps and tails again.
  for(const auto& gap : gaps_)
    poisonBytes(gap.data, gap.size);
  for(const auto& piece : pieces_)
    if(piece.block)
      markPiece(piece.block->data(), piece.block->size(), piece.requested);
}

}  // namespace valtren
