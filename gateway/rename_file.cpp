#include "gateway/rename_file.h"

#include <utility>

#include "connection_manager/ties.h"
#include "gateway/front_end_server.h"
#include "gateway/mds_call.h"
#include "logging_lib/severity.h"
#include "mds_catcher/mds_requests.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kMajor;

// The plug-in's code for a name that does not exist.
constexpr uint32_t kNoSuchFile = 0x980028;

}  // namespace

void RenameFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, source, destination, source_sub, destination_sub, lock);
}

RenameFileCommand::RenameFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : MdsLockedCommand(StatisticLib::FlowNames::kRenameFileCommand, std::move(user_data)) {}

void RenameFileCommand::Start(const CommandCompletion& done,
                              const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, source, source_sub) ||
      !ResolveName(*user_data, destination, destination_sub, destination_name_)) {
    return;
  }
  AddContext(MakeCommandContext(KESTROVA_TEXT("Rename file '%1%' to '%2%'#%x3%"), source,
                                destination, NextCommandNumber()));
  LogPeer(*user_data, lock);
  client_lock_ = lock != 0;
  if (client_lock_) {
    // Watched before anything is asked: a delete (or a rename away) of the source that slips in
    // between the locked open and the admission is seen before the metadata server moves the
    // lock, which a rename that then fails in the plug-in would leave at the destination.
    source_watch_ = FrontendServer::instance.load()->WatchName(name_);
    // Admitted while the metadata server still knows the lock under the source name: asked
    // after its rename, it would refuse the lock there, and the file would be renamed at the
    // metadata server only.
    StartExclusiveIO(name_, &RenameFileCommand::SourceAdmitted);
    return;
  }
  LockMds(name_);
}

void RenameFileCommand::SourceAdmitted(const Error& error) {
  // Refused, nothing was renamed anywhere.
  if (AdmissionRefused(error, name_)) {
    return;
  }
  // Once admitted, no request of this server changes the source until the rename ends. A name
  // change before that (a delete, a rename away or over, a swap) may have left another file at
  // the source, or none: it is opened anew, and a source gone is answered before the metadata
  // server moves the lock.
  FrontendServer* const server = FrontendServer::instance.load();
  if (server->IsNameChanged(*source_watch_) && source_reopens_ > 0) {
    --source_reopens_;
    token_.reset();
    source_watch_ = server->WatchName(name_);
    StartExclusiveIO(name_, &RenameFileCommand::SourceAdmitted);
    return;
  }
  if (server->IsNameChanged(*source_watch_)) {
    AdmissionRefused(
        Error(kNoSuchFile, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("SourceAdmitted"),
              KESTROVA_TEXT("File '%1%' was deleted, renamed or swapped while it "
                            "was opened"),
              name_.Path()),
        name_);
    return;
  }
  MdsLocked(Error());
}

void RenameFileCommand::MdsLocked(const Error& error) {
  if (LockRefused(error)) {
    return;
  }
  std::shared_ptr<RenameFileCommand> self = shared_from_this();
  ExecuteMdsRequest(
      std::make_shared<MdsRequests::RenameFileOverwrite>(
          MakeMdsPath(name_.Path()), MakeMdsPath(destination_name_.Path()), lock, nullptr),
      [self](const Error& renamed) { self->MdsRenameFinished(renamed); });
}

void RenameFileCommand::MdsRenameFinished(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "MDS RenameFile request error: {%1%}.", error);
    // The metadata server still knows the file by its old name.
    UnlockMds(error, name_);
    return;
  }
  if (client_lock_) {
    // Admitted before the metadata server's rename.
    IOStarted(Error());
    return;
  }
  StartExclusiveIO(name_, &RenameFileCommand::IOStarted);
}

void RenameFileCommand::IOStarted(const Error& error) {
  if (AdmissionRefused(error, destination_name_)) {
    return;
  }
  // Watched from before the rename: a delete of the destination that unlinks the renamed file
  // before RenameFile re-keys it is seen there.
  if (!source_watch_) {
    source_watch_ = FrontendServer::instance.load()->WatchName(name_);
  }
  destination_watch_ = FrontendServer::instance.load()->WatchName(destination_name_);
  // The operation may run twice (after the destination's folders were made); the completion,
  // not the operation, holds the command until the last run has ended.
  CreateWithParentDirRetry(
      [this](FrontendServer::Completion&& renamed) {
        CallFesfs(std::move(renamed), [this](fesfs_done_t function, void* context) {
          fesfs_.ops->rename_safe(fesfs_.fs, source.c_str(), destination.c_str(), function,
                                  context);
        });
      },
      destination,
      [self = shared_from_this()](const Error& renamed) { self->RenameFinished(renamed); });
}

void RenameFileCommand::RenameFinished(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "rename_safe error: {%1%}.", error);
    if (client_lock_ && error.GetCode() == kNoSuchFile) {
      GiveLockBack(error);
      return;
    }
    UnlockMds(error, destination_name_);
    return;
  }
  FrontendServer::instance.load()->RenameFile(name_, destination_name_, source_watch_,
                                              destination_watch_);
  UnlockMds(Error(), destination_name_);
}

void RenameFileCommand::GiveLockBack(const Error& error) {
  // Admitted, the source was there; the file system found none, so it went away since without
  // passing this server's admission (a delete through another front end or behind the server's
  // back, a rename of a folder above it), or the destination's folder made for the retry did.
  // Nothing was renamed, yet the metadata server already holds the lock under the destination:
  // requests under it naming the destination would be granted, naming the source refused. The
  // handles cached for the source reach no file there, as after a delete.
  FrontendServer::instance.load()->DeleteFile(name_, source_watch_);
  if (destination_name_ == name_) {
    // Onto itself, the metadata server's rename moved nothing.
    UnlockMds(error, name_);
    return;
  }
  // The metadata server renames by its own rule: not over a name another client holds, where
  // the lock then stays on the destination. A refusal is left as it is: another try would meet
  // the same holder.
  std::shared_ptr<RenameFileCommand> self = shared_from_this();
  ExecuteMdsRequest(
      std::make_shared<MdsRequests::RenameFileOverwrite>(MakeMdsPath(destination_name_.Path()),
                                                         MakeMdsPath(name_.Path()), lock, nullptr),
      [self, error](const Error& given_back) {
        if (given_back.GetCode() != 0) {
          KESTROVA_LOG(*self, kMajor,
                       "Lock 0x%x1% stays on '%2%' at the metadata server, not given back to "
                       "'%3%': {%4%}.",
                       self->lock, self->destination_name_.Path(), self->name_.Path(), given_back);
        }
        self->UnlockMds(error, self->name_);
      });
}

}  // namespace Kestrova::FesRequests
