#include "gateway/clone_file.h"

#include <utility>

#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kDebug;
using LoggingLib::kMajor;

}  // namespace

void CloneFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, source_path, source_sub, destination_path, destination_sub, lock);
}

void CloneFile::SerializeResponseBody(RequestTaskBase& /*task*/) {}

CloneFileCommand::CloneFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ShortCommand(StatisticLib::FlowNames::kCloneFileCommand, std::move(user_data)) {}

CloneFileCommand::~CloneFileCommand() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
}

void CloneFileCommand::Start(const CommandCompletion& done,
                             const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, source_path, source_sub) ||
      !ResolveName(*user_data, destination_path, destination_sub, destination_name_)) {
    return;
  }
  AddContext(MakeCommandContext(KESTROVA_TEXT("Clone file '%1%' to '%2%'#%x3%"), source_path,
                                destination_path, NextCommandNumber()));
  LogPeer(*user_data, lock);
  if (lock == 0) {
    IOStarted(Error());
    return;
  }
  // The source must not change under the clone: a shared admission under the client's lock,
  // held until the command is freed.
  Completion started = [self = shared_from_this()](const Error& error) {
    self->IOStarted(error);
  };
  FrontendServer::instance.load()->StartLockedIO(name_, lock, {.level = LOCK_SHARED}, &handle_,
                                                 &token_, started);
}

void CloneFileCommand::IOStarted(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Error while starting i/o: {%1%}.", error);
    FinishCommand(done_, error, token_);
    return;
  }
  // The operation may run twice (after the directories are made); it refers to the command
  // without holding it, the completion below holds it until the last run has ended.
  const FesfsOperation clone = [this](std::function<void(const Error&)>&& completion) {
    CallFesfs(std::move(completion), [this](fesfs_done_t function, void* context) {
      fesfs_.ops->clone(fesfs_.fs, source_path.c_str(), destination_path.c_str(), function,
                        context);
    });
  };
  CreateWithParentDirRetry(
      clone, destination_path,
      [self = shared_from_this()](const Error& outcome) { self->Cloned(outcome); });
}

void CloneFileCommand::Cloned(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "clone error: {%1%}.", error);
  }
  FinishWith(error);
}

}  // namespace Kestrova::FesRequests
