#include "gateway/truncate_file.h"

#include <utility>

#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kDebug;
using LoggingLib::kEvent;
using LoggingLib::kInfo;
using LoggingLib::kMajor;

constexpr uint32_t kOpenFlags = FESFS_OPEN_ALWAYS | FESFS_OPEN_WRITE | FESFS_OPEN_READ;

}  // namespace

void TruncateFile::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path, sub, lock, offset);
}

TruncateFileCommand::TruncateFileCommand(std::shared_ptr<FesUserDataManager> user_data)
    : counter_(MakeCommandCounter(StatisticLib::FlowNames::kTruncateFileCommand)),
      fesfs_(CopyMountRecord()) {
  SetHandler(Handler([this, user_data = std::move(user_data)](const Completion& done) {
    Start(done, user_data);
  }));
}

TruncateFileCommand::~TruncateFileCommand() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
  // A lock's handle belongs to the lock table; only the command's own is closed here.
  if (handle_ != 0 && lock == 0) {
    CallFesfs([](const Error&) {},
              [this](fesfs_done_t function, void* context) {
                fesfs_.ops->close(fesfs_.fs, handle_, function, context);
              });
  }
}

void TruncateFileCommand::Start(const CommandCompletion& done,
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
      MakeCommandContext(KESTROVA_TEXT("Truncate file '%1%'#%x2%"), path, NextCommandNumber()));
  KESTROVA_LOG(
      *this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock: 0x%x4%. Offset: %5%.",
      user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(), lock, offset);
  auto self = shared_from_this();
  if (lock != 0) {
    FrontendServer* const server = FrontendServer::instance.load();
    FrontendServer::Completion opened = [self](const Error& error) {
      self->FileOpened(error);
    };
    if (server == nullptr) {
      PostCompletion(std::move(opened), detail::MakeCanceledError());
      return;
    }
    server->StartLockedIO(path, lock, LOCK_EXCLUSIVE, &handle_, &token_, opened);
    return;
  }
  CallFesfs([self](const Error& error) { self->FileOpened(error); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->open(fesfs_.fs, path.c_str(), kOpenFlags, &handle_, function, context);
            });
}

void TruncateFileCommand::FileOpened(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Error while opening file: {%1%}.", error);
    if (lock == 0) {
      // A failed open hands out no handle, whatever the plug-in left in the field: the
      // destructor must not close a number that is not ours.
      handle_ = 0;
    }
    FinishCommand(done_, error, token_);
    return;
  }
  KESTROVA_LOG(*this, kInfo, "File handle: 0x%x1%.", handle_);
  CallFesfs([self = shared_from_this()](const Error& truncated) { self->Truncated(truncated); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->ftruncate(fesfs_.fs, handle_, offset, function, context);
            });
}

void TruncateFileCommand::Truncated(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "ftruncate error: {%1%}.", error);
    FinishCommand(done_, error, token_);
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& synced) { self->Synced(synced); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->fsync(fesfs_.fs, handle_, function, context);
            });
}

void TruncateFileCommand::Synced(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "fsync error: {%1%}.", error);
  } else {
    KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  }
  FinishCommand(done_, error, token_);
}

}  // namespace Kestrova::FesRequests
