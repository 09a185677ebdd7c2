// The locked I/O entry points: an operation under a client lock runs on the handle the lock
// table holds for that lock, opened at the level the metadata server answers for it.
#include <memory>
#include <utility>

#include "common/async/scope_guard.h"
#include "common/completion.h"
#include "gateway/front_end_server.h"
#include "mds_catcher/mds_catcher.h"
#include "mds_catcher/mds_requests.h"

namespace Kestrova {
namespace {

// The plug-in's code for a name that does not exist.
constexpr uint32_t kNoSuchFile = 0x980028;

}  // namespace

FrontendServer::LockedOpenChoice FrontendServer::ChooseLockedOpen(const LockedOpen& open,
                                                                  LockLevel held) {
  LockedOpenChoice choice;
  if (held > LOCK_EXCLUSIVE) {
    choice.refused = Error(0x980000, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("GotLockLevel"),
                           KESTROVA_TEXT("Wrong lock type"));
    return choice;
  }
  if (open.truncate && held != LOCK_EXCLUSIVE) {
    choice.refused = Error(0x988070, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("GotLockLevel"),
                           KESTROVA_TEXT("Truncation requires exclusive lock"));
    return choice;
  }
  // A shared lock only reads. A replace is not truncated by its open, only once it is
  // admitted, so that a refused replace leaves the file as it was (Impl::Truncate).
  if (held == LOCK_SHARED) {
    choice.flags = FESFS_OPEN_READ;
  } else {
    choice.flags = FESFS_OPEN_WRITE | FESFS_OPEN_WRITE_STREAM;
    // Only a request that adds data brings a missing file into being: any other would act on
    // an empty file the client never made (a rename would move it over its destination).
    if (open.create) {
      choice.flags |= FESFS_OPEN_CREATE;
    }
  }
  choice.flags |= FESFS_OPEN_ALWAYS;
  return choice;
}

// One locked open under way: the file, the lock and what the open may do; where the caller
// wants the handle and the token; and, once the metadata server has answered, the level it
// holds the lock at and the open's flags.
struct FrontendServer::Impl {
  struct Run {
    FileName name;
    uint64_t lock = 0;
    LockedOpen open;
    uint64_t* handle = nullptr;
    std::shared_ptr<void>* token = nullptr;
    LockLevel held = LOCK_UNDETERMINED;
    uint32_t flags = 0;
    // More opens allowed when a delete, rename or swap of the name overtakes this one.
    int reopens = 1;
    // Opening by name: the handle's closer and the watch of its name, held by the run from the
    // open until the admission, as the lock table keeps neither.
    bool by_name = false;
    std::shared_ptr<void> closer;
    std::shared_ptr<const NameWatch> watch;
    // The admission of an open that makes its missing file, taken before the file is made.
    std::shared_ptr<void> admission;
  };

  static void GotLockLevel(const Error& error, const std::shared_ptr<Run>& run,
                           const std::shared_ptr<LockLevel>& answered, Completion& done);

  // Opens the file of `run` with its flags; one that may create opens without creating first.
  static void Open(const std::shared_ptr<Run>& run, Completion done);

  // The open of `run` found no file where it may make one: admitted first, then the file made,
  // so that a refused request leaves no file behind.
  static void AdmitThenCreate(const std::shared_ptr<Run>& run, Completion done);

  // Opens the file of `run` with `flags`, creating it (and its folders) when they allow; with
  // `create_when_missing`, a missing file goes on to AdmitThenCreate.
  static void OpenWithFlags(const std::shared_ptr<Run>& run, uint32_t flags,
                            bool create_when_missing, Completion done);

  static void FileOpened(const Error& error, const std::shared_ptr<Run>& run,
                         const std::shared_ptr<const NameWatch>& watch, Completion done);

  // Admits the operation through the handle the open registered.
  static void Admit(const Error& error, const std::shared_ptr<Run>& run, Completion done);

  // Empties the admitted handle of a replace, then answers.
  static void Truncate(const Error& error, uint64_t* handle, Completion done);

  // The server the next step runs on, when the step before succeeded (`error`) and the server
  // is still there. Null when the operation ends here: `done` is posted with that error, or
  // with 0x980009 "Canceled." when the server is gone.
  static FrontendServer* ServerForNextStep(const Error& error, Completion& done);
};

bool FrontendServer::ServesLockedOpen(const LockEntry& entry, const FileName& name,
                                      const LockedOpen& open) {
  if (entry.handle == 0 || entry.name != name || open.truncate) {
    return false;
  }
  // A handle opened read-only under a lock granted for writing (an extended open that replaces
  // locks, a lock raised from shared) cannot write: the file is opened anew at the level the
  // metadata server holds. One opened for writing under a shared lock never stays (LockAcquired).
  return entry.level == LOCK_UNDETERMINED ||
         (entry.handle_level == LOCK_SHARED) == (entry.level == LOCK_SHARED);
}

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

void FrontendServer::StartLockedIO(const FileName& name, uint64_t lock, const LockedOpen& open,
                                   uint64_t* handle, std::shared_ptr<void>* token,
                                   Completion& done) {
  StartIOInternal(Error(), name, lock, open, true, handle, token, done);
}

void FrontendServer::StartTruncatingIO(const FileName& name, uint64_t lock, uint64_t* handle,
                                       std::shared_ptr<void>* token, Completion& done) {
  StartIOInternal(Error(), name, lock,
                  LockedOpen{.level = LOCK_EXCLUSIVE, .create = true, .truncate = true}, true,
                  handle, token, done);
}

void FrontendServer::StartIOInternal(const Error& error, const FileName& name, uint64_t lock,
                                     const LockedOpen& open, bool ask_mds, uint64_t* handle,
                                     std::shared_ptr<void>* token, Completion& done) {
  Completion taken = TakeCallback(done);
  if (error.GetCode() != 0) {
    PostCompletion(std::move(taken), error);
    return;
  }
  const std::shared_ptr<const SettingsType> settings = GetSettings();
  const bool by_name = settings && settings->OpenLockedFilesByName;
  std::shared_ptr<void> closer;
  {
    ScopedLock<Mutex> guard(&locks_mutex_);
    const auto position = locks_.find(lock);
    // The handle is used only for the file it was opened for: a lock id named with another
    // file must not reach that handle while the admission is taken on this name. Such a
    // request is asked about at the metadata server, which knows which file the lock covers.
    if (!by_name && position != locks_.end() && ServesLockedOpen(position->second, name, open)) {
      *handle = position->second.handle;
      closer = position->second.closer;
      NoteHandleUse(lock, position->second);
    }
    if (!closer && ask_mds) {
      MdsCatcher* const catcher = MdsCatcher::instance.load();
      if (catcher == nullptr) {
        PostCompletion(std::move(taken),
                       KESTROVA_ERROR(0x980034, "Metadata target server unknown."));
        return;
      }
      auto run = std::make_shared<Impl::Run>();
      run->name = name;
      run->lock = lock;
      run->open = open;
      run->handle = handle;
      run->token = token;
      run->by_name = by_name;
      auto answered = std::make_shared<LockLevel>(LOCK_UNDETERMINED);
      auto request = std::make_shared<MdsRequests::GetLockInfo>(
          MakeMdsPath(name.Path()), lock,
          [answered](unsigned char value) { *answered = static_cast<LockLevel>(value); });
      // Handed over with the mutex held; the catcher answers on the pool, never on this stack.
      catcher->ExecuteRequest(std::move(request),
                              [run = std::move(run), answered, taken](const Error& result) mutable {
                                Impl::GotLockLevel(result, run, answered, taken);
                              });
      return;
    }
  }
  if (closer) {
    // The closer becomes the admission's previous token, so the handle stays open until the
    // operation ends. Set out of the mutex: the caller's former token may end an admission,
    // which takes the file-table mutex, and so does StartIO.
    *token = std::move(closer);
    StartIO(name, open.level, token, std::move(taken));
    return;
  }
  PostCompletion(std::move(taken),
                 Error(0x980411, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("StartIOInternal"),
                       KESTROVA_TEXT("Lock disappeared")));
}

void FrontendServer::Impl::GotLockLevel(const Error& error, const std::shared_ptr<Run>& run,
                                        const std::shared_ptr<LockLevel>& answered,
                                        Completion& done) {
  Completion taken = TakeCallback(done);
  if (error.GetCode() != 0) {
    PostCompletion(std::move(taken), error);
    return;
  }
  run->held = *answered;
  const LockedOpenChoice choice = ChooseLockedOpen(run->open, run->held);
  if (choice.refused.GetCode() != 0) {
    PostCompletion(std::move(taken), choice.refused);
    return;
  }
  run->flags = choice.flags;
  Open(run, std::move(taken));
}

void FrontendServer::Impl::Open(const std::shared_ptr<Run>& run, Completion done) {
  // The common case, a file that is there, costs one open as before; a missing file is made
  // only once the request is admitted (AdmitThenCreate). An open that created before its
  // admission would leave an empty file behind when refused, which a rename under way could
  // then move over its destination.
  const bool creates = (run->flags & FESFS_OPEN_CREATE) != 0;
  OpenWithFlags(run, run->flags & ~FESFS_OPEN_CREATE, creates, std::move(done));
}

void FrontendServer::Impl::AdmitThenCreate(const std::shared_ptr<Run>& run, Completion done) {
  FrontendServer* const server = ServerForNextStep(Error(), done);
  if (server == nullptr) {
    return;
  }
  if (run->admission) {
    // Reopened after a name change overtook the file it made: still admitted.
    OpenWithFlags(run, run->flags, false, std::move(done));
    return;
  }
  // The lock is granted before the admission is taken: granted after, it would wait for the
  // request's own operation on the file.
  server->AddLock(run->name, run->lock, run->held,
                  [run, done = std::move(done)](const Error& granted) mutable {
                    FrontendServer* const granting = ServerForNextStep(granted, done);
                    if (granting == nullptr) {
                      return;
                    }
                    granting->StartIO(run->name, run->open.level, &run->admission,
                                      [run, done = std::move(done)](const Error& admitted) mutable {
                                        if (ServerForNextStep(admitted, done) == nullptr) {
                                          return;
                                        }
                                        OpenWithFlags(run, run->flags, false, std::move(done));
                                      });
                  });
}

void FrontendServer::Impl::OpenWithFlags(const std::shared_ptr<Run>& run, uint32_t flags,
                                         bool create_when_missing, Completion done) {
  FrontendServer* const server = ServerForNextStep(Error(), done);
  if (server == nullptr) {
    return;
  }
  const fesfs_mount_t fesfs = server->GetFesfs();
  // Watched from before the open: a delete that unlinks what this open creates is seen.
  std::shared_ptr<const NameWatch> watch = server->WatchName(run->name);
  // The run holds the path; the completion of each attempt keeps the run alive.
  FesfsOperation open = [fesfs, run, flags](Completion&& opened) {
    CallFesfs(std::move(opened), [&](fesfs_done_t function, void* context) {
      fesfs.ops->open(fesfs.fs, run->name.Path().c_str(), flags, run->handle, function, context);
    });
  };
  Completion opened = [run, watch = std::move(watch), create_when_missing,
                       done = std::move(done)](const Error& result) mutable {
    if (create_when_missing && result.GetCode() == kNoSuchFile) {
      AdmitThenCreate(run, std::move(done));
      return;
    }
    FileOpened(result, run, watch, done);
  };
  if ((flags & FESFS_OPEN_CREATE) != 0) {
    CreateWithParentDirRetry(open, run->name.Path(), std::move(opened));
  } else {
    open(std::move(opened));
  }
}

void FrontendServer::Impl::FileOpened(const Error& error, const std::shared_ptr<Run>& run,
                                      const std::shared_ptr<const NameWatch>& watch,
                                      Completion done) {
  FrontendServer* const server = ServerForNextStep(error, done);
  if (server == nullptr) {
    // An admission taken for making the file ends here, not wherever the run goes last.
    run->admission.reset();
    return;
  }
  // Once the table holds the handle at the answered level, the operation is admitted through
  // it; an entry that expired meanwhile answers "Lock disappeared". A handle whose name was
  // deleted, renamed or swapped during the open is closed, not stored (AddFile).
  uint64_t stored = *run->handle;
  if (run->by_name) {
    // The run holds the handle, and the watch goes on seeing the name until the admission; the
    // table is told the level alone.
    run->closer = server->MakeHandleCloser(stored);
    run->watch = watch;
    stored = 0;
  }
  Completion added = [anchor = server->anchor_.Get(), run, done](const Error& result) mutable {
    if (anchor.expired()) {
      PostCompletion(std::move(done), detail::MakeCanceledError());
      return;
    }
    Admit(result, run, std::move(done));
  };
  if (run->admission) {
    server->AddAdmittedFile(run->name, run->lock, run->held, stored, std::move(added), watch);
    return;
  }
  server->AddFile(run->name, run->lock, run->held, stored, std::move(added), watch);
}

void FrontendServer::Impl::Admit(const Error& error, const std::shared_ptr<Run>& run,
                                 Completion done) {
  const std::shared_ptr<FrontendServer> server =
      FrontendServer::instance.load() != nullptr
          ? FrontendServer::instance.load()->anchor_.Get().lock()
          : nullptr;
  if (!server) {
    run->admission.reset();
    PostCompletion(std::move(done), detail::MakeCanceledError());
    return;
  }
  // A name change overtook the open: the handle did not make it into the table.
  bool overtaken = error.GetCode() == 0x980028;
  if (error.GetCode() != 0 && !overtaken) {
    run->admission.reset();
    PostCompletion(std::move(done), error);
    return;
  }
  std::shared_ptr<void> closer;
  bool expired = false;
  // Released after the mutex: the watch of an open by name.
  const std::shared_ptr<const NameWatch> watch = std::move(run->watch);
  if (!overtaken) {
    ScopedLock<Mutex> guard(&server->locks_mutex_);
    const auto position = server->locks_.find(run->lock);
    if (position == server->locks_.end()) {
      expired = true;
    } else if (run->by_name) {
      // The run's own handle, unless a delete, rename or swap touched the name since the open.
      if (watch && !watch->changed) {
        closer = std::move(run->closer);
      } else {
        overtaken = true;
      }
    } else if (position->second.handle != 0 && position->second.name == run->name) {
      *run->handle = position->second.handle;
      closer = position->second.closer;
    } else {
      // The entry is there, but a delete, rename or swap made it forget the handle since it
      // was stored: the handle may reach a file nobody can name any more.
      overtaken = true;
    }
  }
  if (closer) {
    Completion admitted = std::move(done);
    if (run->open.truncate) {
      admitted = [handle = run->handle, admitted = std::move(admitted)](const Error& result) {
        Truncate(result, handle, admitted);
      };
    }
    if (run->admission) {
      // Admitted before the file was made: the token holds the handle open and, released
      // first, ends the admission.
      *run->token = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
          std::move(closer), std::move(run->admission));
      PostCompletion(std::move(admitted));
      return;
    }
    *run->token = std::move(closer);
    server->StartIO(run->name, run->open.level, run->token, std::move(admitted));
    return;
  }
  if (expired) {
    run->admission.reset();
    PostCompletion(std::move(done),
                   Error(0x980411, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("StartIOInternal"),
                         KESTROVA_TEXT("Lock disappeared")));
    return;
  }
  if (run->reopens > 0) {
    // The name now stands for another file, or for none: open what it names now (an
    // admission taken for making the file is kept: the name is still admitted).
    --run->reopens;
    run->closer.reset();
    Open(run, std::move(done));
    return;
  }
  run->admission.reset();
  PostCompletion(std::move(done),
                 Error(0x980028, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("StartIOInternal"),
                       KESTROVA_TEXT("File '%1%' was deleted, renamed or swapped while it was "
                                     "opened"),
                       run->name.Path()));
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
