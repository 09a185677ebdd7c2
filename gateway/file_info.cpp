/*
 * Answers three queries about a single file by name: its size, its basic information and its
 * extended text. The first two share one template, whose Start issues a plug-in stat, whose
 * Statted takes the result and whose Answer copies the stat record into the response fields. The
 * extended text comes from the metadata server through MdsCatcher instead, and XInfoReceived
 * settles the outcome. In both paths BeginCommand must succeed first, and the completion's shared
 * pointer keeps the command alive until the asynchronous step ends.
 */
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

// The argument order is the wire order, so swapping path and sub would break the protocol.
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

// ----- GetFileSizeCommand, GetFileInfoCommand -------------------------------------------------

template <>
const char* GetFileSizeCommand::FlowName() {
  return StatisticLib::FlowNames::kGetFileSizeCommand;
}

template <>
Trace::Text GetFileSizeCommand::ContextFormat() {
  return KESTROVA_TEXT("Get file '%1%' size#%x2%");
}

template <>
void GetFileSizeCommand::Answer() {
  size = stat_.size;
}

template <>
const char* GetFileInfoCommand::FlowName() {
  return StatisticLib::FlowNames::kGetFileInfoCommand;
}

template <>
Trace::Text GetFileInfoCommand::ContextFormat() {
  return KESTROVA_TEXT("Get file '%1%' info#%x2%");
}

template <>
void GetFileInfoCommand::Answer() {
  // The order must match the tuple: a record of 1500 seconds, size 10 and allocated 4096 gives
  // {1500000, 10, 4096}.
  info = {stat_.GetTimeMs(), stat_.size, stat_.allocated};
}

// FlowName is static, so it can be called here before the base is constructed.
template <class Request>
FileStatCommand<Request>::FileStatCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ShortCommand<FileStatCommand<Request>, Request>(FlowName(), std::move(user_data)) {}

template <class Request>
void FileStatCommand<Request>::Start(const CommandCompletion& done,
                                     const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!this->BeginCommand(done, *user_data, this->path, this->sub)) {
    return;
  }
  // Follows BeginCommand, so the context shows the plug-in path rather than the client's.
  this->AddContext(MakeCommandContext(ContextFormat(), this->path, NextCommandNumber()));
  this->LogPeer(*user_data);
  // The second lambda's plain `this` relies on the `self` held by the first. The record is a
  // member because the stat may complete after Start has returned.
  CallFesfs([self = this->shared_from_this()](const Error& error) { self->Statted(error); },
            [this](fesfs_done_t function, void* context) {
              this->fesfs_.ops->stat(this->fesfs_.fs, this->path.c_str(), &stat_, function,
                                     context);
            });
}

template <class Request>
void FileStatCommand<Request>::Statted(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "stat error: {%1%}.", error);
  } else {
    // Reached on success only, so a failed stat never fills the response from the record.
    Answer();
  }
  this->FinishWith(error);
}

// The template bodies live in this source file, so another request type needs its own three
// specializations and an instantiation here.
template class FileStatCommand<GetFileSize>;
template class FileStatCommand<GetFileInfo>;

// ----- GetFileXInfoCommand --------------------------------------------------------------------

GetFileXInfoCommand::GetFileXInfoCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ShortCommand(StatisticLib::FlowNames::kGetFileXInfoCommand, std::move(user_data)) {}

void GetFileXInfoCommand::Start(const CommandCompletion& done,
                                const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, path, sub)) {
    return;
  }
  AddContext(
      MakeCommandContext(KESTROVA_TEXT("GetFileXInfo('%1%')#%x2%"), path, NextCommandNumber()));
  LogPeer(*user_data);
  // The answer function runs before the completion, which holds the command: the plain pointer
  // is alive whenever it is called.
  auto request = std::make_shared<MdsRequests::GetFileXInfo>(
      MakeMdsPath(name_.Path()),
      [this](const MdsRequests::XInfoTuple& /*info*/, const std::string& text) { xData = text; });
  auto completion = [self = shared_from_this()](const Error& error) {
    self->XInfoReceived(error);
  };
  // Loaded once, so the null check and the call use the same pointer.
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
  // Logged before the rewrite below, so a missing file shows as 0x980028 here although the client
  // gets success and the default text. Another code, such as 0x980034, reaches the client
  // unchanged.
  KESTROVA_LOG(*this, kEvent, "Done. result = {%1%}.", outcome);
  if (outcome.GetCode() == 0x980028) {
    outcome = Error();
    xData = kDefaultXInfoText;
  }
  FinishCommand(done_, outcome);
}

}  // namespace Kestrova::FesRequests
