#include "gateway/delete_file.h"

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

// The plug-in's code for a name that does not exist.
constexpr uint32_t kNoSuchFile = 0x980028;

}  // namespace

void DeleteFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub, lock);
}

DeleteFileCommand::DeleteFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : counter_(MakeCommandCounter(StatisticLib::FlowNames::kDeleteFileCommand)),
      fesfs_(CopyMountRecord()) {
  SetHandler(Handler([this, user_data = std::move(user_data)](const Completion& done) {
    Start(done, user_data);
  }));
}

void DeleteFileCommand::Start(const CommandCompletion& done,
                              const std::shared_ptr<FesUserDataManager>& user_data) {
  done_ = done;
  if (!EnterCommand(ticket_, done_)) {
    return;
  }
  std::optional<std::string> name = ResolveFesfsPath(done_, *user_data, path, sub);
  if (!name) {
    return;
  }
  path = std::move(*name);
  AddContext(
      MakeCommandContext(KESTROVA_TEXT("Delete file '%1%'#%x2%"), path, NextCommandNumber()));
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock: 0x%x4%.",
               user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(),
               lock);
  client_lock_ = lock != 0;
  std::shared_ptr<DeleteFileCommand> self = shared_from_this();
  if (client_lock_) {
    FrontendServer::Completion admitted = [self](const Error& error) {
      self->IOStarted(error);
    };
    FrontendServer::instance.load()->StartLockedIO(path, lock, LOCK_EXCLUSIVE, &handle_, &token_,
                                                   admitted);
    return;
  }
  // The answer runs before the completion, while the completion still holds the command.
  auto request = std::make_shared<MdsRequests::LockFile>(
      MakeMdsPath(path), 0, static_cast<unsigned char>(LOCK_EXCLUSIVE),
      [this](unsigned long granted) { lock = granted; });
  ExecuteMdsRequest(std::move(request), [self](const Error& error) { self->MdsLocked(error); });
}

void DeleteFileCommand::MdsLocked(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "MDS LockFile request error: {%1%}.", error);
    FinishCommand(done_, error, token_);
    return;
  }
  std::shared_ptr<DeleteFileCommand> self = shared_from_this();
  FrontendServer::instance.load()->StartIO(
      path, LOCK_EXCLUSIVE, &token_, [self](const Error& admitted) { self->IOStarted(admitted); });
}

void DeleteFileCommand::IOStarted(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Error while starting i/o: {%1%}.", error);
    UnlockMds(error);
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& unlinked) { self->Unlinked(unlinked); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->unlink(fesfs_.fs, path.c_str(), function, context);
            });
}

void DeleteFileCommand::Unlinked(const Error& error) {
  if (error.GetCode() == 0 || error.GetCode() == kNoSuchFile) {
    FrontendServer::instance.load()->DeleteFile(path);
    UnlockMds(Error());
    return;
  }
  KESTROVA_LOG(*this, kMajor, "unlink error: {%1%}.", error);
  UnlockMds(error);
}

void DeleteFileCommand::UnlockMds(const Error& error) {
  result_ = error;
  if (client_lock_) {
    MdsUnlocked(Error());
    return;
  }
  std::shared_ptr<DeleteFileCommand> self = shared_from_this();
  ExecuteMdsRequest(std::make_shared<MdsRequests::UnlockFile>(MakeMdsPath(path), lock, nullptr),
                    [self](const Error& unlocked) { self->MdsUnlocked(unlocked); });
}

void DeleteFileCommand::MdsUnlocked(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "MDS UnlockFile request error: {%1%}.", error);
  }
  if (result_.GetCode() != 0) {
    FinishCommand(done_, result_, token_);
    return;
  }
  Finish();
}

void DeleteFileCommand::Finish() {
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishCommand(done_, Error(), token_);
}

}  // namespace Kestrova::FesRequests
