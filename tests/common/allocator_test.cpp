/*
 * Checks that an AllocatedBuffer gives a writable block of the requested size, lives as long as
 * its holder, and reports a refused allocation as an Error.
 */
#include "common/allocator.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"

// The out-of-memory case needs malloc to return null instead of the sanitizer's report.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes its defaults from its own hook, so the option is repeated here.
extern "C" const char* __tsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "allocator_may_return_null=1";
}
#endif

namespace Kestrova {
namespace {

TEST(AllocatedBufferTest, OwnsAWritableBlockOfTheGivenSize) {
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{4096}}) {
    SCOPED_TRACE(size);
    const auto buffer = std::make_shared<AllocatedBuffer>(size);
    EXPECT_EQ(buffer->Size(), size);
    EXPECT_NE(buffer->Data(), nullptr);
    // Touches every byte, so a sanitizer build would catch a short block; for size 0 nothing is
    // written.
    memset(buffer->Data(), 0x5A, size);
  }
}

TEST(AllocatedBufferTest, AHolderKeepsTheBlockAlive) {
  std::shared_ptr<MemoryBuffer> buffer = std::make_shared<AllocatedBuffer>(64);
  const std::weak_ptr<MemoryBuffer> watch = buffer;
  // The move leaves the test only a weak reference, so expiry after the reset shows that the
  // holder was the last owner.
  auto holder = std::make_shared<MemoryBufferHolder>(std::move(buffer));
  ASSERT_FALSE(watch.expired());
  memset(watch.lock()->Data(), 0x5A, 64);
  holder.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(AllocatedBufferTest, HeapRefusalRaisesOutOfMemory) {
  // Half of UINT64_MAX is 2^63 - 1 bytes, more than a 64-bit process can address, so the refusal
  // does not depend on free memory.
  const Error error = InvokeCatchingError([] { AllocatedBuffer buffer(UINT64_MAX / 2); });
  EXPECT_EQ(error.GetCode(), 0x98003FU);
  EXPECT_STREQ(error.GetFile().GetText(), "common/allocator");
  EXPECT_STREQ(error.GetFunction().GetText(), "Allocate");
  EXPECT_STREQ(error.GetMessage().GetText(), "Memory allocation error: out of memory");
  EXPECT_EQ(Trace::Render(error.GetMessage(), error.GetParams()),
            "Memory allocation error: out of memory");
}

}  // namespace
}  // namespace Kestrova
