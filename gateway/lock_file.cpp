#include "gateway/lock_file.h"

#include <utility>

#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "mds_catcher/mds_catcher.h"
#include "mds_catcher/mds_requests.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kEvent;
using LoggingLib::kInfo;
using LoggingLib::kMinor;

// The open that makes sure a newly locked file exists: created empty, never truncated.
constexpr uint32_t kCreateFlags =
    FESFS_OPEN_ALWAYS | FESFS_OPEN_NEW_ONLY | FESFS_OPEN_CREATE | FESFS_OPEN_READ;

// Hands `request` to the metadata-server catcher; without one, `done` gets 0x980034.
void SendToMds(std::shared_ptr<BasicRequest> request, CommandCompletion done) {
  MdsCatcher* const catcher = MdsCatcher::instance.load();
  if (catcher == nullptr) {
    PostCompletion(std::move(done), KESTROVA_ERROR(0x980034, "Metadata target server unknown."));
    return;
  }
  catcher->ExecuteRequest(std::move(request), std::move(done));
}

}  // namespace

void LockFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub, lock, type);
}

void LockFile::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, lock);
}

void UnlockFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub, lock);
}

// ----- LockFileCommand ------------------------------------------------------------------------

LockFileCommand::LockFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ShortCommand(StatisticLib::FlowNames::kLockFileCommand, std::move(user_data)) {}

void LockFileCommand::Start(const CommandCompletion& done,
                            const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, path, sub)) {
    return;
  }
  // One user data per TLS connection (its identity record): its address names the connection.
  connection_ = user_data.get();
  kept_ = lock != 0;
  if (kept_) {
    AddContext(MakeCommandContext(KESTROVA_TEXT("Keep lock 0x%x1% of file '%2%'"), lock, path));
  } else {
    AddContext(MakeCommandContext(KESTROVA_TEXT("Lock file '%1%'"), path));
  }
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock type: 0x%x4%.",
               user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(),
               static_cast<unsigned int>(type));
  if (type > LOCK_EXCLUSIVE) {
    // Refused before the metadata server is asked, as the lock table would refuse it: a lock
    // granted there for a level this server cannot hold would only have to be given back.
    Finish(Error(0x980000, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("QueueLock"),
                 KESTROVA_TEXT("Wrong lock level")));
    return;
  }
  auto self = shared_from_this();
  SendToMds(std::make_shared<MdsRequests::LockFile>(
                MakeMdsPath(name_.Path()), lock, type,
                [self](unsigned long granted) { self->lock = granted; }),
            [self](const Error& error) { self->MdsLocked(error); });
}

void LockFileCommand::MdsLocked(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMinor, "MDS LockFile request error: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  if (!kept_) {
    KESTROVA_LOG(*this, kInfo, "Acquired lock 0x%x1%.", lock);
  }
  FrontendServer* const server = FrontendServer::instance.load();
  if (server == nullptr) {
    Finish(detail::MakeCanceledError());
    return;
  }
  server->AddLock(
      name_, lock, static_cast<LockLevel>(type),
      [self = shared_from_this()](const Error& added) { self->LockAdded(added); }, connection_);
}

void LockFileCommand::LockAdded(const Error& error) {
  if (error.GetCode() != 0 || kept_ || type == LOCK_SHARED) {
    Finish(error);
    return;
  }
  auto self = shared_from_this();
  const FesfsOperation open = [self](CommandCompletion&& opened) {
    CallFesfs(std::move(opened), [&](fesfs_done_t function, void* context) {
      self->fesfs_.ops->open(self->fesfs_.fs, self->path.c_str(), kCreateFlags, &self->handle_,
                             function, context);
    });
  };
  CreateWithParentDirRetry(open, path,
                           [self](const Error& created) { self->FileCreated(created); });
}

void LockFileCommand::FileCreated(const Error& error) {
  if (error.GetCode() != 0) {
    // An existing file refuses the new-file-only open: the lock stands all the same.
    KESTROVA_LOG(*this, kMinor, "Error while opening file: {%1%}.", error);
    Finish(Error());
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& closed) { self->FileClosed(closed); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->close(fesfs_.fs, handle_, function, context);
            });
}

void LockFileCommand::FileClosed(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMinor, "Error while closing file: {%1%}.", error);
  }
  Finish(Error());
}

void LockFileCommand::Finish(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMinor, "Error while adding lock: {%1%}.", error);
    // Only a lock this request was granted is given back; a kept one is the client's.
    if (!kept_ && lock != 0) {
      ReleaseGranted(error);
      return;
    }
    FinishCommand(done_, error);
    return;
  }
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishCommand(done_);
}

void LockFileCommand::ReleaseGranted(const Error& error) {
  if (FrontendServer* const server = FrontendServer::instance.load()) {
    server->RemoveLock(lock);
  }
  SendToMds(std::make_shared<MdsRequests::UnlockFile>(MakeMdsPath(name_.Path()), lock, nullptr),
            [self = shared_from_this(), error](const Error& released) {
              if (released.GetCode() != 0) {
                KESTROVA_LOG(*self, kMinor, "MDS UnlockFile request error: {%1%}.", released);
              }
              FinishCommand(self->done_, error);
            });
}

// ----- UnlockFileCommand ----------------------------------------------------------------------

UnlockFileCommand::UnlockFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ShortCommand(StatisticLib::FlowNames::kUnlockFileCommand, std::move(user_data)) {}

void UnlockFileCommand::Start(const CommandCompletion& done,
                              const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, path, sub)) {
    return;
  }
  AddContext(MakeCommandContext(KESTROVA_TEXT("Release lock 0x%x1% of file '%2%'"), lock, path));
  LogPeer(*user_data);
  SendToMds(std::make_shared<MdsRequests::UnlockFile>(MakeMdsPath(name_.Path()), lock, nullptr),
            [self = shared_from_this()](const Error& error) { self->MdsUnlocked(error); });
}

void UnlockFileCommand::MdsUnlocked(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMinor, "MDS UnlockFile request error: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  if (FrontendServer* const server = FrontendServer::instance.load()) {
    server->RemoveLock(lock);
  }
  KESTROVA_LOG(*this, kEvent, "Success.");
  FinishCommand(done_);
}

// ----- Extended open/create ---------------------------------------------------------------------

void ExtendedOpenCreate::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub, flags, lock, lock_type);
}

void ExtendedOpenCreate::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, lock, info);
}

std::string MakeOpenFlagsText(unsigned char flags) {
  static constexpr std::pair<unsigned char, const char*> kNames[] = {
      {ExtendedOpenCreate::CREATE, "CREATE"},
      {ExtendedOpenCreate::TRUNCATE, "TRUNCATE"},
      {ExtendedOpenCreate::NEW_FILE, "NEW_FILE"},
      {ExtendedOpenCreate::REPLACE_LOCKS, "REPLACE_LOCKS"},
  };
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) != 0) {
      if (!text.empty()) {
        text += " | ";
      }
      text += name;
    }
  }
  return text.empty() ? "no flags" : text;
}

uint32_t MakeOpenMode(unsigned char flags, unsigned char lock_type) {
  uint32_t mode = lock_type == LOCK_SHARED || (flags & ExtendedOpenCreate::REPLACE_LOCKS) != 0
                      ? FESFS_OPEN_READ
                      : FESFS_OPEN_WRITE | FESFS_OPEN_WRITE_STREAM;
  if ((flags & ExtendedOpenCreate::CREATE) != 0) {
    mode |= FESFS_OPEN_CREATE;
  }
  if ((flags & ExtendedOpenCreate::TRUNCATE) != 0) {
    mode |= FESFS_OPEN_TRUNCATE;
  }
  if ((flags & ExtendedOpenCreate::NEW_FILE) != 0) {
    mode |= FESFS_OPEN_NEW_ONLY;
  }
  return mode | FESFS_OPEN_ALWAYS;
}

ExtendedOpenCreateCommand::ExtendedOpenCreateCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ShortCommand(StatisticLib::FlowNames::kExtendedOpenCreateCommand, std::move(user_data)) {}

void ExtendedOpenCreateCommand::Start(const CommandCompletion& done,
                                      const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, path, sub)) {
    return;
  }
  // One user data per TLS connection (its identity record): its address names the connection.
  connection_ = user_data.get();
  kept_ = lock != 0;
  if (kept_) {
    AddContext(MakeCommandContext(KESTROVA_TEXT("Open file '%1%' with lock 0x%x2%"), path, lock));
  } else {
    AddContext(MakeCommandContext(KESTROVA_TEXT("Open file '%1%'"), path));
  }
  KESTROVA_LOG(*this, LoggingLib::kEvent,
               "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Flags: 0x%x4% (%5%). Lock type: "
               "0x%x6%.",
               user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(),
               static_cast<unsigned>(flags), MakeOpenFlagsText(flags),
               static_cast<unsigned>(lock_type));
  if ((flags & TRUNCATE) != 0 && lock_type != LOCK_EXCLUSIVE) {
    const Error refused = KESTROVA_ERROR(0x98005C, "Truncation requires exclusive lock");
    KESTROVA_LOG(*this, LoggingLib::kMinor, "%1%.", refused);
    FinishCommand(done_, refused);
    return;
  }
  if (lock_type > LOCK_EXCLUSIVE) {
    // Refused here rather than when the handle is registered: by then the file could have been
    // created and a new lock granted for a request that can only fail.
    const Error refused = KESTROVA_ERROR(0x980000, "Wrong lock level");
    KESTROVA_LOG(*this, LoggingLib::kMajor, "Error while locking file: {%1%}.", refused);
    FinishCommand(done_, refused);
    return;
  }
  auto request = std::make_shared<MdsRequests::ExtendedOpenCreate>(
      MakeMdsPath(name_.Path()), static_cast<unsigned char>((flags & REPLACE_LOCKS) | 0x01),
      lock_type, lock,
      // Runs before the completion, while the completion still holds the command.
      [this](unsigned long granted, const MdsRequests::XInfoTuple&) { lock = granted; });
  SendToMds(std::move(request),
            [self = shared_from_this()](const Error& error) { self->MdsOpened(error); });
}

void ExtendedOpenCreateCommand::MdsOpened(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, LoggingLib::kMinor, "MDS LockFile request error: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  if (!kept_) {
    KESTROVA_LOG(*this, LoggingLib::kInfo, "Lock id: 0x%x1%.", lock);
  }
  OpenFile();
}

void ExtendedOpenCreateCommand::OpenFile() {
  const uint32_t mode = MakeOpenMode(flags, lock_type);
  watch_ = FrontendServer::instance.load()->WatchName(name_);
  // May run twice (after the missing folders were made); the completion, not the operation,
  // holds the command until the last run has ended.
  auto open = [this, mode](FrontendServer::Completion&& opened) {
    CallFesfs(std::move(opened), [this, mode](fesfs_done_t function, void* context) {
      fesfs_.ops->open(fesfs_.fs, path.c_str(), mode, &handle_, function, context);
    });
  };
  FrontendServer::Completion opened = [self = shared_from_this()](const Error& error) {
    self->FileOpened(error);
  };
  if ((mode & FESFS_OPEN_CREATE) != 0) {
    CreateWithParentDirRetry(open, path, std::move(opened));
  } else {
    open(std::move(opened));
  }
}

void ExtendedOpenCreateCommand::FileOpened(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, LoggingLib::kMinor, "Error while opening file: {%1%}.", error);
    OpenFailed(error);
    return;
  }
  KESTROVA_LOG(*this, LoggingLib::kInfo, "File handle: 0x%x1%.", handle_);
  // From here the lock-table entry owns the handle and closes it when the entry goes.
  // Opened for reading whatever the lock's type (REPLACE_LOCKS): recorded so, the first write
  // under the lock opens the file for writing.
  const bool read_only = (MakeOpenMode(flags, lock_type) & FESFS_OPEN_WRITE) == 0;
  handle_hold_ = FrontendServer::instance.load()->AddFile(
      name_, lock, static_cast<LockLevel>(lock_type), handle_,
      [self = shared_from_this()](const Error& locked) { self->FileLocked(locked); }, watch_,
      read_only, connection_);
  watch_.reset();
}

void ExtendedOpenCreateCommand::FileLocked(const Error& error) {
  if (error.GetCode() == 0x980028 && !reopened_) {
    // A delete, rename or swap overtook the open: the handle was closed, not registered.
    // The name may stand for another file now, or for none: open what it names.
    KESTROVA_LOG(*this, LoggingLib::kInfo, "Reopening: {%1%}.", error);
    reopened_ = true;
    OpenFile();
    return;
  }
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, LoggingLib::kMajor, "Error while locking file: {%1%}.", error);
    handle_hold_.reset();
    OpenFailed(error);
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& statted) { self->FileStatted(statted); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->fstat(fesfs_.fs, handle_, &stat_, function, context);
            });
}

void ExtendedOpenCreateCommand::FileStatted(const Error& error) {
  handle_hold_.reset();
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, LoggingLib::kMajor, "fstat error: {%1%}.", error);
    OpenFailed(error);
    return;
  }
  info = {stat_.GetTimeMs(), stat_.size, stat_.allocated};
  KESTROVA_LOG(*this, LoggingLib::kEvent, "Done. Logical size: %1%.", stat_.size);
  FinishCommand(done_);
}

void ExtendedOpenCreateCommand::OpenFailed(const Error& error) {
  saved_ = error;
  if (kept_) {
    // The client's lock, its entry and its handle stay as they are.
    Unlocked(Error());
    return;
  }
  // The lock goes back, so its entry must not keep an open handle until it expires.
  FrontendServer::instance.load()->RemoveLock(lock);
  SendToMds(std::make_shared<MdsRequests::UnlockFile>(MakeMdsPath(name_.Path()), lock, nullptr),
            [self = shared_from_this()](const Error& unlocked) { self->Unlocked(unlocked); });
}

void ExtendedOpenCreateCommand::Unlocked(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, LoggingLib::kMajor, "MDS UnlockFile request error: {%1%}.", error);
  }
  FinishCommand(done_, saved_);
}

}  // namespace Kestrova::FesRequests
