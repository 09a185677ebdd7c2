/*
 * Resizes one file in a chain of completions: Start resolves the name and opens the file,
 * FileOpened hands the requested size to the plug-in, and Truncated passes the outcome to the
 * sync. The chain stops early when the name is refused or the open fails.
 */
#include "gateway/truncate_file.h"

#include <utility>

#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kEvent;
using LoggingLib::kMajor;

constexpr uint32_t kOpenFlags = FESFS_OPEN_ALWAYS | FESFS_OPEN_WRITE | FESFS_OPEN_READ;

}  // namespace

void TruncateFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub, lock, offset);
}

TruncateFileCommand::TruncateFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : OpenFileCommand(StatisticLib::FlowNames::kTruncateFileCommand, std::move(user_data)) {}

void TruncateFileCommand::Start(const CommandCompletion& done,
                                const std::shared_ptr<FesUserDataManager>& user_data) {
  // On false the answer has already gone out, so nothing may follow. On true, path holds the
  // plug-in path, which the context below then shows.
  if (!BeginCommand(done, *user_data, path, sub)) {
    return;
  }
  AddContext(
      MakeCommandContext(KESTROVA_TEXT("Truncate file '%1%'#%x2%"), path, NextCommandNumber()));
  // Written out here because LogPeer has no place for the offset.
  KESTROVA_LOG(
      *this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock: 0x%x4%. Offset: %5%.",
      user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(), lock, offset);
  OpenFile(kOpenFlags);
}

void TruncateFileCommand::FileOpened(const Error& error) {
  if (OpenFailed(error)) {
    return;
  }
  // The lambda that makes the call captures a bare this; the completion's shared pointer is what
  // keeps the command alive until the plug-in answers.
  CallFesfs([self = shared_from_this()](const Error& truncated) { self->Truncated(truncated); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->ftruncate(fesfs_.fs, handle_, offset, function, context);
            });
}

void TruncateFileCommand::Truncated(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "ftruncate error: {%1%}.", error);
  }
  SyncUnlessFailed(error);
}

}  // namespace Kestrova::FesRequests
