// A plug-in for the front-end server's start and stop tests, loaded by the server from its
// built file. Its behaviour comes from the parameter text, words separated by ';':
//   fs=0             the mount succeeds but leaves the file-system handle at 0
//   mount=<status>   the mount reports this status (decimal)
//   umount=<status>  the unmount reports this status
//   umount=hold      the unmount completes only at fesfs_test_release
// Every operation but stat answers "not supported"; stat of "/hold" completes only at
// fesfs_test_release, any other stat succeeds inside the call. Built twice: once without
// fesfs_umount (FESFS_TEST_NO_UMOUNT).
//
// The test reaches the module's state through the fesfs_test_* functions of the loaded file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway/fesfs.h"

#define FESFS_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Held {
  fesfs_done_t done;
  void* ctx;
};

std::mutex mutex;
int operations = 0;
int mounts = 0;
int umounts = 0;
std::vector<Held> held;
int32_t umount_status = FESFS_STATUS_OK;
bool umount_hold = false;

void Unsupported(fesfs_done_t done, void* ctx) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ++operations;
  }
  done(ctx, FESFS_STATUS_NOT_SUPPORTED);
}

fesfs_operations_t MakeTable() {
  fesfs_operations_t table{};
  table.open = [](uint64_t, const char*, uint32_t, uint64_t*, fesfs_done_t done, void* ctx) {
    Unsupported(done, ctx);
  };
  table.close = [](uint64_t, uint64_t, fesfs_done_t done, void* ctx) {
    Unsupported(done, ctx);
  };
  table.stat = [](uint64_t, const char* path, fesfs_stat_t* stat, fesfs_done_t done, void* ctx) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      ++operations;
      if (std::strcmp(path, "/hold") == 0) {
        held.push_back({done, ctx});
        return;
      }
    }
    *stat = fesfs_stat_t{};
    stat->size = 7;
    done(ctx, FESFS_STATUS_OK);
  };
  return table;
}

fesfs_operations_t table = MakeTable();  // NOLINT(cert-err58-cpp): function pointers only

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): a C entry point
FESFS_TEST_EXPORT void fesfs_mount(const char* const* params, fesfs_mount_t* mount,
                                   fesfs_done_t done, void* ctx) {
  std::string text = *params;
  uint64_t fs = 1;
  int32_t status = FESFS_STATUS_OK;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ++mounts;
    umount_status = FESFS_STATUS_OK;
    umount_hold = false;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(';', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      const std::string word = text.substr(start, end - start);
      if (word == "fs=0") {
        fs = 0;
      } else if (word.rfind("mount=", 0) == 0) {
        status = static_cast<int32_t>(std::strtoll(word.c_str() + 6, nullptr, 10));
      } else if (word == "umount=hold") {
        umount_hold = true;
      } else if (word.rfind("umount=", 0) == 0) {
        umount_status = static_cast<int32_t>(std::strtoll(word.c_str() + 7, nullptr, 10));
      }
      start = end + 1;
    }
  }
  if (status == FESFS_STATUS_OK) {
    *mount = fesfs_mount_t{fs, &table, 0};
  }
  done(ctx, status);
}

#ifndef FESFS_TEST_NO_UMOUNT
// NOLINTNEXTLINE(readability-identifier-naming): a C entry point
FESFS_TEST_EXPORT void fesfs_umount(fesfs_mount_t* /*mount*/, fesfs_done_t done, void* ctx) {
  int32_t status = FESFS_STATUS_OK;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ++umounts;
    if (umount_hold) {
      held.push_back({done, ctx});
      return;
    }
    status = umount_status;
  }
  done(ctx, status);
}
#endif

// Operations made since the module was loaded (mount and unmount not counted).
// NOLINTNEXTLINE(readability-identifier-naming): a C entry point
FESFS_TEST_EXPORT int fesfs_test_operations() {
  const std::lock_guard<std::mutex> lock(mutex);
  return operations;
}

// NOLINTNEXTLINE(readability-identifier-naming): a C entry point
FESFS_TEST_EXPORT int fesfs_test_mounts() {
  const std::lock_guard<std::mutex> lock(mutex);
  return mounts;
}

// NOLINTNEXTLINE(readability-identifier-naming): a C entry point
FESFS_TEST_EXPORT int fesfs_test_umounts() {
  const std::lock_guard<std::mutex> lock(mutex);
  return umounts;
}

// NOLINTNEXTLINE(readability-identifier-naming): a C entry point
FESFS_TEST_EXPORT int fesfs_test_held() {
  const std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(held.size());
}

// Completes every held call with success; returns how many.
// NOLINTNEXTLINE(readability-identifier-naming): a C entry point
FESFS_TEST_EXPORT int fesfs_test_release() {
  std::vector<Held> released;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    released.swap(held);
  }
  for (const Held& call : released) {
    call.done(call.ctx, FESFS_STATUS_OK);
  }
  return static_cast<int>(released.size());
}
