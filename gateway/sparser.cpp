#include "gateway/sparser.h"

#include <utility>

#include "connection_manager/ties.h"
#include "gateway/front_end_server.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kDebug;
using LoggingLib::kEvent;
using LoggingLib::kInfo;
using LoggingLib::kMajor;
using LoggingLib::kMinor;

}  // namespace

void SparseFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub, lock, offsets);
}

void SparseFile::SerializeResponseBody(RequestTaskBase& /*task*/) {}

SparseFileCommand::SparseFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : counter_(MakeCommandCounter(StatisticLib::FlowNames::kSparseFileCommand)),
      fesfs_(CopyMountRecord()) {
  // The handler holds the user data, not the command: the RPC layer owns the command.
  SetHandler(Handler([this, user_data = std::move(user_data)](const Completion& done) {
    Start(done, user_data);
  }));
}

SparseFileCommand::~SparseFileCommand() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
  if (handle_ == 0 || lock != 0) {
    // A lock's handle belongs to the lock table.
    return;
  }
  const uint64_t handle = handle_;
  const fesfs_mount_t fesfs = fesfs_;
  const Error failed = InvokeCatchingError([&] {
    CallFesfs([](const Error& /*closed*/) {},
              [&](fesfs_done_t function, void* context) {
                fesfs.ops->close(fesfs.fs, handle, function, context);
              });
  });
  if (failed.GetCode() != 0) {
    failed.ReportUnhandled();
  }
}

void SparseFileCommand::Start(const CommandCompletion& done,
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
  sequence_ = NextCommandNumber();
  AddContext(MakeCommandContext(KESTROVA_TEXT("Sparse file '%1%'#%x2%"), path, sequence_));
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock: 0x%x4%.",
               user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(),
               lock);
  FrontendServer::Completion opened = [self = shared_from_this()](const Error& error) {
    self->FileOpened(error);
  };
  if (lock != 0) {
    FrontendServer* server = FrontendServer::instance.load();
    if (server == nullptr) {
      FileOpened(KESTROVA_ERROR(0x980009, "Canceled."));
      return;
    }
    server->StartLockedIO(path, lock, LOCK_EXCLUSIVE, &handle_, &token_, opened);
    return;
  }
  // No lock: the command's own handle, and no admission.
  CallFesfs(std::move(opened), [this](fesfs_done_t function, void* context) {
    fesfs_.ops->open(fesfs_.fs, path.c_str(),
                     FESFS_OPEN_READ | FESFS_OPEN_WRITE | FESFS_OPEN_ALWAYS, &handle_, function,
                     context);
  });
}

void SparseFileCommand::FileOpened(const Error& error) {
  if (error.GetCode() != 0) {
    if (lock == 0) {
      // Whatever a failed open left in the handle is not ours to close.
      handle_ = 0;
    }
    KESTROVA_LOG(*this, kMajor, "Error while opening file: {%1%}.", error);
    FinishCommand(done_, error, token_);
    return;
  }
  KESTROVA_LOG(*this, kInfo, "File handle: 0x%x1%.", static_cast<unsigned long>(handle_));
  // The region lines name the command by its number only.
  LoggingLib::LoggingClass regions;
  regions.AddContext(MakeCommandContext(KESTROVA_TEXT("Sparse file#%x1%"), sequence_));
  std::size_t next = 0;
  for (; next + 1 < offsets.size(); next += 2) {
    KESTROVA_LOG(regions, kInfo, "Sparse region: %1%, %2%.", offsets[next], offsets[next + 1]);
  }
  if (next < offsets.size()) {
    KESTROVA_LOG(*this, kMinor, "Odd number of offsets is unsupported.");
    FinishCommand(done_, KESTROVA_ERROR(0x988072, "Odd number of offsets is unsupported"), token_);
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& sparsed) { self->Sparsed(sparsed); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->sparse(fesfs_.fs, handle_, offsets.data(), offsets.size(), function,
                                 context);
            });
}

void SparseFileCommand::Sparsed(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "sparse error: {%1%}.", error);
    FinishCommand(done_, error, token_);
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& synced) { self->Synced(synced); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->fsync(fesfs_.fs, handle_, function, context);
            });
}

void SparseFileCommand::Synced(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "fsync error: {%1%}.", error);
  } else {
    KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  }
  FinishCommand(done_, error, token_);
}

}  // namespace Kestrova::FesRequests
