#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/fesfs.h"

namespace Kestrova::Testing {

// A plug-in operation table in the test process: every call is recorded, and answered with
// the next scripted reply of its slot (or the slot's default: success, done inline), either
// inside the call, on the fake's own thread, or when the test releases it.
//
// The mount record's file-system handle is the fake's address, so several fakes may live at
// once. Thread-safe; the destructor completes nothing: release or finish held calls first.
class FakeFesfs {
 public:
  enum class Slot : uint8_t {
    Open = 0,
    Close = 1,
    Read = 2,
    Append = 3,
    Pad = 4,
    Fsync = 5,
    Fstat = 6,
    Ftruncate = 8,
    Sparse = 10,
    Unlink = 12,
    Mkdir = 14,
    Stat = 15,
    Opendir = 16,
    Readdir = 17,
    Closedir = 18,
    GetAllocInfo = 19,
    Clone = 20,
    RenameSafe = 21,
    Swap = 22,
  };

  // Where done is called: inside the call, on the fake's thread (after the call may have
  // returned), or only at ReleaseHeld.
  enum class Mode : uint8_t {
    Inline,
    OtherThread,
    Held
  };

  // One answer: the status and the outputs the slot has, written whatever the status.
  struct Reply {
    int32_t status = FESFS_STATUS_OK;
    Mode mode = Mode::Inline;
    uint64_t handle = 0;  // open: the handle; opendir: the directory
    uint64_t value = 0;   // read: bytes read; append: bytes appended; pad: the value
    uint64_t value2 = 0;  // append: the second output
    std::string data;     // read: the bytes; readdir: the buffer's content
    // readdir: the size reported instead of the bytes copied (a plug-in that lies about it).
    // The buffer's bytes past what is reported (or copied) are poisoned under ASan until the
    // next readdir, so a reader that looks past them is caught.
    std::optional<uint64_t> reported_size;
    fesfs_stat_t stat{};  // stat and fstat
    // get_alloc_info: the entries (at most the count given) and the two outputs.
    std::vector<uint64_t> entries;
    uint64_t alloc_value1 = 0;
    uint64_t alloc_value2 = 0;
    // get_alloc_info: the count reported back when set, whatever was copied (a plug-in that
    // claims more entries than the buffer holds).
    std::optional<uint64_t> alloc_count;
  };

  // One call as made.
  struct Call {
    explicit Call(Slot called) : slot(called) {}

    Slot slot;
    uint64_t fs = 0;
    std::string path;   // the path, the source path
    std::string path2;  // the destination path
    uint64_t handle = 0;
    uint64_t handle2 = 0;  // swap's second handle
    uint32_t flags = 0;
    uint64_t size = 0;  // read, append, ftruncate, readdir capacity, alloc-info count
    uint64_t offset = 0;
    uint8_t fast = 0;
    std::string data;               // append's bytes
    std::vector<uint64_t> offsets;  // sparse
    std::thread::id thread;
  };

  FakeFesfs();
  FakeFesfs(const FakeFesfs&) = delete;
  FakeFesfs& operator=(const FakeFesfs&) = delete;
  // Ends the fake's thread after it has run what it was given.
  ~FakeFesfs();

  // The record a mount would fill: this fake's handle and table.
  fesfs_mount_t GetMount();

  // Queues `reply` for the next call of `slot`.
  void Script(Slot slot, Reply reply);

  // The answer of `slot` once its queue is empty.
  void SetDefault(Slot slot, Reply reply);

  std::vector<Call> Calls();

  // Waits (bounded) until `count` calls have been made.
  bool WaitForCalls(std::size_t count);

  // Completes every held call with its reply, on the calling thread. Returns how many.
  std::size_t ReleaseHeld();

  std::size_t HeldCount();

  // The fake's thread, on which kOtherThread replies run.
  std::thread::id GetThreadId() const { return thread_.get_id(); }

 private:
  struct Pending {
    std::function<void()> complete;
  };

  static FakeFesfs& From(uint64_t fs);
  static const fesfs_operations_t kTable;

  // Records `call` and answers it through `complete`, which writes the outputs of a reply and
  // calls done.
  void Answer(Call call, const std::function<void(const Reply&)>& outputs, fesfs_done_t done,
              void* ctx);
  void RunThread();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Slot, std::deque<Reply>> scripts_;
  std::map<Slot, Reply> defaults_;
  std::vector<Call> calls_;
  std::vector<std::function<void()>> held_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace Kestrova::Testing
