#include "ssl/tls_heap.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "common/heap_release.h"
#include "common/spawned_program.h"

namespace Kestrova::Ssl {
namespace {

constexpr size_t kBlockSize = 64 * 1024;  // below the C library's mmap threshold

// Bytes in use in the C library's own heap (not jemalloc's).
size_t SystemHeapInUse() {
  return mallinfo2().uordblks;
}

// The child's whole life. "first": the call under test is its first call into the TLS
// library; "late": the library has allocated before the call.
[[noreturn]] void RunHeapChild(const std::string& mode) {
  if (mode == "late") {
    OPENSSL_free(OPENSSL_malloc(kBlockSize));
  }
  const bool routed = UseSystemHeapForTlsLibrary();
  std::string report = "jemalloc=" + std::to_string(MallocIsJemalloc() ? 1 : 0) +
                       " routed=" + std::to_string(routed ? 1 : 0);
  const size_t before = SystemHeapInUse();
  void* const tls_block = OPENSSL_malloc(kBlockSize);
  const size_t after_tls = SystemHeapInUse();
  const auto own_block = std::make_unique<char[]>(kBlockSize);
  const size_t after_own = SystemHeapInUse();
  if (MallocIsJemalloc()) {
    // Sanitizer builds count their heap elsewhere, so only the jemalloc build looks.
    report += std::string(" tls_heap=") + (after_tls - before >= kBlockSize ? "system" : "other") +
              " own_heap=" + (after_own - after_tls >= kBlockSize ? "system" : "other");
  }
  OPENSSL_free(tls_block);
  report += "\n";
  const ssize_t written = write(STDOUT_FILENO, report.data(), report.size());
  _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
}

// NOLINTNEXTLINE(cert-err58-cpp): a child that throws here is reported by its parent
const bool kStartedAsChild = [] {
  if (const char* mode = std::getenv("KESTROVA_TLS_HEAP_CHILD")) {
    RunHeapChild(mode);
  }
  return false;
}();

std::string HeapChildOutput(const std::string& mode) {
  Testing::SpawnedProgram child(std::filesystem::read_symlink("/proc/self/exe").string(), {}, "",
                                {"KESTROVA_TLS_HEAP_CHILD=" + mode});
  EXPECT_EQ(child.Wait(), 0) << child.Errors();
  return child.Output();
}

// The TLS library's blocks go to the C library's heap exactly when jemalloc is malloc and the
// call came first; the program's own blocks stay on jemalloc.
TEST(TlsHeapTest, TheTlsLibraryAllocatesFromTheSystemHeapOnlyUnderJemallocAndOnlyIfAskedFirst) {
  ASSERT_FALSE(kStartedAsChild);
  if (MallocIsJemalloc()) {
    EXPECT_EQ(HeapChildOutput("first"), "jemalloc=1 routed=1 tls_heap=system own_heap=other\n");
    EXPECT_EQ(HeapChildOutput("late"), "jemalloc=1 routed=0 tls_heap=other own_heap=other\n");
  } else {
    EXPECT_EQ(HeapChildOutput("first"), "jemalloc=0 routed=0\n");
    EXPECT_EQ(HeapChildOutput("late"), "jemalloc=0 routed=0\n");
  }
}

}  // namespace
}  // namespace Kestrova::Ssl
