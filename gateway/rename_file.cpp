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

using LoggingLib::kEvent;
using LoggingLib::kMajor;

}  // namespace

void RenameFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, source, destination, source_sub, destination_sub, lock);
}

RenameFileCommand::RenameFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : counter_(MakeCommandCounter(StatisticLib::FlowNames::kRenameFileCommand)),
      fesfs_(CopyMountRecord()) {
  SetHandler(Handler([this, user_data = std::move(user_data)](const Completion& done) {
    Start(done, user_data);
  }));
}

void RenameFileCommand::Start(const CommandCompletion& done,
                              const std::shared_ptr<FesUserDataManager>& user_data) {
  done_ = done;
  if (!EnterCommand(ticket_, done_)) {
    return;
  }
  std::optional<std::string> source_name = ResolveFesfsPath(done_, *user_data, source, source_sub);
  if (!source_name) {
    return;
  }
  source = std::move(*source_name);
  std::optional<std::string> destination_name =
      ResolveFesfsPath(done_, *user_data, destination, destination_sub);
  if (!destination_name) {
    return;
  }
  destination = std::move(*destination_name);
  AddContext(MakeCommandContext(KESTROVA_TEXT("Rename file '%1%' to '%2%'#%x3%"), source,
                                destination, NextCommandNumber()));
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock: 0x%x4%.",
               user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(),
               lock);
  client_lock_ = lock != 0;
  std::shared_ptr<RenameFileCommand> self = shared_from_this();
  if (client_lock_) {
    // Admitted while the metadata server still knows the lock under the source name: asked
    // after its rename, it would refuse the lock there, and the file would be renamed at the
    // metadata server only.
    FrontendServer::Completion admitted = [self](const Error& started) {
      self->SourceAdmitted(started);
    };
    FrontendServer::instance.load()->StartLockedIO(source, lock, LOCK_EXCLUSIVE, &handle_, &token_,
                                                   admitted);
    return;
  }
  // The answer runs before the completion, while the completion still holds the command.
  auto request = std::make_shared<MdsRequests::LockFile>(
      MakeMdsPath(source), 0, static_cast<unsigned char>(LOCK_EXCLUSIVE),
      [this](unsigned long granted) { lock = granted; });
  ExecuteMdsRequest(std::move(request), [self](const Error& error) { self->MdsLocked(error); });
}

void RenameFileCommand::SourceAdmitted(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Error while starting i/o: {%1%}.", error);
    // Nothing was renamed anywhere.
    UnlockMds(error, source);
    return;
  }
  MdsLocked(Error());
}

void RenameFileCommand::MdsLocked(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "MDS LockFile request error: {%1%}.", error);
    FinishCommand(done_, error, token_);
    return;
  }
  std::shared_ptr<RenameFileCommand> self = shared_from_this();
  ExecuteMdsRequest(std::make_shared<MdsRequests::RenameFileOverwrite>(
                        MakeMdsPath(source), MakeMdsPath(destination), lock, nullptr),
                    [self](const Error& renamed) { self->MdsRenameFinished(renamed); });
}

void RenameFileCommand::MdsRenameFinished(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "MDS RenameFile request error: {%1%}.", error);
    // The metadata server still knows the file by its old name.
    UnlockMds(error, source);
    return;
  }
  if (client_lock_) {
    // Admitted before the metadata server's rename.
    IOStarted(Error());
    return;
  }
  std::shared_ptr<RenameFileCommand> self = shared_from_this();
  FrontendServer::instance.load()->StartIO(
      source, LOCK_EXCLUSIVE, &token_, [self](const Error& started) { self->IOStarted(started); });
}

void RenameFileCommand::IOStarted(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Error while starting i/o: {%1%}.", error);
    UnlockMds(error, destination);
    return;
  }
  // Watched from before the rename: a delete of the destination that unlinks the renamed file
  // before RenameFile re-keys it is seen there.
  destination_watch_ = FrontendServer::instance.load()->WatchName(destination);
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
    UnlockMds(error, destination);
    return;
  }
  FrontendServer::instance.load()->RenameFile(source, destination, destination_watch_);
  UnlockMds(Error(), destination);
}

void RenameFileCommand::UnlockMds(const Error& error, const std::string& name) {
  result_ = error;
  if (client_lock_) {
    MdsUnlocked(Error());
    return;
  }
  std::shared_ptr<RenameFileCommand> self = shared_from_this();
  ExecuteMdsRequest(std::make_shared<MdsRequests::UnlockFile>(MakeMdsPath(name), lock, nullptr),
                    [self](const Error& unlocked) { self->MdsUnlocked(unlocked); });
}

void RenameFileCommand::MdsUnlocked(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "MDS UnlockFile request error: {%1%}.", error);
  }
  if (result_.GetCode() != 0) {
    FinishCommand(done_, result_, token_);
    return;
  }
  Finish();
}

void RenameFileCommand::Finish() {
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishCommand(done_, Error(), token_);
}

}  // namespace Kestrova::FesRequests
