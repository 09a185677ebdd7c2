/*
 * Removes one path through the plug-in as a chain of completions, where each step either starts
 * the next or returns on a refusal. A nonzero lock goes straight to exclusive admission, while
 * lock 0 passes through LockMds and MdsLocked first; both routes meet in IOStarted. Whatever the
 * unlink reports, Unlinked ends in UnlockMds.
 */
#include "gateway/delete_file.h"

#include <utility>

#include "connection_manager/ties.h"
#include "gateway/front_end_server.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kMajor;

// The plug-in's code for a name that does not exist.
constexpr uint32_t kNoSuchFile = 0x980028;

}  // namespace

void DeleteFile::SerializeRequestBody(RequestTaskBase& task) {
  // The order of the fields is their order in the request body.
  SerializeFields(task, path, sub, lock);
}

DeleteFileCommand::DeleteFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : MdsLockedCommand(StatisticLib::FlowNames::kDeleteFileCommand, std::move(user_data)) {}

void DeleteFileCommand::Start(const CommandCompletion& done,
                              const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, path, sub)) {
    return;
  }
  AddContext(
      MakeCommandContext(KESTROVA_TEXT("Delete file '%1%'#%x2%"), path, NextCommandNumber()));
  LogPeer(*user_data, lock);
  // Noted before LockMds, because `lock` may later hold the command's own granted lock and zero
  // would no longer tell the cases apart.
  client_lock_ = lock != 0;
  if (client_lock_) {
    StartExclusiveIO(name_, &DeleteFileCommand::IOStarted);
    return;
  }
  LockMds(name_);
}

void DeleteFileCommand::MdsLocked(const Error& error) {
  if (LockRefused(error)) {
    return;
  }
  StartExclusiveIO(name_, &DeleteFileCommand::IOStarted);
}

void DeleteFileCommand::IOStarted(const Error& error) {
  if (AdmissionRefused(error, name_)) {
    return;
  }
  watch_ = FrontendServer::instance.load()->WatchName(name_);
  CallFesfs([self = shared_from_this()](const Error& unlinked) { self->Unlinked(unlinked); },
            [this](fesfs_done_t function, void* context) {
              // The plug-in may read the path until it completes; `self` in the completion keeps
              // the command, and so the string, alive.
              fesfs_.ops->unlink(fesfs_.fs, path.c_str(), function, context);
            });
}

void DeleteFileCommand::Unlinked(const Error& error) {
  // A missing file takes the success path: 0x980028 still updates the server's entries and is
  // answered as 0.
  if (error.GetCode() == 0 || error.GetCode() == kNoSuchFile) {
    // Runs before the lock is given back, so the entries are updated while the name is still held.
    FrontendServer::instance.load()->DeleteFile(name_, watch_);
    UnlockMds(Error());
    return;
  }
  KESTROVA_LOG(*this, kMajor, "unlink error: {%1%}.", error);
  UnlockMds(error);
}

}  // namespace Kestrova::FesRequests
