// The locked I/O entry points: an operation under a client lock runs on the handle the lock
// table holds for that lock, opened at the level the metadata server answers for it.
#include <memory>
#include <utility>

#include "common/completion.h"
#include "gateway/front_end_server.h"
#include "mds_catcher/mds_catcher.h"
#include "mds_catcher/mds_requests.h"

namespace Kestrova {
namespace {

constexpr uint32_t kReadFlags = FESFS_OPEN_READ;
constexpr uint32_t kWriteFlags = FESFS_OPEN_WRITE | FESFS_OPEN_CREATE | FESFS_OPEN_WRITE_STREAM;

}  // namespace

struct FrontendServer::Impl {
  static void GotLockLevel(const Error& error, const FileName& name, uint64_t lock, LockLevel level,
                           const std::shared_ptr<LockLevel>& answered, bool truncate,
                           uint64_t* handle, std::shared_ptr<void>* token, Completion& done);

  // Opens `name` with `flags` for `lock`, held at `answered`; `reopens` more opens are allowed
  // when a delete, rename or swap of the name overtakes this one.
  static void Open(const FileName& name, uint64_t lock, LockLevel answered, LockLevel level,
                   uint32_t flags, bool truncate, int reopens, uint64_t* handle,
                   std::shared_ptr<void>* token, Completion done);

  static void FileOpened(const Error& error, const FileName& name, uint64_t lock,
                         LockLevel answered, LockLevel level, uint32_t flags, bool truncate,
                         int reopens, const std::shared_ptr<const NameWatch>& watch,
                         uint64_t* handle, std::shared_ptr<void>* token, Completion done);

  // Admits the operation through the handle the open registered.
  static void Admit(const Error& error, const FileName& name, uint64_t lock, LockLevel answered,
                    LockLevel level, uint32_t flags, bool truncate, int reopens, uint64_t* handle,
                    std::shared_ptr<void>* token, Completion done);

  // Empties the admitted handle of a replace, then answers.
  static void Truncate(const Error& error, uint64_t* handle, Completion done);

  // The server the next step runs on, when the step before succeeded (`error`) and the server
  // is still there. Null when the operation ends here: `done` is posted with that error, or
  // with 0x980009 "Canceled." when the server is gone.
  static FrontendServer* ServerForNextStep(const Error& error, Completion& done);
};

FrontendServer* FrontendServer::Impl::ServerForNextStep(const Error& error, Completion& done) {
  if (error.GetCode() != 0) {
    PostCompletion(std::move(done), error);
    return nullptr;
  }
  FrontendServer* const server = FrontendServer::instance.load();
  if (server == nullptr) {
    PostCompletion(std::move(done), detail::MakeCanceledError());
  }
  return server;
}

void FrontendServer::StartLockedIO(const FileName& name, uint64_t lock, LockLevel level,
                                   uint64_t* handle, std::shared_ptr<void>* token,
                                   Completion& done) {
  StartIOInternal(Error(), name, lock, level, false, true, handle, token, done);
}

void FrontendServer::StartTruncatingIO(const FileName& name, uint64_t lock, uint64_t* handle,
                                       std::shared_ptr<void>* token, Completion& done) {
  StartIOInternal(Error(), name, lock, LOCK_EXCLUSIVE, true, true, handle, token, done);
}

void FrontendServer::StartIOInternal(const Error& error, const FileName& name, uint64_t lock,
                                     LockLevel level, bool truncate, bool ask_mds, uint64_t* handle,
                                     std::shared_ptr<void>* token, Completion& done) {
  Completion taken = TakeCallback(done);
  if (error.GetCode() != 0) {
    PostCompletion(std::move(taken), error);
    return;
  }
  std::shared_ptr<void> closer;
  {
    ScopedLock<Mutex> guard(&locks_mutex_);
    if (!truncate) {
      const auto position = locks_.find(lock);
      // The handle is used only for the file it was opened for: a lock id named with another
      // file must not reach that handle while the admission is taken on this name. Such a
      // request is asked about at the metadata server, which knows which file the lock covers.
      if (position != locks_.end() && position->second.handle != 0 &&
          position->second.name == name) {
        *handle = position->second.handle;
        closer = position->second.closer;
      }
    }
    if (!closer && ask_mds) {
      MdsCatcher* const catcher = MdsCatcher::instance.load();
      if (catcher == nullptr) {
        PostCompletion(std::move(taken),
                       KESTROVA_ERROR(0x980034, "Metadata target server unknown."));
        return;
      }
      auto answered = std::make_shared<LockLevel>(LOCK_UNDETERMINED);
      auto request = std::make_shared<MdsRequests::GetLockInfo>(
          MakeMdsPath(name.Path()), lock,
          [answered](unsigned char value) { *answered = static_cast<LockLevel>(value); });
      // Handed over with the mutex held; the catcher answers on the pool, never on this stack.
      catcher->ExecuteRequest(std::move(request), [name, lock, level, answered, truncate, handle,
                                                   token, taken](const Error& result) mutable {
        Impl::GotLockLevel(result, name, lock, level, answered, truncate, handle, token, taken);
      });
      return;
    }
  }
  if (closer) {
    // The closer becomes the admission's previous token, so the handle stays open until the
    // operation ends. Set out of the mutex: the caller's former token may end an admission,
    // which takes the file-table mutex, and so does StartIO.
    *token = std::move(closer);
    StartIO(name, level, token, std::move(taken));
    return;
  }
  PostCompletion(std::move(taken),
                 Error(0x980411, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("StartIOInternal"),
                       KESTROVA_TEXT("Lock disappeared")));
}

void FrontendServer::Impl::GotLockLevel(const Error& error, const FileName& name, uint64_t lock,
                                        LockLevel level, const std::shared_ptr<LockLevel>& answered,
                                        bool truncate, uint64_t* handle,
                                        std::shared_ptr<void>* token, Completion& done) {
  Completion taken = TakeCallback(done);
  if (error.GetCode() != 0) {
    PostCompletion(std::move(taken), error);
    return;
  }
  const LockLevel held = *answered;
  uint32_t flags = 0;
  if (truncate) {
    if (held != LOCK_EXCLUSIVE) {
      PostCompletion(std::move(taken),
                     Error(0x988070, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("GotLockLevel"),
                           KESTROVA_TEXT("Truncation requires exclusive lock")));
      return;
    }
    flags = kWriteFlags;
  } else if (held == LOCK_SHARED) {
    flags = kReadFlags;
  } else if (held == LOCK_NORMAL || held == LOCK_EXCLUSIVE) {
    flags = kWriteFlags;
  } else {
    PostCompletion(std::move(taken),
                   Error(0x980000, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("GotLockLevel"),
                         KESTROVA_TEXT("Wrong lock type")));
    return;
  }
  // A replace is not truncated by its open: only once it is admitted, so that a refused
  // replace leaves the file as it was (Truncate).
  flags |= FESFS_OPEN_ALWAYS;
  // One more open is allowed when a delete, rename or swap of the name overtakes the first.
  Open(name, lock, held, level, flags, truncate, 1, handle, token, std::move(taken));
}

void FrontendServer::Impl::Open(const FileName& name, uint64_t lock, LockLevel answered,
                                LockLevel level, uint32_t flags, bool truncate, int reopens,
                                uint64_t* handle, std::shared_ptr<void>* token, Completion done) {
  FrontendServer* const server = ServerForNextStep(Error(), done);
  if (server == nullptr) {
    return;
  }
  const fesfs_mount_t fesfs = server->GetFesfs();
  // Watched from before the open: a delete that unlinks what this open creates is seen.
  std::shared_ptr<const NameWatch> watch = server->WatchName(name);
  // The path lives in the operation, which the completion of each attempt keeps alive.
  const auto path = std::make_shared<const std::string>(name.Path());
  FesfsOperation open = [fesfs, path, flags, handle](Completion&& opened) {
    CallFesfs([path, opened = std::move(opened)](const Error& result) { opened(result); },
              [&](fesfs_done_t function, void* context) {
                fesfs.ops->open(fesfs.fs, path->c_str(), flags, handle, function, context);
              });
  };
  Completion opened = [name, lock, answered, level, flags, truncate, reopens,
                       watch = std::move(watch), handle, token,
                       done = std::move(done)](const Error& result) {
    FileOpened(result, name, lock, answered, level, flags, truncate, reopens, watch, handle, token,
               done);
  };
  if ((flags & FESFS_OPEN_CREATE) != 0) {
    CreateWithParentDirRetry(open, name.Path(), std::move(opened));
  } else {
    open(std::move(opened));
  }
}

void FrontendServer::Impl::FileOpened(const Error& error, const FileName& name, uint64_t lock,
                                      LockLevel answered, LockLevel level, uint32_t flags,
                                      bool truncate, int reopens,
                                      const std::shared_ptr<const NameWatch>& watch,
                                      uint64_t* handle, std::shared_ptr<void>* token,
                                      Completion done) {
  FrontendServer* const server = ServerForNextStep(error, done);
  if (server == nullptr) {
    return;
  }
  // Once the table holds the handle at the answered level, the operation is admitted through
  // it; an entry that expired meanwhile answers "Lock disappeared". A handle whose name was
  // deleted, renamed or swapped during the open is closed, not stored (AddFile).
  server->AddFile(
      name, lock, answered, *handle,
      [anchor = server->anchor_.Get(), name, lock, answered, level, flags, truncate, reopens,
       handle, token, done](const Error& added) mutable {
        if (anchor.expired()) {
          PostCompletion(std::move(done), detail::MakeCanceledError());
          return;
        }
        Admit(added, name, lock, answered, level, flags, truncate, reopens, handle, token,
              std::move(done));
      },
      watch);
}

void FrontendServer::Impl::Admit(const Error& error, const FileName& name, uint64_t lock,
                                 LockLevel answered, LockLevel level, uint32_t flags, bool truncate,
                                 int reopens, uint64_t* handle, std::shared_ptr<void>* token,
                                 Completion done) {
  const std::shared_ptr<FrontendServer> server =
      FrontendServer::instance.load() != nullptr
          ? FrontendServer::instance.load()->anchor_.Get().lock()
          : nullptr;
  if (!server) {
    PostCompletion(std::move(done), detail::MakeCanceledError());
    return;
  }
  // A name change overtook the open: the handle did not make it into the table.
  bool overtaken = error.GetCode() == 0x980028;
  if (error.GetCode() != 0 && !overtaken) {
    PostCompletion(std::move(done), error);
    return;
  }
  std::shared_ptr<void> closer;
  bool expired = false;
  if (!overtaken) {
    ScopedLock<Mutex> guard(&server->locks_mutex_);
    const auto position = server->locks_.find(lock);
    if (position == server->locks_.end()) {
      expired = true;
    } else if (position->second.handle != 0 && position->second.name == name) {
      *handle = position->second.handle;
      closer = position->second.closer;
    } else {
      // The entry is there, but a delete, rename or swap made it forget the handle since it
      // was stored: the handle may reach a file nobody can name any more.
      overtaken = true;
    }
  }
  if (closer) {
    Completion admitted = std::move(done);
    if (truncate) {
      admitted = [handle, admitted = std::move(admitted)](const Error& result) {
        Truncate(result, handle, admitted);
      };
    }
    *token = std::move(closer);
    server->StartIO(name, level, token, std::move(admitted));
    return;
  }
  if (expired) {
    PostCompletion(std::move(done),
                   Error(0x980411, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("StartIOInternal"),
                         KESTROVA_TEXT("Lock disappeared")));
    return;
  }
  if (reopens > 0) {
    // The name now stands for another file, or for none: open what it names now.
    Open(name, lock, answered, level, flags, truncate, reopens - 1, handle, token, std::move(done));
    return;
  }
  PostCompletion(std::move(done),
                 Error(0x980028, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("StartIOInternal"),
                       KESTROVA_TEXT("File '%1%' was deleted, renamed or swapped while it was "
                                     "opened"),
                       name.Path()));
}

void FrontendServer::Impl::Truncate(const Error& error, uint64_t* handle, Completion done) {
  FrontendServer* const server = ServerForNextStep(error, done);
  if (server == nullptr) {
    return;
  }
  const fesfs_mount_t fesfs = server->GetFesfs();
  CallFesfs(std::move(done), [&](fesfs_done_t function, void* context) {
    fesfs.ops->ftruncate(fesfs.fs, *handle, 0, function, context);
  });
}

}  // namespace Kestrova
