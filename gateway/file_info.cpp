#include "gateway/file_info.h"

#include <utility>

#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kEvent;
using LoggingLib::kMajor;

}  // namespace

void GetFileSize::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub);
}

void GetFileSize::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, size);
}

void GetFileInfo::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub);
}

void GetFileInfo::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, info);
}

// ----- GetFileSizeCommand ---------------------------------------------------------------------

GetFileSizeCommand::GetFileSizeCommand(std::shared_ptr<FesUserDataManager> user_data)
    : counter_(MakeCommandCounter(StatisticLib::FlowNames::kGetFileSizeCommand)),
      fesfs_(CopyMountRecord()) {
  // The handler holds the user data, not the command: the RPC layer owns the command.
  SetHandler(Handler([this, user_data = std::move(user_data)](const Completion& done) {
    Start(done, user_data);
  }));
}

void GetFileSizeCommand::Start(const CommandCompletion& done,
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
      MakeCommandContext(KESTROVA_TEXT("Get file '%1%' size#%x2%"), path, NextCommandNumber()));
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'.", user_data->GetPeer(),
               user_data->GetCertificateSerial(), user_data->GetEmail());
  CallFesfs([self = shared_from_this()](const Error& error) { self->Statted(error); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->stat(fesfs_.fs, path.c_str(), &stat_, function, context);
            });
}

void GetFileSizeCommand::Statted(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "stat error: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  size = stat_.size;
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishCommand(done_);
}

// ----- GetFileInfoCommand ---------------------------------------------------------------------

GetFileInfoCommand::GetFileInfoCommand(std::shared_ptr<FesUserDataManager> user_data)
    : counter_(MakeCommandCounter(StatisticLib::FlowNames::kGetFileInfoCommand)),
      fesfs_(CopyMountRecord()) {
  SetHandler(Handler([this, user_data = std::move(user_data)](const Completion& done) {
    Start(done, user_data);
  }));
}

void GetFileInfoCommand::Start(const CommandCompletion& done,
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
      MakeCommandContext(KESTROVA_TEXT("Get file '%1%' info#%x2%"), path, NextCommandNumber()));
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'.", user_data->GetPeer(),
               user_data->GetCertificateSerial(), user_data->GetEmail());
  CallFesfs([self = shared_from_this()](const Error& error) { self->Statted(error); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->stat(fesfs_.fs, path.c_str(), &stat_, function, context);
            });
}

void GetFileInfoCommand::Statted(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "stat error: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  info = {stat_.GetTimeMs(), stat_.size, stat_.allocated};
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishCommand(done_);
}

}  // namespace Kestrova::FesRequests
