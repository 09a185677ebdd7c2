// The client lock table: the locks seen on this server, the handles opened for them and their
// expiry, and the re-keying of files and locks after a rename, a delete or a swap.
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/async/scope_guard.h"
#include "common/thread.h"
#include "gateway/front_end_server.h"
#include "logging_lib/severity.h"

namespace Kestrova {
namespace {

using LoggingLib::kDebug;
using LoggingLib::kMajor;
using LoggingLib::kWarning;

constexpr uint64_t kRemoveNow = ~uint64_t{0};

// A quarter of the soft descriptor limit: the rest stays for the connections, the streams and
// listings running, and the accepts and handshakes of new clients.
std::size_t CachedHandlesForDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur / 4 > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur / 4));
}

}  // namespace

void FrontendServer::SetCachedHandleBoundsForTest(const CachedHandleBounds& bounds) {
  ScopedLock<Mutex> guard(&locks_mutex_);
  cached_bounds_.per_connection = std::max<std::size_t>(1, bounds.per_connection);
  cached_bounds_.total = std::max<std::size_t>(1, bounds.total);
}

void FrontendServer::NoteHandleUse(uint64_t lock, LockEntry& entry) {
  UnnoteHandle(std::exchange(entry.used, 0));
  entry.used = ++last_use_;
  cached_.emplace(entry.used, CachedHandle{lock, entry.owner});
  if (entry.owner != nullptr) {
    cached_by_owner_.emplace(entry.owner, entry.used);
    ++cached_per_owner_[entry.owner];
  }
}

void FrontendServer::UnnoteHandle(uint64_t used) {
  const auto position = cached_.find(used);
  if (position == cached_.end()) {
    return;
  }
  const void* const owner = position->second.owner;
  if (owner != nullptr) {
    cached_by_owner_.erase({owner, position->first});
    const auto count = cached_per_owner_.find(owner);
    if (--count->second == 0) {
      cached_per_owner_.erase(count);
    }
  }
  cached_.erase(position);
}

void FrontendServer::BoundCachedHandles(const void* owner,
                                        std::vector<std::shared_ptr<void>>& forgotten) {
  if (cached_bounds_.total == 0) {
    cached_bounds_.total = CachedHandlesForDescriptorLimit();
  }
  // Takes the record at `stamp` out; forgets the handle when it is still the entry's and idle.
  // A handle an operation holds is skipped: forgetting it would close nothing until that
  // operation ends, and the open just stored is held by its caller until it is admitted.
  const auto evict = [&](uint64_t stamp) {
    const auto position = locks_.find(cached_.at(stamp).lock);
    if (position == locks_.end() || position->second.used != stamp ||
        position->second.handle == 0) {
      UnnoteHandle(stamp);
      return;
    }
    LockEntry& entry = position->second;
    // Only the table holds an idle closer, and copies of it are made under this mutex alone:
    // a count of one cannot grow meanwhile.
    if (entry.closer.use_count() > 1) {
      return;
    }
    KESTROVA_LOG(*this, kDebug, "Forgetting idle handle 0x%x1% of lock 0x%x2%.", entry.handle,
                 position->first);
    UnnoteHandle(std::exchange(entry.used, 0));
    entry.handle = 0;
    forgotten.push_back(std::move(entry.closer));
  };
  if (owner != nullptr) {
    auto next = cached_by_owner_.lower_bound({owner, 0});
    while (next != cached_by_owner_.end() && next->first == owner) {
      const auto count = cached_per_owner_.find(owner);
      if (count == cached_per_owner_.end() || count->second <= cached_bounds_.per_connection) {
        break;
      }
      const uint64_t stamp = next->second;
      ++next;
      evict(stamp);
    }
  }
  for (auto next = cached_.begin();
       next != cached_.end() && cached_.size() > cached_bounds_.total;) {
    const uint64_t stamp = next->first;
    ++next;
    evict(stamp);
  }
}

void FrontendServer::CloseHandle(uint64_t handle) {
  KESTROVA_LOG(*this, kDebug, "Closing handle 0x%x1%.", handle);
  const fesfs_mount_t fesfs = GetFesfs();
  CallFesfs(
      [anchor = anchor_.Get(), handle](const Error& error) {
        // FileClosed: a failed close is only logged.
        if (error.GetCode() == 0) {
          return;
        }
        if (const std::shared_ptr<FrontendServer> server = anchor.lock()) {
          KESTROVA_LOG(*server, kMajor, "FileClosed: Error while closing handle 0x%x1%: {%2%}.",
                       handle, error);
        }
      },
      [&](fesfs_done_t function, void* context) {
        fesfs.ops->close(fesfs.fs, handle, function, context);
      });
}

void FrontendServer::ScheduleRelease(uint64_t lock, uint64_t sequence) {
  const std::shared_ptr<const SettingsType> settings = GetSettings();
  const std::chrono::nanoseconds timeout =
      settings ? settings->LocksTimeout : SettingsType().LocksTimeout;
  GetExecutionPool()->PostAfter(timeout, [anchor = anchor_.Get(), lock, sequence] {
    if (const std::shared_ptr<FrontendServer> server = anchor.lock()) {
      server->ReleaseLock(lock, sequence);
    }
  });
}

std::shared_ptr<void> FrontendServer::MakeHandleCloser(uint64_t handle) {
  if (handle == 0) {
    return nullptr;
  }
  return std::make_shared<ScopeGuard>([anchor = anchor_.Get(), handle] {
    if (const std::shared_ptr<FrontendServer> server = anchor.lock()) {
      server->CloseHandle(handle);
    }
  });
}

std::shared_ptr<void> FrontendServer::AddFile(const FileName& name, uint64_t lock, LockLevel level,
                                              uint64_t handle, Completion&& done,
                                              const std::shared_ptr<const NameWatch>& watch,
                                              bool read_only, const void* owner) {
  const LockLevel handle_level = read_only ? LOCK_SHARED : level;
  std::shared_ptr<void> closer = MakeHandleCloser(handle);
  // The caller's hold on the handle. Every local here is released after the mutex.
  const std::shared_ptr<void> held = closer;
  // Opening by name, a handle serves the request that opened it and closes once that request
  // lets go: the entry keeps the lock's level alone.
  const std::shared_ptr<const SettingsType> settings = GetSettings();
  if (settings && settings->OpenLockedFilesByName) {
    handle = 0;
    closer.reset();
  }
  std::vector<std::shared_ptr<void>> forgotten;
  uint64_t sequence = 0;
  {
    ScopedLock<Mutex> guard(&locks_mutex_);
    if (RefuseOpenedHandle(name, lock, watch, /*entry_required=*/false, done)) {
      return held;
    }
    const auto [position, made] = locks_.try_emplace(lock);
    LockEntry& entry = position->second;
    // Before the handle is stored: its owner's bound is the one it counts against.
    if (owner != nullptr) {
      entry.owner = owner;
    }
    if (made) {
      entry.name = name;
      entry.handle_level = handle_level;
      ScheduleRelease(lock, 0);
    }
    if (handle != 0) {
      StoreHandle(lock, name, handle, handle_level, closer, forgotten);
    }
    if (!made) {
      sequence = entry.sequence + 1;
      // A level that cannot be granted (LOCK_UNDETERMINED) is refused by the queue even when
      // the entry has not been granted any level yet.
      if (level == entry.level && level <= LOCK_EXCLUSIVE) {
        entry.sequence = sequence;
        PostCompletion(std::move(done));
        return held;
      }
    }
  }
  QueueLock(name, lock, level, sequence, done);
  return held;
}

std::shared_ptr<void> FrontendServer::AddAdmittedFile(
    const FileName& name, uint64_t lock, LockLevel level, uint64_t handle, Completion&& done,
    const std::shared_ptr<const NameWatch>& watch) {
  std::shared_ptr<void> closer = MakeHandleCloser(handle);
  // The caller's hold on the handle. Every local here is released after the mutex.
  const std::shared_ptr<void> held = closer;
  std::vector<std::shared_ptr<void>> forgotten;
  ScopedLock<Mutex> guard(&locks_mutex_);
  if (RefuseOpenedHandle(name, lock, watch, /*entry_required=*/true, done)) {
    return held;
  }
  // Queued now, the grant would wait for the caller's own admission: the lock was granted
  // before it was taken, and the entry only takes the handle (none when opening by name).
  if (handle != 0) {
    StoreHandle(lock, name, handle, level, closer, forgotten);
  }
  PostCompletion(std::move(done));
  return held;
}

bool FrontendServer::RefuseOpenedHandle(const FileName& name, uint64_t lock,
                                        const std::shared_ptr<const NameWatch>& watch,
                                        bool entry_required, Completion& done) {
  if (watch && watch->changed) {
    // The file was deleted, renamed or swapped while the handle was being opened: the handle
    // may stand for a file nobody can name any more, and writes through it would be lost.
    PostCompletion(std::move(done),
                   Error(0x980028, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("AddFile"),
                         KESTROVA_TEXT("File '%1%' was deleted, renamed or swapped while it "
                                       "was opened"),
                         name.Path()));
    return true;
  }
  if (entry_required && !locks_.contains(lock)) {
    PostCompletion(std::move(done),
                   Error(0x980411, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("AddFile"),
                         KESTROVA_TEXT("Lock disappeared")));
    return true;
  }
  return false;
}

void FrontendServer::StoreHandle(uint64_t lock, const FileName& name, uint64_t handle,
                                 LockLevel handle_level, std::shared_ptr<void>& closer,
                                 std::vector<std::shared_ptr<void>>& forgotten) {
  LockEntry& entry = locks_.at(lock);
  // The old closer leaves with `closer`, after the mutex: its handle closes once no operation
  // uses it any more.
  entry.handle = handle;
  entry.closer.swap(closer);
  entry.name = name;
  entry.handle_level = handle_level;
  NoteHandleUse(lock, entry);
  BoundCachedHandles(entry.owner, forgotten);
}

std::shared_ptr<const FrontendServer::NameWatch> FrontendServer::WatchName(const FileName& name) {
  auto watch = std::make_unique<NameWatch>();
  watch->name = name;
  NameWatch* const pointer = watch.get();
  std::shared_ptr<const NameWatch> result(
      watch.release(), [anchor = anchor_.Get()](const NameWatch* watched) {
        if (const std::shared_ptr<FrontendServer> server = anchor.lock()) {
          ScopedLock<Mutex> guard(&server->locks_mutex_);
          server->watches_.erase(const_cast<NameWatch*>(watched));
        }
        delete watched;
      });
  ScopedLock<Mutex> guard(&locks_mutex_);
  watches_.insert(pointer);
  return result;
}

bool FrontendServer::IsNameChanged(const NameWatch& watch) {
  ScopedLock<Mutex> guard(&locks_mutex_);
  return watch.changed;
}

void FrontendServer::AddLock(const FileName& name, uint64_t lock, LockLevel level,
                             Completion&& done, const void* owner) {
  AddFile(name, lock, level, 0, std::move(done), nullptr, false, owner);
}

void FrontendServer::LockAcquired(const Error& error, uint64_t lock, LockLevel level,
                                  uint64_t sequence, const Completion& done) {
  // Released after the mutex: a handle opened at a level the lock has left behind.
  std::shared_ptr<void> dropped;
  if (error.GetCode() != 0) {
    {
      ScopedLock<Mutex> guard(&locks_mutex_);
      const auto position = locks_.find(lock);
      // The metadata server already holds the lock at `level`, though it is not granted here
      // (displaced): a handle on the other side of shared must not stay, a write handle least of
      // all. A newer request of the lock (a later sequence) decides for itself.
      if (position != locks_.end() && sequence >= position->second.sequence &&
          position->second.handle != 0 &&
          (position->second.handle_level == LOCK_SHARED) != (level == LOCK_SHARED)) {
        position->second.handle = 0;
        dropped = std::move(position->second.closer);
        UnnoteHandle(std::exchange(position->second.used, 0));
      }
    }
    PostCompletion(done, error);
    return;
  }
  {
    ScopedLock<Mutex> guard(&locks_mutex_);
    const auto position = locks_.find(lock);
    if (position == locks_.end()) {
      PostCompletion(done,
                     Error(0x980410, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("LockAcquired"),
                           KESTROVA_TEXT("Lock 0x%x1% disappeared"), lock));
      return;
    }
    LockEntry& entry = position->second;
    if (sequence < entry.sequence) {
      PostCompletion(done,
                     Error(0x980410, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("LockAcquired"),
                           KESTROVA_TEXT("Can't set lock 0x%x1% level to 0x%x2%. Already "
                                         "set to 0x%x3%"),
                           lock, static_cast<uint8_t>(level), static_cast<uint8_t>(entry.level)));
      return;
    }
    entry.sequence = sequence;
    entry.level = level;
    // A write handle must not write under a shared lock: the next locked request opens the file
    // anew for reading. The handle closes once the operations running on it have ended. A
    // read-only handle under a normal or exclusive lock stays for reading; the first write
    // opens the file anew (ServesLockedOpen).
    if (entry.handle != 0 && entry.handle_level != LOCK_SHARED && level == LOCK_SHARED) {
      entry.handle = 0;
      dropped = std::move(entry.closer);
      UnnoteHandle(std::exchange(entry.used, 0));
    }
  }
  // This already runs as a posted task.
  done(Error());
}

void FrontendServer::ReleaseLock(uint64_t lock, uint64_t sequence) {
  LockEntry removed;
  ScopedLock<Mutex> guard(&locks_mutex_);
  const auto position = locks_.find(lock);
  if (position == locks_.end()) {
    return;
  }
  if (sequence == kRemoveNow || sequence == position->second.sequence) {
    // The closer goes with `removed`, after the mutex.
    UnnoteHandle(std::exchange(position->second.used, 0));
    removed = std::move(position->second);
    locks_.erase(position);
    return;
  }
  ScheduleRelease(lock, position->second.sequence);
}

void FrontendServer::RemoveLock(uint64_t lock) {
  ReleaseLock(lock, kRemoveNow);
}

namespace {

// Posts every waiter of `record`, front to back per queue, with `error`, and empties them.
void DisplaceWaiters(FrontendServer::LockedFileOperations& record, const Error& error) {
  for (FrontendServer::LockedFileOperations::Queue* queue :
       {&record.shared, &record.normal, &record.exclusive}) {
    for (FrontendServer::Completion& waiter : queue->waiters) {
      PostCompletion(std::move(waiter), error);
    }
    queue->waiters.clear();
  }
}

// Whether a name change of `changed` may move, replace or unlink the file at `name`: the name
// itself, a name below it (when it is a folder) or a folder above it.
bool SharesPath(const FileName& name, const FileName& changed) {
  return name.IsAtOrBelow(changed) || changed.IsAtOrBelow(name);
}

Error MakeNameChangeError(const char* operation) {
  return {0x980410,
          __LINE__,
          KESTROVA_SOURCE_TEXT,
          KESTROVA_TEXT("RenameFile"),
          KESTROVA_TEXT("Lock is displaced by %1% operation"),
          std::string(operation)};
}

}  // namespace

template <class Touched>
void FrontendServer::ForgetNames(const Touched& touched,
                                 std::vector<std::shared_ptr<void>>& forgotten, bool keep_names) {
  for (auto& [lock, entry] : locks_) {
    if (!entry.name.IsEmpty() && touched(entry.name)) {
      if (!keep_names) {
        entry.name = FileName();
      }
      entry.handle = 0;
      if (entry.closer) {
        forgotten.push_back(std::move(entry.closer));
      }
    }
  }
  for (NameWatch* watch : watches_) {
    if (touched(watch->name)) {
      watch->changed = true;
    }
  }
}

void FrontendServer::MoveNames(const FileName& from, const FileName& to) {
  for (auto& [lock, entry] : locks_) {
    if (entry.name.IsAtOrBelow(from)) {
      entry.name = entry.name.Moved(from, to);
    }
  }
  // An open that began under an old name would store a handle nobody looks up by it; a name
  // change under way follows its file to where it now is.
  for (NameWatch* watch : watches_) {
    if (watch->name.IsAtOrBelow(from)) {
      watch->name = watch->name.Moved(from, to);
      watch->changed = true;
    }
  }
}

void FrontendServer::MoveRecords(const FileName& from, const FileName& to,
                                 std::vector<std::shared_ptr<LockedFileOperations>>& replaced) {
  const Error displaced = MakeNameChangeError("rename");
  ScopedLock<Mutex> guard(&files_mutex_);
  if (from == to) {
    // Onto itself the record stays, and so does the running admission it counts.
    const auto position = files_.find(from);
    if (position != files_.end()) {
      DisplaceWaiters(*position->second, displaced);
    }
    return;
  }
  // Taken out first, then filed under the new names: a new name may sort among the old.
  std::vector<std::shared_ptr<LockedFileOperations>> records;
  for (auto position = files_.lower_bound(from);
       position != files_.end() && position->first.Path().starts_with(from.Path());) {
    if (position->first.IsAtOrBelow(from)) {
      records.push_back(std::move(position->second));
      position = files_.erase(position);
    } else {
      ++position;
    }
  }
  for (const std::shared_ptr<LockedFileOperations>& record : records) {
    DisplaceWaiters(*record, displaced);
    record->name = record->name.Moved(from, to);
    std::shared_ptr<LockedFileOperations>& target = files_[record->name];
    if (target) {
      // The waiters of the file that the rename replaced are answered, not dropped.
      DisplaceWaiters(*target, displaced);
      replaced.push_back(std::move(target));
    }
    target = record;
  }
}

void FrontendServer::RenameFile(const FileName& old_name, const FileName& new_name,
                                const std::shared_ptr<const NameWatch>& source,
                                const std::shared_ptr<const NameWatch>& destination) {
  if (new_name.IsEmpty()) {
    DeleteFile(old_name, source);
    return;
  }
  // Released after the mutexes: replaced records and forgotten closers.
  std::vector<std::shared_ptr<LockedFileOperations>> replaced;
  std::vector<std::shared_ptr<void>> forgotten;
  MoveRecords(old_name, new_name, replaced);
  if (old_name == new_name) {
    return;
  }
  ScopedLock<Mutex> guard(&locks_mutex_);
  // Another name change touched either name between the file system's rename and this
  // re-keying (a delete of the new name unlinked the renamed file, a swap exchanged it, a
  // rename of a folder above took it away): the entries recorded under the old name may not
  // reach the file now at the new name.
  const bool uncertain = (source && source->changed) || (destination && destination->changed);
  // The file the rename replaced (and whatever was below it) is gone from every name. Its
  // entries may have moved on since the file system's rename: another rename of the new name
  // whose file system call ran after this one, but whose re-keying ran first, moved them (and the
  // destination's watch) to its own new name, though the file it moved there is the one this
  // rename put at the new name.
  const FileName overwritten = destination ? destination->name : new_name;
  const FileName followed = source ? source->name : old_name;
  ForgetNames(
      [&new_name, &overwritten](const FileName& name) {
        return name.IsAtOrBelow(new_name) || name.IsAtOrBelow(overwritten);
      },
      forgotten);
  // No handle moves with its name. The plug-in's calls decide where a file is, and two name
  // changes may re-key in the other order than their calls ran: a rename into a folder
  // re-keyed before the folder's own rename, which ran first in the plug-in, would take the
  // entry below the folder's new name, away from its file. So every entry the rename may have
  // reached, at, below or above either name, forgets its handle (the next request under its
  // lock asks the metadata server and opens by name), and the watches of such names see it.
  ForgetNames(
      [&](const FileName& name) {
        return SharesPath(name, old_name) || SharesPath(name, new_name) ||
               SharesPath(name, followed) || SharesPath(name, overwritten);
      },
      forgotten, true);
  if (!uncertain) {
    // The lock follows its file: the metadata server renamed it too.
    MoveNames(old_name, new_name);
    return;
  }
  ForgetNames(
      [&old_name, &followed](const FileName& name) {
        return name.IsAtOrBelow(old_name) || name.IsAtOrBelow(followed);
      },
      forgotten);
}

void FrontendServer::DeleteFile(const FileName& name,
                                const std::shared_ptr<const NameWatch>& watch) {
  std::shared_ptr<LockedFileOperations> record;
  {
    ScopedLock<Mutex> guard(&files_mutex_);
    const auto position = files_.find(name);
    if (position != files_.end()) {
      record = std::move(position->second);
      files_.erase(position);
      DisplaceWaiters(*record, MakeNameChangeError("delete"));
      // Running operations keep their tokens; their end actions skip the grant pass.
      record->name = FileName();
    }
  }
  // Released after the mutex (the record after it too, as an end action takes it).
  std::vector<std::shared_ptr<void>> forgotten;
  ScopedLock<Mutex> guard(&locks_mutex_);
  const FileName followed = watch ? watch->name : name;
  // The deleted file's handles reach nothing any client can name. Entries above or below the
  // name forget their handles too, as for a rename: forgetting is always safe.
  ForgetNames(
      [&name, &followed](const FileName& entry) { return entry == name || entry == followed; },
      forgotten);
  ForgetNames(
      [&name, &followed](const FileName& entry) {
        return SharesPath(entry, name) || SharesPath(entry, followed);
      },
      forgotten, true);
}

void FrontendServer::SwapFileAndLockInfo(const FileName& name1, const FileName& name2,
                                         uint64_t lock1, uint64_t lock2,
                                         const std::shared_ptr<const NameWatch>& watch1,
                                         const std::shared_ptr<const NameWatch>& watch2) {
  if (name1 == name2) {
    return;
  }
  {
    ScopedLock<Mutex> guard(&files_mutex_);
    std::shared_ptr<LockedFileOperations>& first = files_[name1];
    std::shared_ptr<LockedFileOperations>& second = files_[name2];
    first.swap(second);
    if (first) {
      first->name = name1;
    } else {
      files_.erase(name1);
    }
    if (second) {
      second->name = name2;
    } else {
      files_.erase(name2);
    }
  }
  // Released after the mutex: the entries the swap removes and the closers it forgets.
  std::vector<LockEntry> removed;
  std::vector<std::shared_ptr<void>> forgotten;
  ScopedLock<Mutex> guard(&locks_mutex_);
  if (lock1 != lock2) {
    const auto [position1, made1] = locks_.try_emplace(lock1);
    const auto [position2, made2] = locks_.try_emplace(lock2);
    // The names stay with the lock ids.
    if (made1) {
      position1->second.name = name1;
    }
    if (made2) {
      position2->second.name = name2;
    }
    std::swap(position1->second.level, position2->second.level);
    std::swap(position1->second.sequence, position2->second.sequence);
    const bool held1 = position1->second.handle != 0;
    const bool held2 = position2->second.handle != 0;
    // Each lock takes the other's state, and with it whether a handle stood behind it.
    for (const auto& [position, made, kept] :
         {std::tuple{position1, made1, held2}, std::tuple{position2, made2, held1}}) {
      const uint64_t lock = position->first;
      if (!kept && lock != 0) {
        KESTROVA_LOG(*this, kWarning, "SwapFileAndLockInfo: No handle for lock 0x%x1%.", lock);
      }
      // No lock is ever id 0: an entry there would keep its handle open for the process's life.
      if (!kept || lock == 0) {
        removed.push_back(std::move(position->second));
        locks_.erase(position);
      } else if (made) {
        // A made entry has no expiry chain of its own yet.
        ScheduleRelease(lock, position->second.sequence);
      }
    }
  }
  // Every handle of either file, whatever lock it serves and wherever it is recorded by now,
  // reaches the other file: each entry forgets it, so its next request asks the metadata
  // server and opens the file at its name anew. The handles close once the operations running
  // on them have ended.
  const FileName followed1 = watch1 ? watch1->name : name1;
  const FileName followed2 = watch2 ? watch2->name : name2;
  ForgetNames(
      [&](const FileName& name) {
        return name == name1 || name == name2 || name == followed1 || name == followed2;
      },
      forgotten);
  ForgetNames(
      [&](const FileName& name) {
        return SharesPath(name, name1) || SharesPath(name, name2) || SharesPath(name, followed1) ||
               SharesPath(name, followed2);
      },
      forgotten, true);
  // The watches follow their files to the names they are at now.
  for (NameWatch* watch : watches_) {
    if (watch->name == name1) {
      watch->name = name2;
    } else if (watch->name == name2) {
      watch->name = name1;
    }
  }
}

void FrontendServer::ReleaseLockTable() {
  std::map<uint64_t, LockEntry> entries;
  {
    ScopedLock<Mutex> guard(&locks_mutex_);
    entries.swap(locks_);
    cached_.clear();
    cached_by_owner_.clear();
    cached_per_owner_.clear();
  }
  // The closers run here, out of the mutex, unless an operation still holds them.
}

std::optional<FrontendServer::FileStateForTest> FrontendServer::GetFileStateForTest(
    const FileName& name) {
  ScopedLock<Mutex> guard(&files_mutex_);
  const auto position = files_.find(name);
  if (position == files_.end()) {
    return std::nullopt;
  }
  const LockedFileOperations& file = *position->second;
  FileStateForTest state;
  state.name = file.name;
  state.running[0] = file.shared.running;
  state.running[1] = file.normal.running;
  state.running[2] = file.exclusive.running;
  state.waiting[0] = file.shared.waiters.size();
  state.waiting[1] = file.normal.waiters.size();
  state.waiting[2] = file.exclusive.waiters.size();
  return state;
}

std::optional<FrontendServer::LockEntry> FrontendServer::GetLockEntryForTest(uint64_t lock) {
  ScopedLock<Mutex> guard(&locks_mutex_);
  const auto position = locks_.find(lock);
  if (position == locks_.end()) {
    return std::nullopt;
  }
  return position->second;
}

std::size_t FrontendServer::GetFileCountForTest() {
  ScopedLock<Mutex> guard(&files_mutex_);
  return files_.size();
}

std::size_t FrontendServer::GetCachedHandleCountForTest() {
  ScopedLock<Mutex> guard(&locks_mutex_);
  return static_cast<std::size_t>(std::count_if(
      locks_.begin(), locks_.end(), [](const auto& pair) { return pair.second.handle != 0; }));
}

std::size_t FrontendServer::GetLockCountForTest() {
  ScopedLock<Mutex> guard(&locks_mutex_);
  return locks_.size();
}

}  // namespace Kestrova
