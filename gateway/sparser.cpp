/*
 * Turns a list of offsets into sparse regions of one file, as a chain in which each step is the
 * completion of the one before. Start resolves the name and opens the file, FileOpened checks the
 * list and hands it to the plug-in, and Sparsed passes the outcome to the sync. A refused name, a
 * failed open or an odd list ends the chain early.
 */
#include "gateway/sparser.h"

#include <utility>

#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kInfo;
using LoggingLib::kMajor;
using LoggingLib::kMinor;

}  // namespace

void SparseFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub, lock, offsets);
}

void SparseFile::SerializeResponseBody(RequestTaskBase& /*task*/) {}

SparseFileCommand::SparseFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : OpenFileCommand(StatisticLib::FlowNames::kSparseFileCommand, std::move(user_data)) {}

void SparseFileCommand::Start(const CommandCompletion& done,
                              const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, path, sub)) {
    return;
  }
  sequence_ = NextCommandNumber();
  AddContext(MakeCommandContext(KESTROVA_TEXT("Sparse file '%1%'#%x2%"), path, sequence_));
  LogPeer(*user_data, lock);
  OpenFile(FESFS_OPEN_READ | FESFS_OPEN_WRITE | FESFS_OPEN_ALWAYS);
}

void SparseFileCommand::FileOpened(const Error& error) {
  if (OpenFailed(error)) {
    return;
  }
  // The region lines name the command by its number only.
  LoggingLib::LoggingClass regions;
  regions.AddContext(MakeCommandContext(KESTROVA_TEXT("Sparse file#%x1%"), sequence_));
  std::size_t next = 0;
  // With three offsets one pair is logged and next stops at 2, still below the size, so the list
  // is refused below. An empty list passes and reaches the plug-in with a count of 0.
  for (; next + 1 < offsets.size(); next += 2) {
    KESTROVA_LOG(regions, kInfo, "Sparse region: %1%, %2%.", offsets[next], offsets[next + 1]);
  }
  if (next < offsets.size()) {
    KESTROVA_LOG(*this, kMinor, "Odd number of offsets is unsupported.");
    FinishCommand(done_, KESTROVA_ERROR(0x988072, "Odd number of offsets is unsupported"), token_);
    return;
  }
  // The completion holds the command, which keeps the offsets buffer alive while the plug-in uses
  // it. The count is in values, not pairs: two regions pass 4.
  CallFesfs([self = shared_from_this()](const Error& sparsed) { self->Sparsed(sparsed); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->sparse(fesfs_.fs, handle_, offsets.data(), offsets.size(), function,
                                 context);
            });
}

void SparseFileCommand::Sparsed(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "sparse error: {%1%}.", error);
  }
  SyncUnlessFailed(error);
}

}  // namespace Kestrova::FesRequests
