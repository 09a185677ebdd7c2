/*
 * Answers one query about where a file's data lies by chaining two asynchronous plug-in calls.
 * Start opens the file, FileOpened asks for the allocation record, and AllocationInfoReceived
 * checks and narrows the result before finishing the command. The steps pass data through members:
 * the plug-in writes into opened_, record_ and buffer_, and the next step reads them once its
 * completion arrives. Each failed step finishes the command with its error and starts nothing
 * further.
 */
#include "gateway/allocation_info.h"

#include <utility>

#include "common/utils.h"
#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

// Read, plus the flag every open carries.
constexpr uint32_t kOpenFlags = FESFS_OPEN_ALWAYS | FESFS_OPEN_READ;

}  // namespace

void GetAllocationInfo::SerializeRequestBody(RequestTaskBase& task) {
  // The argument order is the wire order, so swapping two of them changes the protocol.
  SerializeFields(task, path, sub, offset);
}

void GetAllocationInfo::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, first_value, second_value, entries);
}

GetAllocationInfoCommand::GetAllocationInfoCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ShortCommand(StatisticLib::FlowNames::kGetAllocationInfoCommand, std::move(user_data)) {}

// handle_ is 0 until the open succeeds.
GetAllocationInfoCommand::~GetAllocationInfoCommand() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
  CloseOwnHandle();
}

void GetAllocationInfoCommand::Start(const CommandCompletion& done,
                                     const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, path, sub)) {
    return;
  }
  AddContext(MakeCommandContext(KESTROVA_TEXT("Get file '%1%' allocation info#%x2%"), path,
                                NextCommandNumber()));
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Offset: %4%.",
               user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(),
               offset);
  // The completion holds a shared pointer to the command, which keeps path and opened_ alive while
  // the plug-in uses their addresses.
  CallFesfs([self = shared_from_this()](const Error& error) { self->FileOpened(error); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->open(fesfs_.fs, path.c_str(), kOpenFlags, &opened_, function, context);
            });
}

void GetAllocationInfoCommand::FileOpened(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Error while opening file: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  handle_ = opened_;
  KESTROVA_LOG(*this, kInfo, "File handle: 0x%x1%.", handle_);
  // Sized before its data pointer goes into record_; resizing it before the completion could leave
  // the plug-in writing to freed memory.
  buffer_.assign(FESFS_ALLOC_INFO_ENTRIES, 0);
  record_.offset = offset;
  record_.entries = buffer_.data();
  // Goes in as the room available and comes back as the number of entries reported, so the later
  // check compares it with buffer_.size().
  record_.count = buffer_.size();
  CallFesfs(
      [self = shared_from_this()](const Error& outcome) { self->AllocationInfoReceived(outcome); },
      [this](fesfs_done_t function, void* context) {
        fesfs_.ops->get_alloc_info(fesfs_.fs, handle_, &record_, function, context);
      });
}

void GetAllocationInfoCommand::AllocationInfoReceived(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "get_alloc_info error: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  // A count equal to the buffer's size passes, as a full buffer is still valid.
  if (record_.count > buffer_.size()) {
    // More entries than the buffer holds: whatever lies past it is not the plug-in's to hand
    // out, so nothing is read there and the call counts as failed.
    const Error overrun = KESTROVA_ERROR(
        0x980071, "Plug-in get_alloc_info reported %1% entries, %2% given.",
        static_cast<unsigned long>(record_.count), static_cast<unsigned long>(buffer_.size()));
    KESTROVA_LOG(*this, kMajor, "get_alloc_info error: {%1%}.", overrun);
    FinishCommand(done_, overrun);
    return;
  }
  try {
    FormResponse();
  } catch (const Error& narrowing) {
    // The response body is not sent with a failure code, so what was filled stays unseen.
    KESTROVA_LOG(*this, kMajor, "Can't form response data: {%1%}.", narrowing);
    FinishCommand(done_, narrowing);
    return;
  }
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishCommand(done_);
}

// Relies on the caller's count check, since the loop indexes buffer_ up to record_.count.
// 0xFFFFFFFF still fits, while 0x100000000 throws and leaves the later entries at zero. A count of
// 0 gives an empty vector and still succeeds.
void GetAllocationInfoCommand::FormResponse() {
  first_value = TryCast(record_.value1);
  second_value = TryCast(record_.value2);
  entries.resize(record_.count);
  for (uint64_t i = 0; i < record_.count; ++i) {
    entries[i] = TryCast(buffer_[i]);
  }
}

}  // namespace Kestrova::FesRequests
