// The stand-in's mounts: a worker pool per mount that runs every call, the handle tables and the
// operations over the root directory. Plain C++ and system calls only: this code is loaded into
// the daemon and into sanitized test programs next to their own copies of the project's
// singletons, so it shares none of them.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/fesfs_standin/fesfs_standin.h"

// Only the two entry points leave the module: everything else is built with hidden visibility.
#pragma GCC visibility push(default)
#include "gateway/fesfs.h"
#pragma GCC visibility pop

namespace Kestrova::FesfsStandin {

namespace {

// What one call leaves in the journal (see the header comment for the line format).
struct Call {
  const char* op = "";
  bool has_path = false;
  std::string path;
  bool has_path2 = false;
  std::string path2;
  uint64_t handle = 0;
  uint64_t handle2 = 0;
  uint32_t flags = 0;
  unsigned fast = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t out = 0;
  uint64_t out2 = 0;
  int32_t status = 0;
};

void AppendEscaped(std::string& line, bool present, const std::string& path) {
  if (!present) {
    line += '-';
    return;
  }
  for (unsigned char c : path) {
    if (c < '!' || c > '~' || c == '\\') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      line += hex;
    } else {
      line += static_cast<char>(c);
    }
  }
}

std::string FormatCall(const Call& call) {
  std::string line = "op=";
  line += call.op;
  line += " path=";
  AppendEscaped(line, call.has_path, call.path);
  line += " path2=";
  AppendEscaped(line, call.has_path2, call.path2);
  char numbers[320];
  snprintf(numbers, sizeof numbers,
           " handle=%llu handle2=%llu flags=0x%x fast=%u size=%llu offset=%llu out=%llu "
           "out2=%llu status=0x%08x\n",
           static_cast<unsigned long long>(call.handle),
           static_cast<unsigned long long>(call.handle2), call.flags, call.fast,
           static_cast<unsigned long long>(call.size), static_cast<unsigned long long>(call.offset),
           static_cast<unsigned long long>(call.out), static_cast<unsigned long long>(call.out2),
           static_cast<uint32_t>(call.status));
  line += numbers;
  return line;
}

// The journal file; each line goes out in one write on an O_APPEND descriptor, so lines of
// concurrent calls never mix and each is on disk (in the page cache) before done runs.
class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  ~Journal() { Close(); }

  int Open(const std::string& path) {
    if (path.empty()) {
      return 0;
    }
    fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return fd_ < 0 ? errno : 0;
  }

  void Write(const Call& call) {
    const std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      return;
    }
    const std::string line = FormatCall(call);
    // A failing journal must not fail the call it describes; the line is lost.
    [[maybe_unused]] const ssize_t written = write(fd_, line.data(), line.size());
  }

  void Close() {
    const std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

class Descriptor {
 public:
  Descriptor() = default;

  explicit Descriptor(int fd) : fd_(fd) {}

  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  Descriptor& operator=(Descriptor&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }

  ~Descriptor() { Reset(-1); }

  int Get() const { return fd_; }

  int Release() { return std::exchange(fd_, -1); }

  void Reset(int fd) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// An open file: the descriptor keeps its inode whatever happens to the name, and `path` follows
// the name through rename_safe and swap.
struct OpenFile {
  Descriptor fd;
  bool writable = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // guarded by FileSystem::names_mutex_

  std::mutex append_mutex;
  Descriptor append_fd;  // guarded by append_mutex; made at the first append
};

// An open directory and the read position of its readdir batches.
struct OpenDirectory {
  std::mutex mutex;
  DIR* dir = nullptr;
  // An entry read but not yet delivered because it did not fit the previous batch.
  bool has_pending = false;
  std::string pending_name;
  uint64_t pending_inode = 0;
  uint8_t pending_type = 0;
  bool at_end = false;

  OpenDirectory() = default;
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  ~OpenDirectory() {
    if (dir != nullptr) {
      closedir(dir);
    }
  }
};

int OpenAt2(int directory, const std::string& path, uint64_t flags, uint64_t mode) {
  open_how how{};
  how.flags = flags;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  while (true) {
    const long fd = syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) {
      return static_cast<int>(fd);
    }
  }
}

std::string Join(const std::vector<std::string>& components, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) {
      path += '/';
    }
    path += components[i];
  }
  return path.empty() ? "." : path;
}

uint8_t DirentType(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return FESFS_DIRENT_FILE;
    case DT_DIR:
      return FESFS_DIRENT_DIRECTORY;
    default:
      return 3;
  }
}

void FillStat(const struct stat& st, fesfs_stat_t& out) {
  out = fesfs_stat_t{};
  out.size = static_cast<uint64_t>(st.st_size);
  out.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  out.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
}

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

// The data extents of `fd` from `from` on, in bytes, merged where they touch: from the extent
// map, or where the file system has none, from SEEK_DATA/SEEK_HOLE. Returns an errno.
int CollectDataExtents(int fd, uint64_t from, std::vector<std::pair<uint64_t, uint64_t>>& extents) {
  auto add = [&extents, from](uint64_t start, uint64_t end) {
    start = std::max(start, from);
    if (end <= start) {
      return;
    }
    if (!extents.empty() && extents.back().second >= start) {
      extents.back().second = std::max(extents.back().second, end);
    } else {
      extents.emplace_back(start, end);
    }
  };
  constexpr unsigned kBatch = 128;
  std::vector<char> request(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(request.data());
  uint64_t position = from;
  bool use_seek = false;
  while (true) {
    memset(request.data(), 0, request.size());
    map->fm_start = position;
    map->fm_length = FIEMAP_MAX_OFFSET - position;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      if (errno == EOPNOTSUPP || errno == ENOTTY || errno == ENOSYS) {
        use_seek = true;
        extents.clear();
        break;
      }
      return errno;
    }
    if (map->fm_mapped_extents == 0) {
      break;
    }
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      add(extent.fe_logical, extent.fe_logical + extent.fe_length);
      position = extent.fe_logical + extent.fe_length;
      last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) {
      break;
    }
  }
  if (use_seek && from <= kMaxOffset) {
    auto at = static_cast<off_t>(from);
    while (true) {
      const off_t data_start = lseek(fd, at, SEEK_DATA);
      if (data_start < 0) {
        if (errno == ENXIO) {
          break;  // no data after `at`
        }
        return errno;
      }
      const off_t hole = lseek(fd, data_start, SEEK_HOLE);
      if (hole < 0) {
        return errno;
      }
      add(static_cast<uint64_t>(data_start), static_cast<uint64_t>(hole));
      at = hole;
    }
  }
  return 0;
}

// Set while a thread runs a call of a mount (a worker, or a caller running a quick call or any
// call with inline=1), so that an unmount from inside a done of the same mount is refused
// instead of waiting for itself.
//
// In the static TLS block (initial-exec), not a dynamic one: the server's own threads touch it
// too, and a dynamic block made for them in this loaded module would outlive the module on
// threads that go on running after the unload (and is one more thing the leak checker of the
// sanitizer builds has to walk at exit). One pointer fits the room the loader keeps for it.
thread_local const void* t_running_mount __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

class FileSystem {
 public:
  using Work = std::function<int(FileSystem&, Call&)>;  // returns an errno, 0 for success

  explicit FileSystem(Params params) : params_(std::move(params)) {
    for (const FailRule& rule : params_.fail) {
      fail_.push_back({rule, 0});
    }
    for (const char* op : kCallerOperations) {
      const bool delayed =
          std::ranges::any_of(params_.delay, [op](const DelayRule& rule) { return rule.op == op; });
      if (!delayed) {
        caller_operations_.push_back(op);
      }
    }
  }

  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  ~FileSystem() { StopWorkers(); }

  // Opens root and the journal and starts the workers; returns an errno.
  int Start() {
    root_.Reset(open(params_.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_.Get() < 0) {
      return errno;
    }
    if (const int error = journal_.Open(params_.journal); error != 0) {
      return error;
    }
    try {
      for (unsigned i = 0; i < params_.threads; ++i) {
        workers_.emplace_back([this] { WorkerLoop(); });
      }
    } catch (const std::system_error&) {
      StopWorkers();
      return EAGAIN;
    }
    return 0;
  }

  const Params& GetParams() const { return params_; }

  // Queues one call for the workers, or runs it here (see RunsOnCaller); done is called
  // exactly once. `self` is the caller's reference to this mount.
  static void Submit(std::shared_ptr<FileSystem> self, Call call, Work work, fesfs_done_t done,
                     void* ctx) {
    FileSystem* const mount = self.get();
    {
      Job job{std::move(call), std::move(work), done, ctx};
      {
        std::unique_lock lock(mount->queue_mutex_);
        if (!mount->accepting_) {
          lock.unlock();
          job.call.status = StatusFromErrno(ESHUTDOWN);
          mount->journal_.Write(job.call);
          done(ctx, job.call.status);
          return;
        }
        ++mount->in_flight_;
        if (!mount->params_.inline_done && !mount->RunsOnCaller(job.call.op)) {
          mount->queue_.push_back(std::move(job));
          lock.unlock();
          // After the unlock: a worker woken under the lock would run only to block on it at
          // once, and on a busy core that costs two more switches. The caller's reference to
          // this mount keeps the condition alive until here.
          mount->queue_changed_.notify_one();
          return;
        }
      }
      const void* outer = std::exchange(t_running_mount, mount);
      mount->Run(job);
      t_running_mount = outer;
    }
    // The caller's reference goes before the call is counted off: an unmount waits for the
    // count and holds its own reference meanwhile, so the mount is never destroyed on a
    // caller's thread once its done has run (the server may unload this code right after the
    // unmount).
    self.reset();
    mount->FinishOne();
  }

  // Refuses new calls, lets every queued and running call finish, stops the workers and closes
  // every descriptor. Returns an errno.
  int Unmount() {
    if (t_running_mount == this) {
      return EDEADLK;
    }
    {
      std::unique_lock lock(queue_mutex_);
      if (!accepting_) {
        return ESHUTDOWN;
      }
      accepting_ = false;
      drained_.wait(lock, [this] { return in_flight_ == 0; });
    }
    StopWorkers();
    {
      const std::lock_guard lock(tables_mutex_);
      files_.clear();
      directories_.clear();
    }
    root_.Reset(-1);
    Call call;
    call.op = "umount";
    journal_.Write(call);
    journal_.Close();
    return 0;
  }

  int Open(const std::string& path, uint32_t flags, uint64_t* handle, Call& call);
  int Close(uint64_t handle);
  int Read(uint64_t handle, void* buffer, uint64_t size, uint64_t offset, uint64_t* bytes_read,
           Call& call);
  int Append(uint64_t handle, const void* data, uint64_t size, fesfs_append_result_t* out,
             Call& call);
  int Pad(uint64_t handle, uint64_t* value, Call& call);
  int Fsync(uint64_t handle);
  int Fstat(uint64_t handle, fesfs_stat_t* stat, Call& call);
  int Ftruncate(uint64_t handle, uint64_t size);
  int Sparse(uint64_t handle, const std::vector<uint64_t>& offsets);
  int Unlink(const std::string& path);
  int Mkdir(const std::string& path);
  int Stat(const std::string& path, fesfs_stat_t* stat, Call& call);
  int Opendir(const std::string& path, uint64_t* directory, Call& call);
  int Readdir(uint64_t directory, fesfs_buffer_t* buffer, Call& call);
  int Closedir(uint64_t directory);
  int GetAllocInfo(uint64_t handle, fesfs_alloc_info_t* record, Call& call);
  int Clone(const std::string& source, const std::string& destination);
  int RenameSafe(const std::string& source, const std::string& destination);
  int Swap(uint64_t first, uint64_t second);

 private:
  struct Job {
    Call call;
    Work work;
    fesfs_done_t done = nullptr;
    void* ctx = nullptr;
  };

  struct FailState {
    FailRule rule;
    uint64_t calls = 0;
  };

  // The calls that only look a name or a handle up and make one or two quick system calls on
  // the page cache: handing them to a worker (a queue, a wake-up, a switch there and back)
  // would cost several times the call itself, so they run on the caller's thread and call done
  // before they return. A delay rule sends its operation back to the workers, as a sleeping
  // call must not hold its caller.
  static constexpr const char* kCallerOperations[] = {"open", "close", "fstat", "stat"};

  bool RunsOnCaller(const char* op) const {
    return std::ranges::any_of(caller_operations_,
                               [op](const char* quick) { return strcmp(quick, op) == 0; });
  }

  void WorkerLoop() {
    t_running_mount = this;
    while (true) {
      Job job;
      {
        std::unique_lock lock(queue_mutex_);
        queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Run(job);
      FinishOne();
    }
  }

  void FinishOne() {
    const std::lock_guard lock(queue_mutex_);
    if (--in_flight_ == 0) {
      drained_.notify_all();
    }
  }

  void StopWorkers() {
    {
      const std::lock_guard lock(queue_mutex_);
      stopping_ = true;
      queue_changed_.notify_all();
    }
    for (std::thread& worker : workers_) {
      worker.join();
    }
    workers_.clear();
  }

  void Run(Job& job) {
    for (const DelayRule& rule : params_.delay) {
      if (rule.op == job.call.op) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rule.milliseconds));
      }
    }
    int32_t status = 0;
    if (!InjectedFailure(job.call.op, status)) {
      int error = 0;
      try {
        error = job.work(*this, job.call);
      } catch (const std::bad_alloc&) {
        error = ENOMEM;
      } catch (...) {
        error = EIO;
      }
      status = error == 0 ? 0 : StatusFromErrno(error);
    }
    job.call.status = status;
    journal_.Write(job.call);
    job.done(job.ctx, status);
  }

  bool InjectedFailure(const char* op, int32_t& status) {
    const std::lock_guard lock(fail_mutex_);
    bool failed = false;
    for (FailState& state : fail_) {
      if (state.rule.op != op) {
        continue;
      }
      const uint64_t call = state.calls++;
      if (!failed && call >= state.rule.after &&
          (state.rule.count == 0 || call - state.rule.after < state.rule.count)) {
        status = state.rule.status;
        failed = true;
      }
    }
    return failed;
  }

  std::shared_ptr<OpenFile> FindFile(uint64_t handle) {
    const std::lock_guard lock(tables_mutex_);
    const auto it = files_.find(handle);
    return it == files_.end() ? nullptr : it->second;
  }

  std::shared_ptr<OpenDirectory> FindDirectory(uint64_t handle) {
    const std::lock_guard lock(tables_mutex_);
    const auto it = directories_.find(handle);
    return it == directories_.end() ? nullptr : it->second;
  }

  // Opens `path` (the caller's text) beneath root; an empty path names root itself.
  int OpenPath(const std::string& path, uint64_t flags, uint64_t mode, Descriptor& fd,
               std::string* relative = nullptr) {
    std::vector<std::string> components;
    if (const int error = SplitPath(path, components); error != 0) {
      return error;
    }
    const std::string joined = Join(components, components.size());
    fd.Reset(OpenAt2(root_.Get(), joined, flags, mode));
    if (fd.Get() < 0) {
      return errno;
    }
    if (relative != nullptr) {
      *relative = components.empty() ? "" : joined;
    }
    return 0;
  }

  // Opens the parent of the last component of `path` beneath root; root itself has none.
  int OpenParent(const std::string& path, Descriptor& parent, std::string& leaf) {
    std::vector<std::string> components;
    if (const int error = SplitPath(path, components); error != 0) {
      return error;
    }
    if (components.empty()) {
      return ENOENT;
    }
    leaf = components.back();
    parent.Reset(OpenAt2(root_.Get(), Join(components, components.size() - 1),
                         O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    return parent.Get() < 0 ? errno : 0;
  }

  // Symbolic links are refused wherever they stand, also as the last component of the names
  // that unlink and rename act on without following them.
  static int RefuseSymlink(int parent, const std::string& leaf) {
    struct stat st {};

    if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return ELOOP;
    }
    return 0;
  }

  // Opens a regular file beneath root without ever blocking on a FIFO or a device.
  int OpenRegular(const std::string& path, uint64_t flags, Descriptor& fd, struct stat& st,
                  std::string* relative) {
    if (const int error =
            OpenPath(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644, fd, relative);
        error != 0) {
      return error;
    }
    if (fstat(fd.Get(), &st) != 0) {
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      return EISDIR;
    }
    if (!S_ISREG(st.st_mode)) {
      return EINVAL;
    }
    const int status_flags = fcntl(fd.Get(), F_GETFL);
    if (status_flags < 0 || fcntl(fd.Get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      return errno;
    }
    return 0;
  }

  std::mutex& AppendLock(const OpenFile& file) {
    return append_locks_[(static_cast<size_t>(file.inode) * 31 + static_cast<size_t>(file.device)) %
                         append_locks_.size()];
  }

  Params params_;
  Descriptor root_;
  Journal journal_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::condition_variable drained_;
  std::deque<Job> queue_;   // guarded by queue_mutex_
  bool accepting_ = true;   // guarded by queue_mutex_
  bool stopping_ = false;   // guarded by queue_mutex_
  uint64_t in_flight_ = 0;  // guarded by queue_mutex_
  std::vector<std::thread> workers_;

  std::mutex fail_mutex_;
  std::vector<FailState> fail_;  // guarded by fail_mutex_

  // The operations of kCallerOperations that no delay rule names; fixed at construction.
  std::vector<const char*> caller_operations_;

  std::mutex tables_mutex_;
  uint64_t next_handle_ = 1;                                        // guarded by tables_mutex_
  std::map<uint64_t, std::shared_ptr<OpenFile>> files_;             // guarded by tables_mutex_
  std::map<uint64_t, std::shared_ptr<OpenDirectory>> directories_;  // guarded by tables_mutex_

  // Held across a rename or an exchange and the update of the handles' paths it moves, so a
  // handle's path always names what the table believes it names.
  std::mutex names_mutex_;

  // Appends and pads of one inode are serialized (by a stripe of locks keyed by the inode): a
  // write that comes back short is finished before another handle's data can follow it.
  std::array<std::mutex, 64> append_locks_;
};

int FileSystem::Open(const std::string& path, uint32_t flags, uint64_t* handle, Call& call) {
  if (handle == nullptr) {
    return EFAULT;
  }
  constexpr uint32_t kKnown = FESFS_OPEN_READ | FESFS_OPEN_WRITE | FESFS_OPEN_CREATE |
                              FESFS_OPEN_TRUNCATE | FESFS_OPEN_NEW_ONLY | FESFS_OPEN_WRITE_STREAM |
                              FESFS_OPEN_ALWAYS;
  const bool read = (flags & FESFS_OPEN_READ) != 0;
  const bool write = (flags & FESFS_OPEN_WRITE) != 0;
  if ((flags & ~kKnown) != 0 || (!read && !write)) {
    return EINVAL;
  }
  uint64_t open_flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if ((flags & FESFS_OPEN_CREATE) != 0) {
    open_flags |= O_CREAT;
  }
  if ((flags & FESFS_OPEN_TRUNCATE) != 0) {
    open_flags |= O_TRUNC;
  }
  if ((flags & FESFS_OPEN_NEW_ONLY) != 0) {
    open_flags |= O_EXCL;
  }
  auto file = std::make_shared<OpenFile>();

  struct stat st {};

  if (const int error = OpenRegular(path, open_flags, file->fd, st, &file->path); error != 0) {
    return error;
  }
  file->writable = write;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  const std::lock_guard lock(tables_mutex_);
  const uint64_t id = next_handle_++;
  files_.emplace(id, std::move(file));
  *handle = id;
  call.handle = id;
  return 0;
}

int FileSystem::Close(uint64_t handle) {
  std::shared_ptr<OpenFile> file;
  {
    const std::lock_guard lock(tables_mutex_);
    const auto it = files_.find(handle);
    if (it == files_.end()) {
      return EBADF;
    }
    file = std::move(it->second);
    files_.erase(it);
  }
  // The descriptor closes here, or when the last call still using it ends.
  return 0;
}

int FileSystem::Read(uint64_t handle, void* buffer, uint64_t size, uint64_t offset,
                     uint64_t* bytes_read, Call& call) {
  const std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) {
    return EBADF;
  }
  if (bytes_read == nullptr || (buffer == nullptr && size != 0)) {
    return EFAULT;
  }
  if (offset > kMaxOffset) {
    return EINVAL;
  }
  uint64_t done = 0;
  int error = 0;
  while (done < size) {
    const uint64_t position = offset + done;
    if (position > kMaxOffset) {
      break;  // nothing can lie beyond the largest offset
    }
    const auto chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
    const ssize_t got = pread(file->fd.Get(), static_cast<char*>(buffer) + done, chunk,
                              static_cast<off_t>(position));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<uint64_t>(got);
  }
  *bytes_read = done;
  call.out = done;
  return error;
}

int FileSystem::Append(uint64_t handle, const void* data, uint64_t size, fesfs_append_result_t* out,
                       Call& call) {
  const std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) {
    return EBADF;
  }
  if (out == nullptr || (data == nullptr && size != 0)) {
    return EFAULT;
  }
  if (!file->writable) {
    return EBADF;
  }
  int append_fd = -1;
  {
    const std::lock_guard lock(file->append_mutex);
    if (file->append_fd.Get() < 0) {
      // A second open file description of the very inode the handle holds, whatever its name
      // has become since; O_APPEND puts every write at the end of the file.
      const std::string self = "/proc/self/fd/" + std::to_string(file->fd.Get());
      file->append_fd.Reset(open(self.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (file->append_fd.Get() < 0) {
        return errno;
      }
    }
    append_fd = file->append_fd.Get();
  }
  const std::lock_guard lock(AppendLock(*file));
  uint64_t written = 0;
  int error = 0;
  while (written < size) {
    const auto chunk = static_cast<size_t>(std::min<uint64_t>(size - written, 1u << 30));
    const ssize_t put = write(append_fd, static_cast<const char*>(data) + written, chunk);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      break;
    }
    written += static_cast<uint64_t>(put);
  }
  // After a write the O_APPEND description stands at the end of what it wrote; before any
  // write its position says nothing, and the file's size is the end.
  uint64_t end_offset = 0;

  struct stat st {};

  if (written != 0) {
    const off_t end = lseek(append_fd, 0, SEEK_CUR);
    end_offset = end >= 0 ? static_cast<uint64_t>(end) : 0;
  } else if (fstat(append_fd, &st) == 0) {
    end_offset = static_cast<uint64_t>(st.st_size);
  }
  out->appended = written;
  out->value = end_offset;
  call.out = written;
  call.out2 = end_offset;
  return error;
}

int FileSystem::Pad(uint64_t handle, uint64_t* value, Call& call) {
  const std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) {
    return EBADF;
  }
  if (value == nullptr) {
    return EFAULT;
  }
  if (!file->writable) {
    return EBADF;
  }
  const std::lock_guard lock(AppendLock(*file));

  struct stat st {};

  if (fstat(file->fd.Get(), &st) != 0) {
    return errno;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t unit = params_.pad_unit;
  const uint64_t added = (unit - size % unit) % unit;
  if (added != 0) {
    if (size + added > kMaxOffset) {
      return EFBIG;
    }
    if (ftruncate(file->fd.Get(), static_cast<off_t>(size + added)) != 0) {
      return errno;
    }
  }
  *value = added;
  call.out = added;
  return 0;
}

int FileSystem::Fsync(uint64_t handle) {
  const std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) {
    return EBADF;
  }
  return fsync(file->fd.Get()) == 0 ? 0 : errno;
}

int FileSystem::Fstat(uint64_t handle, fesfs_stat_t* stat, Call& call) {
  const std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) {
    return EBADF;
  }
  if (stat == nullptr) {
    return EFAULT;
  }

  struct stat st {};

  if (fstat(file->fd.Get(), &st) != 0) {
    return errno;
  }
  FillStat(st, *stat);
  call.out = stat->size;
  call.out2 = stat->allocated;
  return 0;
}

int FileSystem::Ftruncate(uint64_t handle, uint64_t size) {
  const std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) {
    return EBADF;
  }
  if (size > kMaxOffset) {
    return EFBIG;
  }
  const std::lock_guard lock(AppendLock(*file));
  return ftruncate(file->fd.Get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int FileSystem::Sparse(uint64_t handle, const std::vector<uint64_t>& offsets) {
  const std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) {
    return EBADF;
  }
  if (offsets.size() % 2 != 0) {
    return EINVAL;
  }
  // Every region is checked before any is punched, so a refused list changes nothing.
  for (size_t i = 0; i < offsets.size(); i += 2) {
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > kMaxOffset) {
      return EINVAL;
    }
  }
  if (!file->writable) {
    return EBADF;
  }
  for (size_t i = 0; i < offsets.size(); i += 2) {
    const uint64_t start = offsets[i];
    const uint64_t end = offsets[i + 1];
    if (start == end) {
      continue;
    }
    if (fallocate(file->fd.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(start), static_cast<off_t>(end - start)) == 0) {
      continue;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
      return errno;
    }

    // Where holes cannot be punched the region still reads as zeros afterwards; like the
    // punch it never makes the file longer.
    struct stat st {};

    if (fstat(file->fd.Get(), &st) != 0) {
      return errno;
    }
    static const std::array<char, 65536> kZeros{};
    uint64_t position = start;
    const uint64_t stop = std::min(end, static_cast<uint64_t>(st.st_size));
    while (position < stop) {
      const auto chunk = static_cast<size_t>(std::min<uint64_t>(stop - position, kZeros.size()));
      const ssize_t put =
          pwrite(file->fd.Get(), kZeros.data(), chunk, static_cast<off_t>(position));
      if (put < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      position += static_cast<uint64_t>(put);
    }
  }
  return 0;
}

int FileSystem::Unlink(const std::string& path) {
  Descriptor parent;
  std::string leaf;
  if (const int error = OpenParent(path, parent, leaf); error != 0) {
    return error;
  }
  if (const int error = RefuseSymlink(parent.Get(), leaf); error != 0) {
    return error;
  }
  return unlinkat(parent.Get(), leaf.c_str(), 0) == 0 ? 0 : errno;
}

int FileSystem::Mkdir(const std::string& path) {
  Descriptor parent;
  std::string leaf;
  if (const int error = OpenParent(path, parent, leaf); error != 0) {
    return error;
  }
  return mkdirat(parent.Get(), leaf.c_str(), 0755) == 0 ? 0 : errno;
}

int FileSystem::Stat(const std::string& path, fesfs_stat_t* stat, Call& call) {
  if (stat == nullptr) {
    return EFAULT;
  }
  // O_PATH opens nothing: a FIFO or a device is looked at, never opened.
  Descriptor fd;
  if (const int error = OpenPath(path, O_PATH | O_CLOEXEC | O_NOFOLLOW, 0, fd); error != 0) {
    return error;
  }

  struct stat st {};

  if (fstat(fd.Get(), &st) != 0) {
    return errno;
  }
  if (S_ISLNK(st.st_mode)) {
    return ELOOP;  // O_PATH|O_NOFOLLOW hands out a last-component link instead of refusing it
  }
  FillStat(st, *stat);
  call.out = stat->size;
  call.out2 = stat->allocated;
  return 0;
}

int FileSystem::Opendir(const std::string& path, uint64_t* directory, Call& call) {
  if (directory == nullptr) {
    return EFAULT;
  }
  Descriptor fd;
  if (const int error =
          OpenPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0, fd);
      error != 0) {
    // O_DIRECTORY answers a last-component link with ENOTDIR; a link is refused as a link.
    Descriptor link;

    struct stat st {};

    if (error == ENOTDIR && OpenPath(path, O_PATH | O_CLOEXEC | O_NOFOLLOW, 0, link) == 0 &&
        fstat(link.Get(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return ELOOP;
    }
    return error;
  }
  auto opened = std::make_shared<OpenDirectory>();
  opened->dir = fdopendir(fd.Get());
  if (opened->dir == nullptr) {
    return errno;
  }
  fd.Release();  // the DIR owns it now
  const std::lock_guard lock(tables_mutex_);
  const uint64_t id = next_handle_++;
  directories_.emplace(id, std::move(opened));
  *directory = id;
  call.handle = id;
  return 0;
}

int FileSystem::Readdir(uint64_t directory, fesfs_buffer_t* buffer, Call& call) {
  const std::shared_ptr<OpenDirectory> opened = FindDirectory(directory);
  if (opened == nullptr) {
    return EBADF;
  }
  if (buffer == nullptr || buffer->data == nullptr) {
    return EFAULT;
  }
  const uint64_t capacity = buffer->size;
  call.size = capacity;
  char* const data = static_cast<char*>(buffer->data);
  uint64_t filled = 0;
  uint64_t records = 0;
  const std::lock_guard lock(opened->mutex);
  auto put = [&](uint64_t inode, uint8_t type, const std::string& name) {
    const auto namelen = static_cast<uint16_t>(name.empty() ? 0 : name.size() + 1);
    fesfs_dirent_t header{inode, namelen, type};
    memcpy(data + filled, &header, FESFS_DIRENT_HEADER_SIZE);
    memcpy(data + filled + FESFS_DIRENT_HEADER_SIZE, name.c_str(), namelen);
    filled += FESFS_DIRENT_HEADER_SIZE + namelen;
    ++records;
  };
  while (!opened->at_end) {
    if (!opened->has_pending) {
      errno = 0;
      const dirent* entry = readdir(opened->dir);  // NOLINT(concurrency-mt-unsafe): under its mutex
      if (entry == nullptr) {
        if (errno != 0) {
          return errno;
        }
        opened->at_end = true;
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      uint8_t type = DirentType(entry->d_type);
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};

        if (fstatat(dirfd(opened->dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISREG(st.st_mode)   ? FESFS_DIRENT_FILE
                 : S_ISDIR(st.st_mode) ? FESFS_DIRENT_DIRECTORY
                                       : 3;
        }
      }
      opened->has_pending = true;
      opened->pending_name = name;
      opened->pending_inode = entry->d_ino;
      opened->pending_type = type;
    }
    const uint64_t need = FESFS_DIRENT_HEADER_SIZE + opened->pending_name.size() + 1;
    if (filled + need > capacity) {
      break;  // it opens the next batch
    }
    put(opened->pending_inode, opened->pending_type, opened->pending_name);
    opened->has_pending = false;
  }
  if (opened->at_end && filled + FESFS_DIRENT_HEADER_SIZE <= capacity) {
    put(0, 0, std::string());
  }
  if (filled == 0) {
    // Not even one record fits: reporting an empty batch would only be asked again.
    return EINVAL;
  }
  buffer->size = filled;
  call.out = filled;
  call.out2 = records;
  return 0;
}

int FileSystem::Closedir(uint64_t directory) {
  std::shared_ptr<OpenDirectory> opened;
  {
    const std::lock_guard lock(tables_mutex_);
    const auto it = directories_.find(directory);
    if (it == directories_.end()) {
      return EBADF;
    }
    opened = std::move(it->second);
    directories_.erase(it);
  }
  return 0;
}

int FileSystem::GetAllocInfo(uint64_t handle, fesfs_alloc_info_t* record, Call& call) {
  const std::shared_ptr<OpenFile> file = FindFile(handle);
  if (file == nullptr) {
    return EBADF;
  }
  if (record == nullptr || (record->entries == nullptr && record->count != 0)) {
    return EFAULT;
  }
  const uint64_t capacity = record->count;
  const uint64_t from = record->offset;
  call.offset = from;
  call.size = capacity;
  const int fd = file->fd.Get();

  struct stat st {};

  if (fstat(fd, &st) != 0) {
    return errno;
  }
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  if (const int error = CollectDataExtents(fd, from, extents); error != 0) {
    return error;
  }
  // In units, (start, length) pairs; a pair that would not fit whole is left out.
  const uint64_t unit = params_.alloc_unit;
  uint64_t filled = 0;
  uint64_t previous_end = 0;
  for (const auto& [start, end] : extents) {
    const uint64_t first = start / unit;
    const uint64_t stop = end / unit + (end % unit != 0 ? 1 : 0);
    if (filled >= 2 && first <= previous_end) {
      // Rounding made it touch the pair before: one pair, made longer.
      record->entries[filled - 1] = stop - record->entries[filled - 2];
    } else {
      if (filled + 2 > capacity) {
        break;
      }
      record->entries[filled] = first;
      record->entries[filled + 1] = stop - first;
      filled += 2;
    }
    previous_end = stop;
  }
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  record->count = filled;
  record->value1 = unit;
  record->value2 = allocated / unit + (allocated % unit != 0 ? 1 : 0);
  call.out = filled;
  call.out2 = record->value2;
  return 0;
}

int FileSystem::Clone(const std::string& source, const std::string& destination) {
  Descriptor from;

  struct stat st {};

  if (const int error = OpenRegular(source, O_RDONLY, from, st, nullptr); error != 0) {
    return error;
  }
  Descriptor parent;
  std::string leaf;
  if (const int error = OpenParent(destination, parent, leaf); error != 0) {
    return error;
  }
  Descriptor to(openat(parent.Get(), leaf.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (to.Get() < 0) {
    return errno;
  }
  auto copy = [&]() -> int {
    if (ioctl(to.Get(), FICLONE, from.Get()) == 0) {
      return 0;
    }
    // Sharing extents is refused across file systems and by most local ones: copy instead.
    bool plain = false;
    while (!plain) {
      const ssize_t copied = copy_file_range(from.Get(), nullptr, to.Get(), nullptr, 1u << 30, 0);
      if (copied == 0) {
        return 0;
      }
      if (copied < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
          return errno;
        }
        plain = true;
      }
    }
    std::vector<char> chunk(1 << 16);
    while (true) {
      const ssize_t got = read(from.Get(), chunk.data(), chunk.size());
      if (got == 0) {
        return 0;
      }
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      for (ssize_t put_total = 0; put_total < got;) {
        const ssize_t put =
            write(to.Get(), chunk.data() + put_total, static_cast<size_t>(got - put_total));
        if (put < 0) {
          if (errno == EINTR) {
            continue;
          }
          return errno;
        }
        put_total += put;
      }
    }
  };
  const int error = copy();
  if (error != 0) {
    // No half copy is left behind under the destination's name.
    to.Reset(-1);
    unlinkat(parent.Get(), leaf.c_str(), 0);
  }
  return error;
}

int FileSystem::RenameSafe(const std::string& source, const std::string& destination) {
  std::vector<std::string> from_components;
  std::vector<std::string> to_components;
  if (const int error = SplitPath(source, from_components); error != 0) {
    return error;
  }
  if (const int error = SplitPath(destination, to_components); error != 0) {
    return error;
  }
  // Held from the parents' lookup on: a folder renamed between the two lookups would let the
  // rename move a file from a name that no longer exists to one it did not name.
  const std::lock_guard names(names_mutex_);
  Descriptor from_parent;
  Descriptor to_parent;
  std::string from_leaf;
  std::string to_leaf;
  if (const int error = OpenParent(source, from_parent, from_leaf); error != 0) {
    return error;
  }
  if (const int error = OpenParent(destination, to_parent, to_leaf); error != 0) {
    return error;
  }
  if (const int error = RefuseSymlink(from_parent.Get(), from_leaf); error != 0) {
    return error;
  }
  if (const int error = RefuseSymlink(to_parent.Get(), to_leaf); error != 0) {
    return error;
  }
  const std::string from_path = Join(from_components, from_components.size());
  const std::string to_path = Join(to_components, to_components.size());
  if (renameat(from_parent.Get(), from_leaf.c_str(), to_parent.Get(), to_leaf.c_str()) != 0) {
    return errno;
  }
  // Handles of the file, or of files below a renamed folder, follow it to its new name.
  const std::lock_guard tables(tables_mutex_);
  for (auto& [id, file] : files_) {
    if (file->path == from_path) {
      file->path = to_path;
    } else if (file->path.size() > from_path.size() &&
               file->path.compare(0, from_path.size(), from_path) == 0 &&
               file->path[from_path.size()] == '/') {
      file->path = to_path + file->path.substr(from_path.size());
    }
  }
  return 0;
}

int FileSystem::Swap(uint64_t first, uint64_t second) {
  const std::shared_ptr<OpenFile> a = FindFile(first);
  const std::shared_ptr<OpenFile> b = FindFile(second);
  if (a == nullptr || b == nullptr) {
    return EBADF;
  }
  if (a->device == b->device && a->inode == b->inode) {
    return EINVAL;  // one file under one name: nothing to exchange
  }
  const std::lock_guard names(names_mutex_);
  const std::string a_path = a->path;
  const std::string b_path = b->path;
  Descriptor a_parent;
  Descriptor b_parent;
  std::string a_leaf;
  std::string b_leaf;
  if (const int error = OpenParent(a_path, a_parent, a_leaf); error != 0) {
    return error;
  }
  if (const int error = OpenParent(b_path, b_parent, b_leaf); error != 0) {
    return error;
  }

  // Each name must still be its handle's file: exchanging whatever now stands there would
  // move a stranger's file.
  struct stat st {};

  if (fstatat(a_parent.Get(), a_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != a->device || st.st_ino != a->inode ||
      fstatat(b_parent.Get(), b_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != b->device || st.st_ino != b->inode) {
    return ESTALE;
  }
  if (renameat2(a_parent.Get(), a_leaf.c_str(), b_parent.Get(), b_leaf.c_str(), RENAME_EXCHANGE) !=
      0) {
    return errno;
  }
  const std::lock_guard tables(tables_mutex_);
  for (auto& [id, file] : files_) {
    if (file->device == a->device && file->inode == a->inode && file->path == a_path) {
      file->path = b_path;
    } else if (file->device == b->device && file->inode == b->inode && file->path == b_path) {
      file->path = a_path;
    }
  }
  return 0;
}

}  // namespace Kestrova::FesfsStandin

// ---------------------------------------------------------------------------------------------
// The C entry points and the operation table.

namespace {

using Kestrova::FesfsStandin::Call;
using Kestrova::FesfsStandin::FileSystem;
using Kestrova::FesfsStandin::StatusFromErrno;

// Mounts by file-system handle; a handle is never reused, so a stale one finds nothing.
class Mounts {
 public:
  uint64_t Add(std::shared_ptr<FileSystem> file_system) {
    const std::lock_guard lock(mutex_);
    const uint64_t id = next_++;
    mounts_.emplace(id, std::move(file_system));
    return id;
  }

  std::shared_ptr<FileSystem> Find(uint64_t id) {
    const std::lock_guard lock(mutex_);
    const auto it = mounts_.find(id);
    return it == mounts_.end() ? nullptr : it->second;
  }

  void Remove(uint64_t id) {
    std::shared_ptr<FileSystem> gone;
    const std::lock_guard lock(mutex_);
    const auto it = mounts_.find(id);
    if (it != mounts_.end()) {
      gone = std::move(it->second);
      mounts_.erase(it);
    }
  }

 private:
  std::mutex mutex_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::shared_ptr<FileSystem>> mounts_;
};

Mounts& GetMounts() {
  static Mounts mounts;
  return mounts;
}

Call MakeCall(const char* op) {
  Call call;
  call.op = op;
  return call;
}

Call PathCall(const char* op, const char* path) {
  Call call = MakeCall(op);
  call.has_path = path != nullptr;
  call.path = path != nullptr ? path : "";
  return call;
}

Call HandleCall(const char* op, uint64_t handle) {
  Call call = MakeCall(op);
  call.handle = handle;
  return call;
}

void Dispatch(uint64_t fs, Call call, FileSystem::Work work, fesfs_done_t done, void* ctx) {
  if (done == nullptr) {
    return;  // no one could learn the outcome: nothing is done
  }
  std::shared_ptr<FileSystem> file_system = GetMounts().Find(fs);
  if (file_system == nullptr) {
    done(ctx, StatusFromErrno(EBADF));
    return;
  }
  FileSystem::Submit(std::move(file_system), std::move(call), std::move(work), done, ctx);
}

// A path operation copies its path when called; a null path fails with EFAULT on the worker,
// journaled like any other failure.
using PathFunction = std::function<int(FileSystem&, const std::string&, Call&)>;

FileSystem::Work PathWork(const char* path, PathFunction work) {
  if (path == nullptr) {
    return [](FileSystem&, Call&) {
      return EFAULT;
    };
  }
  return [copy = std::string(path), work = std::move(work)](FileSystem& fs, Call& call) {
    return work(fs, copy, call);
  };
}

void OpOpen(uint64_t fs, const char* path, uint32_t flags, uint64_t* handle, fesfs_done_t done,
            void* ctx) {
  Call call = PathCall("open", path);
  call.flags = flags;
  Dispatch(fs, std::move(call),
           PathWork(path, [flags, handle](FileSystem& f, const std::string& p,
                                          Call& c) { return f.Open(p, flags, handle, c); }),
           done, ctx);
}

void OpClose(uint64_t fs, uint64_t handle, fesfs_done_t done, void* ctx) {
  Dispatch(
      fs, HandleCall("close", handle), [handle](FileSystem& f, Call&) { return f.Close(handle); },
      done, ctx);
}

// NOLINTNEXTLINE(readability-function-size): the interface fixes the parameters
void OpRead(uint64_t fs, uint64_t handle, void* buffer, uint64_t size, uint64_t offset,
            uint64_t* bytes_read, fesfs_done_t done, void* ctx) {
  Call call = HandleCall("read", handle);
  call.size = size;
  call.offset = offset;
  Dispatch(
      fs, std::move(call),
      [=](FileSystem& f, Call& c) { return f.Read(handle, buffer, size, offset, bytes_read, c); },
      done, ctx);
}

// NOLINTNEXTLINE(readability-function-size): the interface fixes the parameters
void OpAppend(uint64_t fs, uint64_t handle, const void* data, uint64_t size, uint8_t fast,
              fesfs_append_result_t* out, fesfs_done_t done, void* ctx) {
  Call call = HandleCall("append", handle);
  call.size = size;
  call.fast = fast;
  Dispatch(
      fs, std::move(call),
      [=](FileSystem& f, Call& c) { return f.Append(handle, data, size, out, c); }, done, ctx);
}

void OpPad(uint64_t fs, uint64_t handle, uint64_t* value, fesfs_done_t done, void* ctx) {
  Dispatch(
      fs, HandleCall("pad", handle),
      [=](FileSystem& f, Call& c) { return f.Pad(handle, value, c); }, done, ctx);
}

void OpFsync(uint64_t fs, uint64_t handle, fesfs_done_t done, void* ctx) {
  Dispatch(
      fs, HandleCall("fsync", handle), [=](FileSystem& f, Call&) { return f.Fsync(handle); }, done,
      ctx);
}

void OpFstat(uint64_t fs, uint64_t handle, fesfs_stat_t* stat, fesfs_done_t done, void* ctx) {
  Dispatch(
      fs, HandleCall("fstat", handle),
      [=](FileSystem& f, Call& c) { return f.Fstat(handle, stat, c); }, done, ctx);
}

void OpFtruncate(uint64_t fs, uint64_t handle, uint64_t size, fesfs_done_t done, void* ctx) {
  Call call = HandleCall("ftruncate", handle);
  call.size = size;
  Dispatch(
      fs, std::move(call), [=](FileSystem& f, Call&) { return f.Ftruncate(handle, size); }, done,
      ctx);
}

void OpSparse(uint64_t fs, uint64_t handle, const uint64_t* offsets, uint64_t count,
              fesfs_done_t done, void* ctx) {
  Call call = HandleCall("sparse", handle);
  call.size = count;
  if (offsets == nullptr && count != 0) {
    Dispatch(
        fs, std::move(call), [](FileSystem&, Call&) { return EFAULT; }, done, ctx);
    return;
  }
  // The list is copied at the call: the caller's array need not outlive it.
  std::vector<uint64_t> copy(offsets, offsets + count);
  Dispatch(
      fs, std::move(call),
      [handle, copy = std::move(copy)](FileSystem& f, Call&) { return f.Sparse(handle, copy); },
      done, ctx);
}

void OpUnlink(uint64_t fs, const char* path, fesfs_done_t done, void* ctx) {
  Dispatch(fs, PathCall("unlink", path),
           PathWork(path, [](FileSystem& f, const std::string& p, Call&) { return f.Unlink(p); }),
           done, ctx);
}

void OpMkdir(uint64_t fs, const char* path, fesfs_done_t done, void* ctx) {
  Dispatch(fs, PathCall("mkdir", path),
           PathWork(path, [](FileSystem& f, const std::string& p, Call&) { return f.Mkdir(p); }),
           done, ctx);
}

void OpStat(uint64_t fs, const char* path, fesfs_stat_t* stat, fesfs_done_t done, void* ctx) {
  Dispatch(fs, PathCall("stat", path),
           PathWork(path, [stat](FileSystem& f, const std::string& p,
                                 Call& c) { return f.Stat(p, stat, c); }),
           done, ctx);
}

void OpOpendir(uint64_t fs, const char* path, uint64_t* directory, fesfs_done_t done, void* ctx) {
  Dispatch(fs, PathCall("opendir", path),
           PathWork(path, [directory](FileSystem& f, const std::string& p,
                                      Call& c) { return f.Opendir(p, directory, c); }),
           done, ctx);
}

void OpReaddir(uint64_t fs, uint64_t directory, fesfs_buffer_t* buffer, fesfs_done_t done,
               void* ctx) {
  Dispatch(
      fs, HandleCall("readdir", directory),
      [=](FileSystem& f, Call& c) { return f.Readdir(directory, buffer, c); }, done, ctx);
}

void OpClosedir(uint64_t fs, uint64_t directory, fesfs_done_t done, void* ctx) {
  Dispatch(
      fs, HandleCall("closedir", directory),
      [=](FileSystem& f, Call&) { return f.Closedir(directory); }, done, ctx);
}

void OpGetAllocInfo(uint64_t fs, uint64_t handle, fesfs_alloc_info_t* record, fesfs_done_t done,
                    void* ctx) {
  Dispatch(
      fs, HandleCall("get_alloc_info", handle),
      [=](FileSystem& f, Call& c) { return f.GetAllocInfo(handle, record, c); }, done, ctx);
}

Call TwoPathCall(const char* op, const char* source, const char* destination) {
  Call call = PathCall(op, source);
  call.has_path2 = destination != nullptr;
  call.path2 = destination != nullptr ? destination : "";
  return call;
}

FileSystem::Work TwoPathWork(const char* source, const char* destination,
                             int (FileSystem::*operation)(const std::string&, const std::string&)) {
  if (source == nullptr || destination == nullptr) {
    return [](FileSystem&, Call&) {
      return EFAULT;
    };
  }
  return
      [from = std::string(source), to = std::string(destination), operation](FileSystem& f, Call&) {
        return (f.*operation)(from, to);
      };
}

void OpClone(uint64_t fs, const char* source, const char* destination, fesfs_done_t done,
             void* ctx) {
  Dispatch(fs, TwoPathCall("clone", source, destination),
           TwoPathWork(source, destination, &FileSystem::Clone), done, ctx);
}

void OpRenameSafe(uint64_t fs, const char* source, const char* destination, fesfs_done_t done,
                  void* ctx) {
  Dispatch(fs, TwoPathCall("rename_safe", source, destination),
           TwoPathWork(source, destination, &FileSystem::RenameSafe), done, ctx);
}

void OpSwap(uint64_t fs, uint64_t first, uint64_t second, fesfs_done_t done, void* ctx) {
  Call call = HandleCall("swap", first);
  call.handle2 = second;
  Dispatch(
      fs, std::move(call), [=](FileSystem& f, Call&) { return f.Swap(first, second); }, done, ctx);
}

template <const char* Name>
void OpUnused(uint64_t fs, fesfs_done_t done, void* ctx) {
  Dispatch(
      fs, MakeCall(Name), [](FileSystem&, Call&) { return EOPNOTSUPP; }, done, ctx);
}

constexpr char kUnused7[] = "unused7";
constexpr char kUnused9[] = "unused9";
constexpr char kUnused11[] = "unused11";
constexpr char kUnused13[] = "unused13";

fesfs_operations_t operation_table = {
    OpOpen,      OpClose,
    OpRead,      OpAppend,
    OpPad,       OpFsync,
    OpFstat,     OpUnused<kUnused7>,
    OpFtruncate, OpUnused<kUnused9>,
    OpSparse,    OpUnused<kUnused11>,
    OpUnlink,    OpUnused<kUnused13>,
    OpMkdir,     OpStat,
    OpOpendir,   OpReaddir,
    OpClosedir,  OpGetAllocInfo,
    OpClone,     OpRenameSafe,
    OpSwap,
};

}  // namespace

extern "C" void fesfs_mount(const char* const* params, fesfs_mount_t* mount, fesfs_done_t done,
                            void* ctx) {
  if (done == nullptr) {
    return;
  }
  if (params == nullptr || *params == nullptr || mount == nullptr) {
    done(ctx, StatusFromErrno(EFAULT));
    return;
  }
  std::string error;
  std::optional<Kestrova::FesfsStandin::Params> parsed =
      Kestrova::FesfsStandin::ParseParams(*params, error);
  if (!parsed) {
    // The loader sees only the status; the text says what to fix.
    fprintf(stderr, "fesfs_standin: %s\n", error.c_str());
    done(ctx, StatusFromErrno(EINVAL));
    return;
  }
  std::shared_ptr<FileSystem> file_system;
  int start_error = 0;
  try {
    file_system = std::make_shared<FileSystem>(std::move(*parsed));
    start_error = file_system->Start();
  } catch (const std::bad_alloc&) {
    start_error = ENOMEM;
  }
  if (start_error != 0) {
    done(ctx, StatusFromErrno(start_error));
    return;
  }
  mount->fs = GetMounts().Add(file_system);
  mount->ops = &operation_table;
  Call call = MakeCall("mount");
  call.has_path = true;
  call.path = file_system->GetParams().root;
  FileSystem::Submit(
      file_system, std::move(call), [](FileSystem&, Call&) { return 0; }, done, ctx);
}

extern "C" void fesfs_umount(fesfs_mount_t* mount, fesfs_done_t done, void* ctx) {
  if (mount == nullptr) {
    if (done != nullptr) {
      done(ctx, StatusFromErrno(EFAULT));
    }
    return;
  }
  const uint64_t id = mount->fs;
  std::shared_ptr<FileSystem> file_system = GetMounts().Find(id);
  int error = file_system == nullptr ? EBADF : file_system->Unmount();
  if (error == 0) {
    GetMounts().Remove(id);
    file_system.reset();  // the last reference: its workers are joined, its descriptors closed
    mount->fs = 0;
  }
  if (done != nullptr) {
    done(ctx, error == 0 ? 0 : StatusFromErrno(error));
  }
}
