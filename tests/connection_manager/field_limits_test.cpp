#include "connection_manager/field_limits.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/field_tasks.h"
#include "connection_manager/ties.h"

// This program replaces the global allocation functions to see the largest single allocation
// made while a receive runs: a refused count must not have been allocated first.
namespace {

std::atomic<std::size_t> largest_allocation{0};

void Record(std::size_t size) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen &&
         !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* Allocate(std::size_t size) {
  Record(size);
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  Record(size);
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(align, (size + align - 1) / align * align + (size == 0 ? align : 0));
}

}  // namespace

// NOLINTBEGIN(misc-new-delete-overloads)
// The replacements below allocate with malloc, so free is their matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  void* memory = Allocate(size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

void* operator new[](std::size_t size) {
  return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return Allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  void* memory = AllocateAligned(size, alignment);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete[](void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::align_val_t /*alignment*/) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::size_t /*size*/,
                       std::align_val_t /*alignment*/) noexcept {
  std::free(memory);
}

#pragma GCC diagnostic pop

// NOLINTEND(misc-new-delete-overloads)

namespace Kestrova {
namespace {

using Testing::FakeStream;
using Testing::Hex;

using FileInfo = std::tuple<unsigned long, unsigned long, unsigned long>;
using FileInfoList = std::map<std::string, FileInfo>;

std::string Count(uint32_t count) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &count, sizeof count);
  return bytes;
}

std::string Rendered(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

// No allocation of a receive may come near what a refused count announced; everything the
// tree and the test machinery allocate stays far below this.
constexpr std::size_t kAllocationBound = 1u << 20;

TEST(FieldLimitsTest, ACountAboveItsBoundIsRefusedBeforeAnythingIsAllocated) {
  Testing::StartedThreadPool pool(2);

  struct Row {
    const char* name;
    // Adds the field to the receiver; its target lives in the row's scope.
    std::function<void(TieReceiver&)> add;
    std::string bytes;
    uint64_t count;
  };

  std::string text;
  std::vector<unsigned char> bytes;
  std::vector<unsigned long> longs;
  FileInfoList listing;
  unsigned long first = 0;
  unsigned long second = 0;
  const Row rows[] = {
      {"string", [&](TieReceiver& task) { SerializeFields(task, text); },
       Count(kMaxReceivedStringSize + 1), kMaxReceivedStringSize + 1ul},
      {"u8 vector", [&](TieReceiver& task) { SerializeFields(task, bytes); },
       Count(kMaxReceivedVectorCount + 1), kMaxReceivedVectorCount + 1ul},
      {"u64 vector", [&](TieReceiver& task) { SerializeFields(task, longs); },
       Count(kMaxReceivedVectorCount + 1), kMaxReceivedVectorCount + 1ul},
      {"map", [&](TieReceiver& task) { SerializeFields(task, listing); },
       Count(kMaxReceivedMapCount + 1), kMaxReceivedMapCount + 1ul},
      {"a 20-byte frame announcing a 4 GiB string",
       [&](TieReceiver& task) { SerializeFields(task, first, second, text); },
       Hex("0100000000000000 0200000000000000 FFFFFFFF"), 0xFFFFFFFFul},
      {"a 20-byte frame announcing a 32 GiB vector",
       [&](TieReceiver& task) { SerializeFields(task, first, second, longs); },
       Hex("0100000000000000 0200000000000000 FFFFFFFF"), 0xFFFFFFFFul},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = std::make_shared<FakeStream>();
    // More bytes follow, as a hostile peer would send: none may be read after the count.
    stream->AddIncoming(row.bytes + std::string(64, 'x'));
    std::shared_ptr<TieReceiver> receiver = TieReceiver::Make();
    row.add(*receiver);

    largest_allocation.store(0);
    const Error error = Testing::RunTree(receiver, stream).error;
    const std::size_t largest = largest_allocation.load();

    EXPECT_EQ(error.GetCode(), 0x9880B0u);
    EXPECT_EQ(Rendered(error), "Too large size: " + std::to_string(row.count));
    EXPECT_LT(largest, kAllocationBound);
    EXPECT_EQ(stream->UnreadBytes(), 64u);
    EXPECT_TRUE(text.empty() && bytes.empty() && longs.empty() && listing.empty());
  }
}

TEST(FieldLimitsTest, ACountAtItsBoundIsAccepted) {
  Testing::StartedThreadPool pool(2);
  auto stream = std::make_shared<FakeStream>();
  stream->AddIncoming(Count(kMaxReceivedStringSize) + std::string(kMaxReceivedStringSize, 's'));
  std::shared_ptr<TieReceiver> receiver = TieReceiver::Make();
  std::string text;
  SerializeFields(*receiver, text);

  largest_allocation.store(0);
  EXPECT_EQ(Testing::RunTree(receiver, stream).error.GetCode(), 0u);
  EXPECT_EQ(text.size(), kMaxReceivedStringSize);
  // The allocation watch sees a receive's memory: the accepted string's own.
  EXPECT_GE(largest_allocation.load(), kMaxReceivedStringSize);
  EXPECT_EQ(stream->UnreadBytes(), 0u);
}

}  // namespace
}  // namespace Kestrova
