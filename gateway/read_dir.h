#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/exception.h"
#include "gateway/fesfs.h"
#include "logging_lib/logging_class.h"

// Directory readers over the plug-in: DirReader reads one directory, RecursiveDirReader walks a
// tree with one DirReader per level of the directory it is in. Both are pull-driven: they hand one
// entry to their owner's entry callback and wait until the owner calls EntryRead, so that the owner
// may do asynchronous work (a stat) for each entry before the listing goes on. Each reports its end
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

// Reads one directory. Always made with std::make_shared and held by shared pointers: by the
// plug-in completion that is outstanding and, while an entry is with the owner, by the owner's
// reference.
class DirReader : public std::enable_shared_from_this<DirReader>, private LoggingLib::LoggingClass {
 public:
  using EntryCallback = std::function<void(const fesfs_dirent_t&)>;
  using Completion = std::function<void(const Error&)>;
  // Asked for each name before its entry is handed out: true passes over the entry as "." and
  // ".." are. Lets an owner that gave its reader back resume in a new one after what it has
  // already taken, whatever order the plug-in lists in.
  using SkipCheck = std::function<bool(std::string_view name)>;

  // The capacity handed to every readdir.
  static constexpr uint64_t kBufferSize = FESFS_READDIR_BUFFER_SIZE;

  // `path` is the plug-in path of the directory; the mount record is copied from the front-end
  // server now. `skip` may be empty: every entry is handed out.
  DirReader(const std::string& path, EntryCallback&& entry, Completion&& done,
            SkipCheck&& skip = nullptr);
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  // Logs "Destroying." and closes the directory when one is open; nothing waits for that.
  ~DirReader();

  // Opens the log context and the directory; then the first entry or the completion.
  void Start();

  // The owner is done with the entry it was last given: hands out the next one, reads the next
  // batch, or completes.
  void EntryRead();

  // Called between entries (the owner holds one and has not called EntryRead for it yet):
  // when the rest of the directory lies in the batch at hand (its end marker is there), copies
  // that rest into a block of its own size, gives the 64 KiB buffer back and closes the
  // directory now; the entries still to come are handed out from the copy as before. A walk
  // calls it on a level it leaves for a subdirectory, so that the levels it keeps open are
  // only those of directories larger than a batch. Returns whether the directory was closed.
  bool CloseIfWhollyRead();

 private:
  // The steps between: the opendir's completion, the readdir and its completion.
  void Opened(const Error& error);
  void ReadNext();
  void EntriesRead(const Error& error);

  // Closes the directory when one is open; nothing waits for that.
  void Close();
  // Ends the reader with the malformed-record error at `offset` bytes into the batch.
  void Fail(uint64_t offset);
  // Takes the completion out and posts it with `error`.
  void PostDone(const Error& error);

  std::string path_;
  EntryCallback entry_;
  Completion done_;
  SkipCheck skip_;
  const fesfs_mount_t fesfs_;
  uint64_t handle_ = 0;
  // The plug-in writes each batch here; records are handed out from where they lie. Given
  // back by CloseIfWhollyRead.
  std::unique_ptr<std::array<char, kBufferSize>> buffer_;
  // The rest of the last batch once CloseIfWhollyRead took it out of the buffer.
  std::unique_ptr<char[]> rest_;
  fesfs_buffer_t record_{};
  // The batch's first byte, and how far into the batch it lies (not 0 for the rest).
  const char* base_ = nullptr;
  uint64_t base_offset_ = 0;
  const char* cursor_ = nullptr;
  const char* end_ = nullptr;
};

// Walks the tree under a root, depth first: a directory entry is handed out, then its
// directory is read whole before the entries after it in its parent. The walk holds one
// DirReader per level, from the root to the directory being read, and no list of pending
// names: what it holds grows with the depth of the tree, never with the width of a directory.
// A level it leaves for a subdirectory keeps its directory open (a descriptor and a 64 KiB
// buffer) only while the directory has more than the batch at hand still to read; otherwise it
// keeps just the names left (DirReader::CloseIfWhollyRead), so a deep tree of small
// directories holds one directory open, not one per level.
// A directory removed while the walk goes (0x980028) is skipped; any other failure, of the
// root or of a deeper directory, ends the walk with its error: an entry the walk could not
// read is never taken as absent. Always made with std::make_shared.
//
// The DirReader of the current directory holds the walk and the reader of its parent (which
// holds its own parent, and so up to the root) through its callbacks; the walk holds its
// readers only weakly, so an owner that lets go mid-walk frees every level. An owner keeping
// a weak reference to the walk takes, for its work on one entry, the reference of
// LockRecursiveDirReader, which keeps the current reader, and through it every level, too.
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

  // The owner is done with the entry it was last given: the walk enters it when it is a
  // directory, else goes on in the current one. Throws std::bad_weak_ptr when the current
  // reader is gone.
  void EntryRead();

  // The levels held now, the root's included: the walk's depth while it reads.
  std::size_t Depth() const noexcept { return levels_.size(); }

 private:
  friend std::shared_ptr<RecursiveDirReader> LockRecursiveDirReader(
      const std::weak_ptr<RecursiveDirReader>& walk);

  // Reads `path` as the level below `parent` (empty for the root), or ends the walk when it
  // is canceled.
  void Enter(std::string path, std::shared_ptr<DirReader> parent);
  void GotEntry(const fesfs_dirent_t& entry);
  // The directory of the last level has been read, or failed with `error`.
  void DirRead(const Error& error, const std::shared_ptr<DirReader>& parent);
  // Takes the completion out and posts it with `error`.
  void PostDone(const Error& error);

  struct Level {
    std::string path;
    std::weak_ptr<DirReader> reader;
  };

  const std::string root_;
  // From the root to the directory being read.
  std::vector<Level> levels_;
  // The directory entry handed out last, entered once the owner is done with it; empty when
  // the last entry was no directory.
  std::string enter_;
  EntryCallback entry_;
  Completion done_;
  CancelCheck canceled_;
};

// A strong reference to the walk whose control block also owns a strong reference to the
// walk's current DirReader. Throws std::bad_weak_ptr when the walk or its reader is gone.
std::shared_ptr<RecursiveDirReader> LockRecursiveDirReader(
    const std::weak_ptr<RecursiveDirReader>& walk);

}  // namespace Kestrova
