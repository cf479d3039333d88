/*
 * Checks the CPU device's growable memory block and the aligned allocator. Repeated reserve calls
 * must round sizes up to the alignment, return aligned addresses and carry earlier bytes over,
 * while refused requests leave the block as it was. Device dispatch and the text form of device
 * ids are covered as well.
 */
#include "tensors/cpu/device.h"

#include "common/aligned.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <cstring>

namespace valtren {
namespace {

using testing_support::captureAbort;

bool alignedTo(const void* p, std::size_t alignment) { return reinterpret_cast<std::uintptr_t>(p) % alignment == 0; }

TEST(CpuDevice, ReserveRoundsToAlignmentAndGrows) {
  // Construction alone reserves nothing; the first reserve call provides the memory.
  cpu::Device device({0, DeviceType::cpu}, 256);
  EXPECT_EQ(device.size(), 0u);
  EXPECT_EQ(device.data(), nullptr);

  device.reserve(1);
  EXPECT_EQ(device.size(), 256u);
  EXPECT_TRUE(alignedTo(device.data(), 256));

  // Growing keeps the old bytes at the start of the new block.
  for(int i = 0; i < 256; ++i)
    device.data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
  device.reserve(300);
  EXPECT_EQ(device.size(), 512u);
  EXPECT_TRUE(alignedTo(device.data(), 256));
  // data() is fetched again because growth may move the block; a pointer taken before reserve
  // could be stale.
  for(int i = 0; i < 256; ++i)
    ASSERT_EQ(device.data()[i], static_cast<std::uint8_t>(i * 7 + 3)) << i;
}

// Small alignments take the mapped block, which grows in place or by remapping; larger ones the
// heap, which copies. Both keep every byte, across page and multi-megabyte sizes.
TEST(CpuDevice, GrowthKeepsTheBytesAtEveryAlignment) {
  // Sizes are built from the real page size so that they fall just beside page boundaries on each
  // system.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for(std::size_t alignment : {std::size_t(1), std::size_t(256), page, 2 * page}) {
    cpu::Device device({0, DeviceType::cpu}, alignment);
    std::size_t filled = 0;
    for(std::size_t size :
        {std::size_t(1), std::size_t(300), page + 1, 3 * page - 5, std::size_t(5) << 20, (std::size_t(5) << 20) + 17}) {
      device.reserve(size);
      ASSERT_GE(device.size(), size) << alignment;
      ASSERT_EQ(device.size() % alignment, 0u) << alignment;
      ASSERT_TRUE(alignedTo(device.data(), alignment)) << alignment << " " << size;
      // Only bytes written in earlier rounds are checked. The i / 251 term stops the pattern from
      // repeating every 256 bytes, so a block copied from the wrong offset differs.
      for(std::size_t i = 0; i < filled; ++i)
        ASSERT_EQ(device.data()[i], static_cast<std::uint8_t>(i * 31 + i / 251))
            << alignment << " " << size << " " << i;
      // Filling runs to size(), not to the requested size, so the rounded-up tail must survive the
      // next growth too.
      for(std::size_t i = filled; i < device.size(); ++i)
        device.data()[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
      filled = device.size();
    }
  }
}

TEST(CpuDevice, SameSizeIsAcceptedAndKeepsContents) {
  cpu::Device device({0, DeviceType::cpu}, 256);
  device.reserve(1000);
  ASSERT_EQ(device.size(), 1024u);
  std::memset(device.data(), 0x5A, 1024);
  // The request is below the current 1024 bytes but rounds up to exactly that, so it is accepted;
  // 512 in the next test is refused.
  device.reserve(1000);
  EXPECT_EQ(device.size(), 1024u);
  for(int i = 0; i < 1024; ++i)
    ASSERT_EQ(device.data()[i], 0x5A) << i;
}

TEST(CpuDevice, ShrinkingOrZeroAborts) {
  const std::string message = "New size must be larger than old size and larger than 0";

  cpu::Device fresh({0, DeviceType::cpu}, 256);
  auto zero = captureAbort([&] { fresh.reserve(0); });
  EXPECT_EQ(zero.message, message);
  EXPECT_NE(zero.log.find("Aborted from valtren::cpu::Device::reserve in valtren-dev/src/tensors/cpu/device:"),
            std::string::npos)
      << zero.log;

  cpu::Device device({0, DeviceType::cpu}, 256);
  device.reserve(1000);
  // The address is kept to show that a refused request neither moves nor frees the block.
  std::uint8_t* before = device.data();
  EXPECT_EQ(captureAbort([&] { device.reserve(512); }).message, message);
  EXPECT_EQ(device.size(), 1024u);
  EXPECT_EQ(device.data(), before);
}

TEST(DispatchDevice, CpuOnly) {
  auto device = DispatchDevice({0, DeviceType::cpu}, 256);
  ASSERT_NE(dynamic_cast<cpu::Device*>(device.get()), nullptr);
  EXPECT_EQ(device->deviceId(), DeviceId(0, DeviceType::cpu));
  EXPECT_EQ(device->alignment(), 256u);

  auto gpu = captureAbort([] { DispatchDevice({0, DeviceType::gpu}, 256); });
  EXPECT_EQ(gpu.message, "CUDA support not compiled into valtren");
  EXPECT_NE(gpu.log.find("Aborted from valtren::DispatchDevice in valtren-dev/src/tensors/device:"), std::string::npos)
      << gpu.log;
}

TEST(DeviceId, TextForm) {
  EXPECT_EQ(DeviceId(0, DeviceType::cpu).toString(), "cpu0");
  EXPECT_EQ(DeviceId(3, DeviceType::gpu).toString(), "gpu3");
  EXPECT_EQ(fmt::format("device {}", DeviceId(12, DeviceType::cpu)), "device cpu12");
  // The type value 5 must print with the cpu prefix.
  EXPECT_EQ(DeviceId(7, static_cast<DeviceType>(5)).toString(), "cpu7");
}

TEST(GenericMalloc, HonoursEveryPowerOfTwoAlignment) {
  for(std::size_t alignment : {1, 2, 4, 8, 16, 64, 256, 4096}) {
    for(std::size_t bytes : {0, 1, 7, 256, 1000}) {
      void* p = cpu::genericMalloc(alignment, bytes);
      // A request for zero bytes must still return a pointer, which plain malloc does not promise.
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(alignedTo(p, alignment)) << alignment << " " << bytes;
      if(bytes)
        std::memset(p, 0xA5, bytes);  // the whole request is writable (ASan checks)
      cpu::genericFree(p);
    }
  }
  // Freeing a null pointer must do nothing.
  cpu::genericFree(nullptr);
}

}  // namespace
}  // namespace valtren
