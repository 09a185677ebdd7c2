#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exception.h"
#include "gateway/fesfs.h"
#include "logging_lib/logging_class.h"

// Directory readers over the plug-in: DirReader reads one directory, RecursiveDirReader walks a
// tree by running one DirReader after another. Both are pull-driven: they hand one entry to
// their owner's entry callback and wait until the owner calls EntryRead, so that the owner may
// do asynchronous work (a stat) for each entry before the listing goes on. Each reports its end
// exactly once through its completion.
//
// Calling rules both owners keep:
// - entries and success completions are delivered synchronously on the worker that runs the
//   reader's step; error completions are posted;
// - the owner calls EntryRead once per entry it received, from the completion of the work it
//   started for the entry or from a task it posted, never from inside the entry callback, and
//   holding a strong reference to the reader; so no step loops over entries on one stack;
// - the success completion follows the owner's EntryRead for the last entry (or comes without
//   any entry for an empty directory).
//
// The records of a readdir batch are the plug-in's (fesfs_dirent_t, back to back, unaligned).
// They are checked before anything is read from them: a record whose header or name passes the
// bytes the plug-in reported, a reported size beyond the buffer, a name without its NUL within
// namelen, and a name that is empty or holds "/" (which would make a walk build a path outside
// the directory it reads) fail the reader with 0x980071 "Plug-in readdir reported a malformed
// entry at byte %1%.". The entries "." and ".." are skipped: handed on as directories they
// would make a walk endless or climb out of its root.
//
// Every step runs on a pool worker, one after the other; the readers take no lock.
namespace Kestrova {

// Reads one directory. Always made with std::make_shared (its buffer lives inside the object:
// one allocation per directory) and held by shared pointers: by the plug-in completion that
// is outstanding and, while an entry is with the owner, by the owner's reference.
class DirReader : public std::enable_shared_from_this<DirReader>, private LoggingLib::LoggingClass {
 public:
  using EntryCallback = std::function<void(const fesfs_dirent_t&)>;
  using Completion = std::function<void(const Error&)>;

  // The capacity handed to every readdir.
  static constexpr uint64_t kBufferSize = FESFS_READDIR_BUFFER_SIZE;

  // `path` is the plug-in path of the directory; the mount record is copied from the front-end
  // server now.
  DirReader(const std::string& path, EntryCallback&& entry, Completion&& done);
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  // Logs "Destroying." and closes the directory when one is open; nothing waits for that.
  ~DirReader();

  // Opens the log context and the directory; then the first entry or the completion.
  void Start();

  // The owner is done with the entry it was last given: hands out the next one, reads the next
  // batch, or completes.
  void EntryRead();

 private:
  // The steps between: the opendir's completion, the readdir and its completion.
  void Opened(const Error& error);
  void ReadNext();
  void EntriesRead(const Error& error);

  // Ends the reader with the malformed-record error at `offset` bytes into the batch.
  void Fail(uint64_t offset);
  // Takes the completion out and posts it with `error`.
  void PostDone(const Error& error);

  std::string path_;
  EntryCallback entry_;
  Completion done_;
  const fesfs_mount_t fesfs_;
  uint64_t handle_ = 0;
  // The plug-in writes each batch here; records are handed out from where they lie.
  std::array<char, kBufferSize> buffer_;
  fesfs_buffer_t record_{};
  const char* cursor_ = nullptr;
  const char* end_ = nullptr;
};

// Walks the tree under a root, depth first: every entry of a directory is handed out before any
// entry of its subdirectories, and subdirectories are read from the top of a stack of pending
// paths (the last listed first). Only the root's failure ends the walk with an error; a deeper
// directory that cannot be read is skipped. Always made with std::make_shared.
//
// The DirReader of the current directory holds the walk through its callbacks; the walk holds
// only a weak reference to it. An owner keeping a weak reference to the walk takes, for its
// work on one entry, the reference of LockRecursiveDirReader, which keeps the current reader too.
class RecursiveDirReader : public std::enable_shared_from_this<RecursiveDirReader>,
                           private LoggingLib::LoggingClass {
 public:
  // The entry and its full plug-in path.
  using EntryCallback = std::function<void(const fesfs_dirent_t&, const std::string& path)>;
  using Completion = std::function<void(const Error&)>;

  // Asked before each directory is opened: true ends the walk there with 0x980009
  // "Canceled.", so a walk whose answer nobody waits for stops between directories too, which
  // a tree of empty directories (no entry for the owner to look at) needs.
  using CancelCheck = std::function<bool()>;

  // `canceled` may be empty: the walk then never stops by itself.
  RecursiveDirReader(const std::string& root, EntryCallback&& entry, Completion&& done,
                     CancelCheck&& canceled = nullptr);
  RecursiveDirReader(const RecursiveDirReader&) = delete;
  RecursiveDirReader& operator=(const RecursiveDirReader&) = delete;
  ~RecursiveDirReader() = default;

  void Start();

  // The owner is done with the entry it was last given. Throws std::bad_weak_ptr when the
  // current reader is gone.
  void EntryRead();

 private:
  friend std::shared_ptr<RecursiveDirReader> LockRecursiveDirReader(
      const std::weak_ptr<RecursiveDirReader>& walk);

  // Reads the directory on top of the stack (number `index` of the walk), or completes.
  void ReadNext(uint64_t index);
  void GotEntry(const fesfs_dirent_t& entry);
  void DirRead(const Error& error, uint64_t index);

  std::vector<std::string> pending_;
  std::string current_;
  EntryCallback entry_;
  Completion done_;
  CancelCheck canceled_;
  std::weak_ptr<DirReader> reader_;
};

// A strong reference to the walk whose control block also owns a strong reference to the
// walk's current DirReader. Throws std::bad_weak_ptr when the walk or its reader is gone.
std::shared_ptr<RecursiveDirReader> LockRecursiveDirReader(
    const std::weak_ptr<RecursiveDirReader>& walk);

}  // namespace Kestrova
