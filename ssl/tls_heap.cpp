#include "ssl/tls_heap.h"

#include <cstddef>

#include <openssl/crypto.h>

#include "common/heap_release.h"

// The C library's own allocator, which jemalloc's malloc takes the place of but leaves in the
// process under these names.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace Kestrova::Ssl {
namespace {

void* SystemMalloc(size_t size, const char* /*file*/, int /*line*/) {
  return __libc_malloc(size);
}

void* SystemRealloc(void* block, size_t size, const char* /*file*/, int /*line*/) {
  return __libc_realloc(block, size);
}

void SystemFree(void* block, const char* /*file*/, int /*line*/) {
  __libc_free(block);
}

}  // namespace

bool UseSystemHeapForTlsLibrary() {
  if (!MallocIsJemalloc()) {
    return false;
  }
  return CRYPTO_set_mem_functions(&SystemMalloc, &SystemRealloc, &SystemFree) == 1;
}

}  // namespace Kestrova::Ssl
