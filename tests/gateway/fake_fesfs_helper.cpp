/*
 * Stands in for the file-system plug-in inside the test process: it records each call made through
 * the operations table and answers it with a reply the test has prepared. A table function packs
 * its arguments into a Call, finds the fake through the integer in the mount, and passes Answer a
 * small writer for its output parameters. Answer picks the reply and completes the call at once,
 * on the fake's own thread, or when the test releases it. One mutex and one condition variable
 * guard the replies, the recorded calls and the pending completions. Completions run with the
 * mutex released, so a callback may call into the fake again.
 */
#include "fake_fesfs_helper.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace Kestrova::Testing {
namespace {

// The longest WaitForCalls blocks before it gives up and returns false.
constexpr auto kBound = std::chrono::seconds(30);

// Building a std::string from a null pointer is undefined, so a null path is recorded as an empty
// one.
std::string Text(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

// The plain functions of the table: each records its arguments and says which outputs a reply
// writes.
// NOLINTNEXTLINE(cert-err58-cpp): filling a table of function pointers cannot throw
const fesfs_operations_t FakeFesfs::kTable = [] {
  // Value-initialised, so an entry that is not assigned below stays null.
  fesfs_operations_t table{};
  // The lambdas capture nothing, as they must to convert to plain function pointers; the fake is
  // therefore reached through `fs`.
  table.open = [](uint64_t fs, const char* path, uint32_t flags, uint64_t* handle,
                  fesfs_done_t done, void* ctx) {
    Call call{Slot::Open};
    call.path = Text(path);
    call.flags = flags;
    // The writer runs whatever the reply's status is, so a failing reply also overwrites the
    // caller's handle.
    From(fs).Answer(
        std::move(call), [handle](const Reply& reply) { *handle = reply.handle; }, done, ctx);
  };
  table.close = [](uint64_t fs, uint64_t handle, fesfs_done_t done, void* ctx) {
    Call call{Slot::Close};
    call.handle = handle;
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.read = [](uint64_t fs, uint64_t handle, void* buffer, uint64_t size, uint64_t offset,
                  uint64_t* bytes_read, fesfs_done_t done, void* ctx) {
    Call call{Slot::Read};
    call.handle = handle;
    call.size = size;
    call.offset = offset;
    From(fs).Answer(
        std::move(call),
        [buffer, size, bytes_read](const Reply& reply) {
          // Copies no more than the caller's buffer holds. The count reported is the reply's own
          // value, not the number copied, so a test that scripts data must set both.
          const std::size_t copied = std::min<std::size_t>(size, reply.data.size());
          std::memcpy(buffer, reply.data.data(), copied);
          *bytes_read = reply.value;
        },
        done, ctx);
  };
  table.append = [](uint64_t fs, uint64_t handle, const void* data, uint64_t size, uint8_t fast,
                    fesfs_append_result_t* out, fesfs_done_t done, void* ctx) {
    Call call{Slot::Append};
    call.handle = handle;
    call.size = size;
    call.fast = fast;
    // Copies the bytes while the caller's buffer is sure to be valid, so a test can inspect them
    // after the call has completed.
    call.data.assign(static_cast<const char*>(data), size);
    From(fs).Answer(
        std::move(call),
        [out](const Reply& reply) {
          out->appended = reply.value;
          out->value = reply.value2;
        },
        done, ctx);
  };
  table.pad = [](uint64_t fs, uint64_t handle, uint64_t* value, fesfs_done_t done, void* ctx) {
    Call call{Slot::Pad};
    call.handle = handle;
    From(fs).Answer(
        std::move(call), [value](const Reply& reply) { *value = reply.value; }, done, ctx);
  };
  table.fsync = [](uint64_t fs, uint64_t handle, fesfs_done_t done, void* ctx) {
    Call call{Slot::Fsync};
    call.handle = handle;
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.fstat = [](uint64_t fs, uint64_t handle, fesfs_stat_t* stat, fesfs_done_t done, void* ctx) {
    Call call{Slot::Fstat};
    call.handle = handle;
    From(fs).Answer(
        std::move(call), [stat](const Reply& reply) { *stat = reply.stat; }, done, ctx);
  };
  table.ftruncate = [](uint64_t fs, uint64_t handle, uint64_t size, fesfs_done_t done, void* ctx) {
    Call call{Slot::Ftruncate};
    call.handle = handle;
    call.size = size;
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.sparse = [](uint64_t fs, uint64_t handle, const uint64_t* offsets, uint64_t count,
                    fesfs_done_t done, void* ctx) {
    Call call{Slot::Sparse};
    call.handle = handle;
    // The number of offsets is recorded in the size field.
    call.size = count;
    call.offsets.assign(offsets, offsets + count);
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.unlink = [](uint64_t fs, const char* path, fesfs_done_t done, void* ctx) {
    Call call{Slot::Unlink};
    call.path = Text(path);
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.mkdir = [](uint64_t fs, const char* path, fesfs_done_t done, void* ctx) {
    Call call{Slot::Mkdir};
    call.path = Text(path);
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.stat = [](uint64_t fs, const char* path, fesfs_stat_t* stat, fesfs_done_t done, void* ctx) {
    Call call{Slot::Stat};
    call.path = Text(path);
    From(fs).Answer(
        std::move(call), [stat](const Reply& reply) { *stat = reply.stat; }, done, ctx);
  };
  table.opendir = [](uint64_t fs, const char* path, uint64_t* directory, fesfs_done_t done,
                     void* ctx) {
    Call call{Slot::Opendir};
    call.path = Text(path);
    From(fs).Answer(
        std::move(call), [directory](const Reply& reply) { *directory = reply.handle; }, done, ctx);
  };
  table.readdir = [](uint64_t fs, uint64_t directory, fesfs_buffer_t* buffer, fesfs_done_t done,
                     void* ctx) {
    Call call{Slot::Readdir};
    call.handle = directory;
    // Records the capacity offered on entry; the writer below replaces buffer->size with the size
    // of the batch.
    call.size = buffer->size;
    From(fs).Answer(
        std::move(call),
        [buffer](const Reply& reply) {
          // Must be read before buffer->size is overwritten, since the copy and the poisoning both
          // depend on it.
          const uint64_t capacity = buffer->size;
          char* const data = static_cast<char*>(buffer->data);
          // A buffer used for an earlier batch may still have a poisoned tail, and copying into
          // that would itself be reported by AddressSanitizer.
          ASAN_UNPOISON_MEMORY_REGION(data, capacity);
          const std::size_t copied = std::min<std::size_t>(capacity, reply.data.size());
          std::memcpy(data, reply.data.data(), copied);
          // A reply may claim a size other than what was copied, even one beyond the capacity.
          // With capacity 64 and 30 bytes of data, the size becomes 30 and bytes 30 to 63 are
          // poisoned; with a claimed size of 100, readable is capped at 64 and nothing is
          // poisoned.
          buffer->size = reply.reported_size.value_or(copied);
          const uint64_t readable = std::min<uint64_t>(buffer->size, capacity);
          // Makes a read past the reported size an AddressSanitizer error instead of a silent read
          // of old bytes. Without the sanitizer the macro does nothing.
          ASAN_POISON_MEMORY_REGION(data + readable, capacity - readable);
        },
        done, ctx);
  };
  table.closedir = [](uint64_t fs, uint64_t directory, fesfs_done_t done, void* ctx) {
    Call call{Slot::Closedir};
    call.handle = directory;
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.get_alloc_info = [](uint64_t fs, uint64_t handle, fesfs_alloc_info_t* record,
                            fesfs_done_t done, void* ctx) {
    Call call{Slot::GetAllocInfo};
    call.handle = handle;
    // The record is both input and output: offset and count hold the request until the writer
    // replaces the count, so they are saved here.
    call.offset = record->offset;
    call.size = record->count;
    From(fs).Answer(
        std::move(call),
        [record](const Reply& reply) {
          // Uses the caller's count as the room in its array, and so has to run before the count
          // is overwritten. A reply may then report a count that differs from the entries copied.
          const std::size_t count = std::min<std::size_t>(record->count, reply.entries.size());
          std::copy_n(reply.entries.begin(), count, record->entries);
          record->count = reply.alloc_count.value_or(count);
          record->value1 = reply.alloc_value1;
          record->value2 = reply.alloc_value2;
        },
        done, ctx);
  };
  table.clone = [](uint64_t fs, const char* source, const char* destination, fesfs_done_t done,
                   void* ctx) {
    Call call{Slot::Clone};
    call.path = Text(source);
    call.path2 = Text(destination);
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.rename_safe = [](uint64_t fs, const char* source, const char* destination,
                         fesfs_done_t done, void* ctx) {
    Call call{Slot::RenameSafe};
    call.path = Text(source);
    call.path2 = Text(destination);
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  table.swap = [](uint64_t fs, uint64_t first, uint64_t second, fesfs_done_t done, void* ctx) {
    Call call{Slot::Swap};
    call.handle = first;
    call.handle2 = second;
    From(fs).Answer(std::move(call), nullptr, done, ctx);
  };
  return table;
}();

// The thread may run before the constructor returns, so the mutex, condition variable, queue and
// stop flag must be declared ahead of thread_ in the class.
FakeFesfs::FakeFesfs() : thread_([this] { RunThread(); }) {}

// Completions already queued still run before the thread ends. Held ones are dropped without
// calling done, so a test with a caller waiting on one must release it first.
FakeFesfs::~FakeFesfs() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// The mount carries this object's address, so the fake must stay in place and outlive every use of
// the mount. The const_cast only fits the field's type: the table is a const object and must not
// be written through it.
fesfs_mount_t FakeFesfs::GetMount() {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the handle names the fake
  return {reinterpret_cast<uint64_t>(this), const_cast<fesfs_operations_t*>(&kTable), 0};
}

FakeFesfs& FakeFesfs::From(uint64_t fs) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle is the fake's address
  return *reinterpret_cast<FakeFesfs*>(fs);
}

// Scripted replies are used once each, in the order added, separately for each slot.
void FakeFesfs::Script(Slot slot, Reply reply) {
  const std::lock_guard<std::mutex> lock(mutex_);
  scripts_[slot].push_back(std::move(reply));
}

// Used for every call to the slot once its script is empty; a later default replaces the earlier
// one.
void FakeFesfs::SetDefault(Slot slot, Reply reply) {
  const std::lock_guard<std::mutex> lock(mutex_);
  defaults_[slot] = std::move(reply);
}

std::vector<FakeFesfs::Call> FakeFesfs::Calls() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Counts recorded calls, not completed ones: a call is recorded before its completion runs.
bool FakeFesfs::WaitForCalls(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kBound, [this, count] { return calls_.size() >= count; });
}

// Runs the held completions in arrival order on the calling thread. They are swapped out first, so
// the mutex is free while they run, and a call that a callback makes and that is held again waits
// for the next release.
std::size_t FakeFesfs::ReleaseHeld() {
  std::vector<std::function<void()>> held;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    held.swap(held_);
  }
  for (const std::function<void()>& complete : held) {
    complete();
  }
  return held.size();
}

std::size_t FakeFesfs::HeldCount() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// Runs on the thread that made the call. The reply comes from the slot's script, then from its
// default, and failing both is a default-constructed Reply.
void FakeFesfs::Answer(Call call, const std::function<void(const Reply&)>& outputs,
                       fesfs_done_t done, void* ctx) {
  call.fs = GetMount().fs;
  call.thread = std::this_thread::get_id();
  Reply reply;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Reply>& script = scripts_[call.slot];
    if (!script.empty()) {
      reply = std::move(script.front());
      script.pop_front();
    } else if (const auto found = defaults_.find(call.slot); found != defaults_.end()) {
      reply = found->second;
    }
  }
  const Mode mode = reply.mode;
  // The writer holds raw pointers to the caller's outputs, so those must stay valid until done is
  // called. Outputs are written before done, because the caller may read or free them in the
  // callback.
  std::function<void()> complete = [outputs, reply = std::move(reply), done, ctx] {
    if (outputs) {
      outputs(reply);
    }
    done(ctx, reply.status);
  };
  // An inline reply calls done before the table function returns. The lock covers only the
  // recording, as a callback that made another call would otherwise deadlock on the mutex.
  if (mode == Mode::Inline) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
    complete();
    return;
  }
  {
    // Recording the call and storing its completion under one lock means that once WaitForCalls
    // has counted a held call, ReleaseHeld is sure to find it.
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    if (mode == Mode::Held) {
      held_.push_back(std::move(complete));
    } else {
      queue_.push_back(std::move(complete));
    }
  }
  // The fake's thread and WaitForCalls share this condition variable, so waking just one waiter
  // could pick the wrong one.
  changed_.notify_all();
}

void FakeFesfs::RunThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The wait ends with an empty queue only when stopping, so this exit also drains what was
    // queued.
    if (queue_.empty()) {
      return;
    }
    std::function<void()> complete = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked so that the callback can use the fake and other threads can queue calls meanwhile.
    lock.unlock();
    complete();
    lock.lock();
  }
}

}  // namespace Kestrova::Testing
