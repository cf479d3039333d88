/*
 * Reservation, reuse, release and detachment of tensor memory are checked through the pool's
 * capacity and free byte counts, the log text and the data pointers of handles. Memory is handed
 * out in multiples of 256 bytes, which is why small tensors move the counts by 256. The fixture
 * installs a logger that prints the bare message, so log lines can be compared whole. Several
 * tests depend on the order of calls, because clearing, growing or destroying an allocator cuts
 * older tensors off from their memory.
 */
#include "tensors/tensor_allocator.h"

#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::cpuBackend;

class TensorAllocatorTest : public testing::Test {
protected:
  void SetUp() override {
    // spdlog keeps loggers in a registry by name, so one left under "general" has to go before a
    // new one takes the name.
    spdlog::drop("general");
    makeStderrLogger("general", "%v", {}, false);
  }
  void TearDown() override { spdlog::drop("general"); }

  // What the reservation logged.
  template <class F> std::string logged(F&& f) {
    // The capture has to start before f runs. Reading the text also ends the capture, and Google
    // Test allows one stderr capture at a time, so calls to logged must not be nested.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
};

// The unit count is bytes / 134217728 + 1. 134217727 bytes therefore take one unit, while exactly
// 134217728 take two, and 0 still takes one.
TEST_F(TensorAllocatorTest, RoundedReservationTakesWhole128MegabyteUnits) {
  const std::size_t MB = 1048576;
  struct Case {
    std::size_t bytes, megabytes;
  } cases[] = {{0, 128}, {1, 128}, {134217727, 128}, {134217728, 256}, {200 * MB, 256}, {256 * MB - 1, 256}};
  for(const auto& c : cases) {
    TensorAllocator tensors(cpuBackend());
    std::string log = logged([&] { tensors.reserve(c.bytes); });
    EXPECT_EQ(log, "[memory] Extending reserved space to " + std::to_string(c.megabytes) + " MB (device cpu0)\n")
        << c.bytes;
    EXPECT_EQ(tensors.allocator()->capacity(), c.megabytes * MB) << c.bytes;
  }
}

// The log shows the request and the capacity shows the rounded size: 1000 becomes 4 * 256 = 1024.
// For 3145733 the log cuts to 3 MB, while the 5 bytes beyond 3145728 cost another 256.
TEST_F(TensorAllocatorTest, ExactReservation) {
  TensorAllocator small(cpuBackend());
  EXPECT_EQ(logged([&] { small.reserveExact(1000); }), "[memory] Reserving 1000 B, device cpu0\n");
  EXPECT_EQ(small.allocator()->capacity(), 1024u);

  TensorAllocator large(cpuBackend());
  EXPECT_EQ(logged([&] { large.reserveExact(3145728 + 5); }), "[memory] Reserving 3 MB, device cpu0\n");
  EXPECT_EQ(large.allocator()->capacity(), 3145728u + 256u);

  // Reserving below what the device holds is refused by the device.
  EXPECT_EQ(captureAbort([&] { large.reserveExact(1000); }).message,
            "New size must be larger than old size and larger than 0");
}

TEST_F(TensorAllocatorTest, AllocateReusesOnlyAnEqualShapeAndType) {
  TensorAllocator tensors(cpuBackend());
  tensors.reserveExact(4096);
  auto& pool = *tensors.allocator();

  Tensor t;
  tensors.allocate(t, {2, 3}, Type::float32);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->memory()->size(), 256u);
  EXPECT_EQ(pool.available(), 4096u - 256u);
  EXPECT_EQ(t->getBackend()->deviceId(), DeviceId(0, DeviceType::cpu));

  TensorBase* first = t.get();
  tensors.allocate(t, {2, 3}, Type::float32);
  EXPECT_EQ(t.get(), first);
  EXPECT_EQ(pool.available(), 4096u - 256u);

  // {3, 2} needs the same 24 bytes as {2, 3} but is still a new tensor. The old block stays
  // counted as used, since replacing a handle does not return memory to the pool.
  tensors.allocate(t, {3, 2}, Type::float32);
  EXPECT_NE(t.get(), first);
  EXPECT_EQ(pool.available(), 4096u - 512u);

  // Same shape, other element type: the old tensor's bytes and type would be wrong.
  TensorBase* floats = t.get();
  tensors.allocate(t, {3, 2}, Type::float64);
  EXPECT_NE(t.get(), floats);
  EXPECT_EQ(t->type(), Type::float64);
  EXPECT_EQ(pool.available(), 4096u - 768u);
}

TEST_F(TensorAllocatorTest, IntegerProductLayoutsCarryTheirMultiplier) {
  TensorAllocator tensors(cpuBackend());
  // 4 * 64 = 256 values plus a 4-byte multiplier make 260 bytes, rounded up to 512. Plain int8
  // fits 256 exactly.
  EXPECT_EQ(tensors.capacity({4, 64}, Type::kwantmul8), 512u);
  EXPECT_EQ(tensors.capacity({4, 64}, Type::int8), 256u);
  EXPECT_EQ(tensors.capacity({2, 3}, Type::float32), 256u);
  EXPECT_EQ(tensors.capacity({0, 3}, Type::float32), 0u);

  Tensor t;
  tensors.allocate(t, {4, 64}, Type::kwantmul8);
  EXPECT_EQ(t->memory()->size(), 512u);
}

// A count that does not fit once wrapped into a small block (65536 x 65537 floats in 256 bytes).
TEST_F(TensorAllocatorTest, ShapesWhoseCountDoesNotFitGetNoMemory) {
  TensorAllocator tensors(cpuBackend());
  Tensor t;
  // 46341 * 46341 = 2147488281 is just above the signed 32-bit limit although it would fit an
  // unsigned count. The last shape fails for its negative dimension.
  for(Shape shape : {Shape{65536, 65537}, Shape{46341, 46341}, Shape{4, -1}}) {
    EXPECT_NE(captureAbort([&] { tensors.allocate(t, shape, Type::float32); })
                  .message.find("has a negative dimension or more than 2147483647 elements"),
              std::string::npos)
        << shape;
    EXPECT_FALSE(t) << shape;
  }
}

TEST_F(TensorAllocatorTest, FreeGivesTheBlockBackOnce) {
  TensorAllocator tensors(cpuBackend());
  Tensor t;
  tensors.allocate(t, {10}, Type::float32);
  std::size_t available = tensors.allocator()->available();
  EXPECT_TRUE(tensors.free(t));
  EXPECT_EQ(tensors.allocator()->available(), available + 256);
  EXPECT_EQ(t->memory()->data(), nullptr);
  // A block of this allocator that was already freed aborts, while a tensor from another
  // allocator, below, just returns false.
  EXPECT_EQ(captureAbort([&] { tensors.free(t); }).message, "Double free?");

  TensorAllocator other(cpuBackend());
  Tensor foreign;
  other.allocate(foreign, {10}, Type::float32);
  EXPECT_FALSE(tensors.free(foreign));
}

TEST_F(TensorAllocatorTest, WholeTensorCoversTheBlock) {
  TensorAllocator tensors(cpuBackend());
  // Reserving 0 bytes gives one unit of 134217728 bytes, which is 33554432 floats or 67108864 half
  // floats.
  logged([&] { tensors.reserve(0); });
  Tensor whole = tensors.wholeTensor();
  EXPECT_EQ(whole->shape(), Shape({1, 33554432}));
  EXPECT_EQ(whole->type(), Type::float32);
  EXPECT_EQ(whole->data(), tensors.allocator()->device()->data());
  EXPECT_EQ(tensors.size(), 33554432u);
  EXPECT_EQ(tensors.wholeTensor(Type::float16)->shape(), Shape({1, 67108864}));
  EXPECT_FALSE(tensors.free(whole));
}

TEST_F(TensorAllocatorTest, TensorsDoNotOutliveTheirMemory) {
  Tensor kept, survivor;
  {
    TensorAllocator tensors(cpuBackend());
    tensors.allocate(kept, {8}, Type::float32);
    tensors.clear();
    // Cleared memory may belong to the next tensor: the old one no longer reaches it.
    EXPECT_EQ(kept->memory()->data(), nullptr);
    // After clear the block is unknown to the allocator, so this returns false and does not count
    // as a double free.
    EXPECT_FALSE(tensors.free(kept));

    // Its handle gets fresh memory rather than keeping the detached block.
    tensors.allocate(kept, {8}, Type::float32);
    EXPECT_NE(kept->memory()->data(), nullptr);

    tensors.allocate(survivor, {8}, Type::float32);
    logged([&] { tensors.reserve(1); });  // the device block moves
    EXPECT_EQ(kept->memory()->data(), nullptr);
    tensors.allocate(survivor, {8}, Type::float32);
  }
  // The tensor object is still alive through its handle, but destroying the allocator has set its
  // data pointer to null.
  EXPECT_EQ(survivor->memory()->data(), nullptr);
}

}  // namespace
}  // namespace valtren
