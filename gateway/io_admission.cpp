// Admission of operations on a file by lock level, and the per-file queues of lock requests.
#include <future>
#include <limits>

#include "common/async/binding_to_shared.h"
#include "common/async/scope_guard.h"
#include "gateway/front_end_server.h"

namespace Kestrova {
namespace {

// The most shared operations one file runs at once: one more would wrap the 16-bit count to
// 0, and an exclusive operation would then be admitted beside them.
constexpr uint16_t kMaxShared = std::numeric_limits<uint16_t>::max();

// An error of this file raised in `function` (the public operation that reports it).
Error MakeError(uint32_t code, Trace::Text function, Trace::Text message) {
  return {code, __LINE__, KESTROVA_SOURCE_TEXT, std::move(function), std::move(message)};
}

Error MakeEmptyNameError(Trace::Text function) {
  return MakeError(0x98005C, std::move(function), KESTROVA_TEXT("File name can't be empty"));
}

Error MakeConflictError(LockLevel level) {
  switch (level) {
    case LOCK_SHARED:
      return MakeError(0x9801F7, KESTROVA_TEXT("StartIO"),
                       KESTROVA_TEXT("Failed to start LOCK_SHARED op. Conflicting ops are not "
                                     "yet completed."));
    case LOCK_NORMAL:
      return MakeError(0x9801F7, KESTROVA_TEXT("StartIO"),
                       KESTROVA_TEXT("Failed to start LOCK_NORMAL op. Conflicting ops are not "
                                     "yet completed."));
    default:
      return MakeError(0x9801F7, KESTROVA_TEXT("StartIO"),
                       KESTROVA_TEXT("Failed to start LOCK_EXCLUSIVE op. Conflicting ops are "
                                     "not yet completed."));
  }
}

Error MakeDisplacedError(LockLevel level) {
  switch (level) {
    case LOCK_SHARED:
      return MakeError(0x980410, KESTROVA_TEXT("QueueLock"),
                       KESTROVA_TEXT("Lock is displaced by new shared lock"));
    case LOCK_NORMAL:
      return MakeError(0x980410, KESTROVA_TEXT("QueueLock"),
                       KESTROVA_TEXT("Lock is displaced by new normal lock"));
    default:
      return MakeError(0x980410, KESTROVA_TEXT("QueueLock"),
                       KESTROVA_TEXT("Lock is displaced by new exclusive lock"));
  }
}

// Posts every waiter of `queue`, front to back, with `error`, and empties it.
void Displace(FrontendServer::LockedFileOperations::Queue& queue, const Error& error) {
  for (FrontendServer::Completion& waiter : queue.waiters) {
    PostCompletion(std::move(waiter), error);
  }
  queue.waiters.clear();
}

// Grants every waiter of `queue`, front to back.
void GrantAll(FrontendServer::LockedFileOperations::Queue& queue) {
  for (FrontendServer::Completion& waiter : queue.waiters) {
    PostCompletion(std::move(waiter));
  }
  queue.waiters.clear();
}

// Grants the front waiter of `queue`; false when there is none.
bool GrantFront(FrontendServer::LockedFileOperations::Queue& queue) {
  if (queue.waiters.empty()) {
    return false;
  }
  PostCompletion(std::move(queue.waiters.front()));
  queue.waiters.pop_front();
  return true;
}

}  // namespace

FrontendServer::LockedFileOperations::Queue& FrontendServer::LockedFileOperations::At(
    LockLevel level) {
  switch (level) {
    case LOCK_SHARED:
      return shared;
    case LOCK_NORMAL:
      return normal;
    case LOCK_EXCLUSIVE:
      return exclusive;
    default:
      KESTROVA_THROW(0x980000, "Wrong lock level");
  }
}

bool FrontendServer::LockedFileOperations::IsIdle() const {
  return shared.running == 0 && normal.running == 0 && exclusive.running == 0 &&
         shared.waiters.empty() && normal.waiters.empty() && exclusive.waiters.empty();
}

FrontendServer::SelfAnchor::~SelfAnchor() {
  std::future<void> released = released_.get_future();
  self_.reset();
  // A step that reached the module before the reset finishes first; none starts after it.
  // Polling the weak count instead would not order that step's last access to the module
  // before the destruction of its members.
  released.wait();
}

void FrontendServer::StartIO(const FileName& name, LockLevel level, std::shared_ptr<void>* token,
                             Completion&& done) {
  if (name.IsEmpty()) {
    PostCompletion(std::move(done), MakeEmptyNameError(KESTROVA_TEXT("StartIO")));
    return;
  }
  // Refused before the table is touched: an entry made for it would stay behind, idle.
  if (level > LOCK_EXCLUSIVE) {
    KESTROVA_THROW(0x980000, "Wrong lock level");
  }
  std::shared_ptr<LockedFileOperations> record;
  {
    ScopedLock<Mutex> lock(&files_mutex_);
    std::shared_ptr<LockedFileOperations>& entry = files_[name];
    if (!entry) {
      entry = std::make_shared<LockedFileOperations>(name);
    }
    LockedFileOperations& file = *entry;
    bool admitted = false;
    switch (level) {
      case LOCK_SHARED:
        admitted = file.exclusive.running == 0 && file.shared.running < kMaxShared;
        break;
      case LOCK_NORMAL:
        admitted = file.normal.running == 0 && file.exclusive.running == 0;
        break;
      default:
        admitted =
            file.shared.running == 0 && file.normal.running == 0 && file.exclusive.running == 0;
        break;
    }
    if (!admitted) {
      // Something runs on the file, so the entry stays as it was.
      PostCompletion(std::move(done), MakeConflictError(level));
      return;
    }
    ++file.At(level).running;
    record = entry;
  }

  auto guard =
      std::make_shared<ScopeGuard>([anchor = anchor_.Get(), level, record = std::move(record)] {
        if (const std::shared_ptr<FrontendServer> server = anchor.lock()) {
          server->EndIO(level, *record);
        }
      });
  ScopeGuard* const pointer = guard.get();
  *token = std::shared_ptr<void>(pointer, BindingToShared<ScopeGuard, std::shared_ptr<void>>(
                                              std::move(guard), std::move(*token)));
  PostCompletion(std::move(done));
}

void FrontendServer::EndIO(LockLevel level, LockedFileOperations& record) {
  ScopedLock<Mutex> lock(&files_mutex_);
  switch (level) {
    case LOCK_SHARED:
      --record.shared.running;
      break;
    case LOCK_NORMAL:
      --record.normal.running;
      break;
    case LOCK_EXCLUSIVE:
      --record.exclusive.running;
      break;
    default:
      throw ErrorT<0x980000>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("operator()"),
                             KESTROVA_TEXT("Wrong lock level"));
  }
  // A delete cleared the name: the file's queues are gone with it.
  if (!record.name.IsEmpty()) {
    ProcessQueue(files_.find(record.name));
  }
}

void FrontendServer::ProcessQueue(FileTable::iterator position) {
  if (position == files_.end()) {
    return;
  }
  LockedFileOperations& file = *position->second;
  if (file.exclusive.running == 0) {
    if (file.normal.running > 0) {
      GrantAll(file.shared);
    } else if (file.shared.running > 0 || !GrantFront(file.exclusive)) {
      // The shared waiters behind a granted normal one are granted with it: nothing else
      // would answer them until the next event on the file.
      GrantFront(file.normal);
      GrantAll(file.shared);
    }
  }
  if (file.IsIdle()) {
    files_.erase(position);
  }
}

void FrontendServer::QueueLock(const FileName& name, uint64_t lock, LockLevel level,
                               uint64_t sequence, Completion& done) {
  if (name.IsEmpty()) {
    PostCompletion(std::move(done), MakeEmptyNameError(KESTROVA_TEXT("QueueLock")));
    return;
  }
  // Refused before the table is touched, so no idle entry is left for it.
  if (level > LOCK_EXCLUSIVE) {
    PostCompletion(std::move(done), MakeError(0x980000, KESTROVA_TEXT("QueueLock"),
                                              KESTROVA_TEXT("Wrong lock level")));
    return;
  }
  Completion waiter = [anchor = anchor_.Get(), lock, level, sequence,
                       done = std::move(done)](const Error& error) {
    if (const std::shared_ptr<FrontendServer> server = anchor.lock()) {
      server->LockAcquired(error, lock, level, sequence, done);
    } else {
      PostCompletion(done,
                     Error(0x980410, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("LockAcquired"),
                           KESTROVA_TEXT("Lock 0x%x1% disappeared"), lock));
    }
  };
  done = nullptr;

  ScopedLock<Mutex> guard(&files_mutex_);
  const auto position = files_.try_emplace(name).first;
  if (!position->second) {
    position->second = std::make_shared<LockedFileOperations>(name);
  }
  LockedFileOperations& file = *position->second;
  const Error displaced = MakeDisplacedError(level);
  switch (level) {
    case LOCK_EXCLUSIVE:
      Displace(file.shared, displaced);
      Displace(file.normal, displaced);
      Displace(file.exclusive, displaced);
      break;
    case LOCK_NORMAL:
      Displace(file.normal, displaced);
      Displace(file.exclusive, displaced);
      break;
    default:
      Displace(file.exclusive, displaced);
      break;
  }
  file.At(level).waiters.push_back(std::move(waiter));
  ProcessQueue(position);
}

}  // namespace Kestrova
