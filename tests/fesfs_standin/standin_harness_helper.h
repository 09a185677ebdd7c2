#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/scratch_dir_helper.h"
#include "gateway/fesfs.h"

namespace Kestrova::Testing {

inline constexpr int32_t kNoEntry = FESFS_STATUS_NO_ENTRY;
inline constexpr int32_t kExists = FESFS_STATUS_EXISTS;
inline constexpr int32_t kNotSupported = FESFS_STATUS_NOT_SUPPORTED;

// The status the stand-in reports for a failure with the system error `error_number`.
constexpr int32_t ErrnoStatus(int error_number) {
  return static_cast<int32_t>(0x02860000u | static_cast<uint32_t>(error_number));
}

// The entry points of the built module $KESTROVA_BINARY_DIR/lib/libfesfs_standin.so, loaded
// once per test program and never unloaded (its code may still be on a stack at exit).
struct StandinModule {
  fesfs_mount_fn mount = nullptr;
  fesfs_umount_fn umount = nullptr;
  void* library = nullptr;
};

const StandinModule& LoadStandinModule();
std::string StandinModulePath();

// One call's done: counts the calls and lets the test wait for the first.
class DoneProbe {
 public:
  static void Done(void* ctx, int32_t status);

  // Waits (60 s at most) for done; returns its status, or -1 when it never came.
  int32_t Wait();
  bool Arrived();
  int Calls();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int calls_ = 0;
  int32_t status_ = -1;
};

// One parsed journal line: key to value, as written.
using JournalLine = std::map<std::string, std::string>;
std::vector<JournalLine> ReadJournal(const std::string& path);

// A stand-in mounted over a fresh folder "root" of a scratch directory (in the build tree),
// its journal beside it; every call waits for its done. Unmounts at the end if still mounted.
class MountedStandin {
 public:
  // `extra` is appended to "root=...;journal=..." (e.g. ";inline=1").
  explicit MountedStandin(const std::string& extra = "");
  MountedStandin(const MountedStandin&) = delete;
  MountedStandin& operator=(const MountedStandin&) = delete;
  ~MountedStandin();

  int32_t MountStatus() const { return mount_status_; }

  const fesfs_mount_t& Mount() const { return mount_; }

  uint64_t Fs() const { return mount_.fs; }

  const fesfs_operations_t& Ops() const { return *mount_.ops; }

  std::string Root() const { return scratch_.PathOf("root"); }

  std::string RootOf(const std::string& name) const { return Root() + "/" + name; }

  // The scratch directory that holds root: "outside" for confinement checks.
  std::string Outside() const { return scratch_.Path(); }

  std::vector<JournalLine> Journal() const { return ReadJournal(journal_); }

  std::string JournalPath() const { return journal_; }

  int32_t Open(const std::string& path, uint32_t flags, uint64_t* handle);
  int32_t Close(uint64_t handle);
  int32_t Read(uint64_t handle, void* buffer, uint64_t size, uint64_t offset, uint64_t* got);
  int32_t Append(uint64_t handle, const std::string& data, fesfs_append_result_t* out,
                 uint8_t fast = 0);
  int32_t Pad(uint64_t handle, uint64_t* value);
  int32_t Fsync(uint64_t handle);
  int32_t Fstat(uint64_t handle, fesfs_stat_t* stat);
  int32_t Ftruncate(uint64_t handle, uint64_t size);
  int32_t Sparse(uint64_t handle, const std::vector<uint64_t>& offsets);
  int32_t Unlink(const std::string& path);
  int32_t Mkdir(const std::string& path);
  int32_t Stat(const std::string& path, fesfs_stat_t* stat);
  int32_t Opendir(const std::string& path, uint64_t* directory);
  int32_t Readdir(uint64_t directory, fesfs_buffer_t* buffer);
  int32_t Closedir(uint64_t directory);
  int32_t GetAllocInfo(uint64_t handle, fesfs_alloc_info_t* record);
  int32_t Clone(const std::string& source, const std::string& destination);
  int32_t RenameSafe(const std::string& source, const std::string& destination);
  int32_t Swap(uint64_t first, uint64_t second);
  int32_t Umount();

  // Reads the whole file at `path` (relative to root) through open/read/close.
  std::string ReadAll(const std::string& path);

 private:
  ScratchDir scratch_;
  std::string journal_;
  fesfs_mount_t mount_{};
  int32_t mount_status_ = -1;
  bool mounted_ = false;
};

// Writes `content` to the local file `path` (outside the stand-in).
void WriteLocalFile(const std::string& path, const std::string& content);
// The local file's content, or "<missing>".
std::string ReadLocalFile(const std::string& path);

}  // namespace Kestrova::Testing
