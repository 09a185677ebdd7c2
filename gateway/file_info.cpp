#include "gateway/file_info.h"

#include <utility>

#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "mds_catcher/mds_catcher.h"
#include "mds_catcher/mds_requests.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kDebug;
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

void GetFileXInfo::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub);
}

void GetFileXInfo::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, xData);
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

// ----- GetFileXInfoCommand --------------------------------------------------------------------

GetFileXInfoCommand::GetFileXInfoCommand(std::shared_ptr<FesUserDataManager> user_data)
    : counter_(MakeCommandCounter(StatisticLib::FlowNames::kGetFileXInfoCommand)) {
  SetHandler(Handler([this, user_data = std::move(user_data)](const Completion& done) {
    Start(done, user_data);
  }));
}

void GetFileXInfoCommand::Start(const CommandCompletion& done,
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
      MakeCommandContext(KESTROVA_TEXT("GetFileXInfo('%1%')#%x2%"), path, NextCommandNumber()));
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'.", user_data->GetPeer(),
               user_data->GetCertificateSerial(), user_data->GetEmail());
  // The answer function runs before the completion, which holds the command: the plain pointer
  // is alive whenever it is called.
  auto request = std::make_shared<MdsRequests::GetFileXInfo>(
      MakeMdsPath(path),
      [this](const MdsRequests::XInfoTuple& /*info*/, const std::string& text) { xData = text; });
  auto completion = [self = shared_from_this()](const Error& error) {
    self->XInfoReceived(error);
  };
  MdsCatcher* catcher = MdsCatcher::instance.load();
  if (catcher == nullptr) {
    // A server built without the catcher knows no metadata server at all.
    PostCompletion(std::move(completion),
                   KESTROVA_ERROR(0x980034, "Metadata target server unknown."));
    return;
  }
  catcher->ExecuteRequest(std::move(request), std::move(completion));
}

void GetFileXInfoCommand::XInfoReceived(Error outcome) {
  KESTROVA_LOG(*this, kDebug, "xData:\n%1%", xData);
  KESTROVA_LOG(*this, kEvent, "Done. result = {%1%}.", outcome);
  if (outcome.GetCode() == 0x980028) {
    outcome = Error();
    xData = kDefaultXInfoText;
  }
  FinishCommand(done_, outcome);
}

}  // namespace Kestrova::FesRequests
