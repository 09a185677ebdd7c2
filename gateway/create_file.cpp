#include "gateway/create_file.h"

#include <tuple>
#include <utility>

#include "common/allocator.h"
#include "common/buffer.h"
#include "connection_manager/ties.h"
#include "data_streaming/socket_filters.h"
#include "gateway/command_steps.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {

void StartCreateFile(std::shared_ptr<LongRequestHandler> handler,
                     std::shared_ptr<FileLockParams> params,
                     std::shared_ptr<FesUserDataManager> user_data) {
  StartLongCommand<CreateFileCommand>(std::move(handler), *params, *user_data, false);
}

void StartReplaceFile(std::shared_ptr<LongRequestHandler> handler,
                      std::shared_ptr<FileLockParams> params,
                      std::shared_ptr<FesUserDataManager> user_data) {
  StartLongCommand<CreateFileCommand>(std::move(handler), *params, *user_data, true);
}

CreateFileCommand::CreateFileCommand(std::shared_ptr<LongRequestHandler> handler,
                                     const FileLockParams& params, bool replace)
    : settings_(CopySettings()),
      handler_(std::move(handler)),
      file_(std::make_shared<FileInfo>()),
      sub_(std::get<1>(params)),
      replace_(replace),
      counter_(MakeCommandCounter(StatisticLib::FlowNames::kCreateFileCommand)),
      fesfs_(CopyMountRecord()) {
  file_->name = std::get<0>(params);
  file_->lock = std::get<2>(params);
}

CreateFileCommand::~CreateFileCommand() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
}

void CreateFileCommand::Start(const FesUserDataManager& user_data) {
  if (!BeginLongCommand(ticket_, handler_, user_data, file_->name, sub_, file_->file_name,
                        [this] { WatchForStop(std::weak_ptr<StopTarget>(shared_from_this())); })) {
    return;
  }
  AddContext(MakeCommandContext(KESTROVA_TEXT("%1% file '%2%'#%x3%"),
                                replace_ ? "Replace" : "Create", file_->name, NextCommandNumber()));
  file_->size_quota = user_data.GetQuota();
  if (file_->size_quota == 0) {
    KESTROVA_LOG(*this, kWarning, "Certificate for read only.");
    LongRequestHandler::RespondFinally(handler_, 0x98006A, true);
    return;
  }
  KESTROVA_LOG(*this, kEvent,
               "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Size quota: %4%. Lock: 0x%x5%.",
               user_data.GetPeer(), user_data.GetCertificateSerial(), user_data.GetEmail(),
               static_cast<long>(file_->size_quota), static_cast<unsigned long>(file_->lock));
  if (file_->lock == 0) {
    KESTROVA_LOG(*this, kMinor, "Appending without lock is not supported.");
    LongRequestHandler::RespondFinally(handler_, 0x988072, true);
    return;
  }
  FrontendServer* server = FrontendServer::instance.load();
  if (server == nullptr) {
    FileOpened(KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  FrontendServer::Completion opened = [self = shared_from_this()](const Error& error) {
    self->FileOpened(error);
  };
  if (replace_) {
    server->StartTruncatingIO(file_->file_name, file_->lock, &handle_, &token_, opened);
  } else {
    server->StartLockedIO(file_->file_name, file_->lock, {.level = LOCK_NORMAL, .create = true},
                          &handle_, &token_, opened);
  }
}

void CreateFileCommand::FileOpened(const Error& error) {
  if (LongOpenFailed(*this, error, handle_, handler_, token_)) {
    return;
  }
  if (replace_) {
    // Just truncated: the data starts at 0, and the stat record stays zero.
    HaveStartOffset(Error());
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& statted) { self->HaveStartOffset(statted); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->fstat(fesfs_.fs, handle_, &stat_, function, context);
            });
}

void CreateFileCommand::HaveStartOffset(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "fstat error: {%1%}.", error);
    FinishLongCommand(handler_, token_, error.GetCode());
    return;
  }
  start_offset_ = stat_.size;
  KESTROVA_LOG(*this, kInfo, "Start offset: %1%.", static_cast<unsigned long>(start_offset_));
  // One buffer for the whole request, made before the client is told to send: every sample is
  // received into it and appended from it.
  std::shared_ptr<MemoryBufferHolder> holder;
  const Error refused = InvokeCatchingError([&] {
    std::shared_ptr<MemoryBuffer> buffer = std::make_shared<AllocatedBuffer>(settings_.SampleSize);
    holder = std::make_shared<MemoryBufferHolder>(std::move(buffer));
  });
  if (refused.GetCode() != 0) {
    // Nothing was said to the client yet: the refusal takes the initial answer's place.
    KESTROVA_LOG(*this, kMajor, "Error while allocating sample buffer: {%1%}.", refused);
    FinishLongCommand(handler_, token_, refused.GetCode());
    return;
  }
  sample_ = std::make_shared<DataSample>(std::move(holder), 0, settings_.SampleSize, false, false);
  // The quota as the client reads it: -1 (unlimited) is all ones.
  quota_left_ = static_cast<uint64_t>(file_->size_quota);
  static constexpr SendTieTask::Temporary<unsigned int> kAccepted{0};
  auto sent = [self = shared_from_this()](const Error& result) {
    self->ResponseSent(result);
  };
  if (replace_) {
    InteractWithClient(handler_, std::tie(kAccepted, settings_.SampleSize, quota_left_),
                       std::tuple<>(), std::move(sent));
  } else {
    InteractWithClient(
        handler_,
        std::tie(kAccepted, settings_.SampleSize, settings_.SampleSize, start_offset_, quota_left_),
        std::tuple<>(), std::move(sent));
  }
}

void CreateFileCommand::ResponseSent(const Error& error) {
  if (error.GetCode() != 0) {
    // No final code: the released handler shuts the connection down.
    KESTROVA_LOG(*this, kMajor, "Error while responding to client: {%1%}.", error);
    return;
  }
  ReceiveSample();
}

void CreateFileCommand::ReceiveSample() {
  bool go_on = false;
  bool ended = false;
  {
    const std::lock_guard<std::mutex> lock(stop_mutex_);
    ended = handler_->IsConnectionClosed();
    go_on = !ended && !stop_requested_ && GetCommandGate().IsOpen();
    receiving_ = go_on;
  }
  if (ended) {
    // The client has ended the connection (a half-close too): what is still unread on it was
    // sent before its end, and nobody reads the code. Nothing more is appended.
    KESTROVA_LOG(*this, kInfo, "Ended by the client's end after %1% bytes.",
                 static_cast<unsigned long>(written_));
    FinishLongCommand(handler_, token_, detail::MakeCanceledError().GetCode(), false);
    return;
  }
  if (!go_on) {
    // The stop has begun: what was appended is synced, then 0x980009 ends the request.
    ended_by_stop_ = true;
    CallFesfs([self = shared_from_this()](const Error& synced) { self->Synced(synced); },
              [this](fesfs_done_t function, void* context) {
                fesfs_.ops->fsync(fesfs_.fs, handle_, function, context);
              });
    return;
  }
  sample_->SetSize(settings_.SampleSize);
  sample_->SetFlag(false);
  SampleReceiver receive(handler_->GetStream());
  receive(sample_,
          [self = shared_from_this()](const Error& error) { self->SampleReceived(error); });
}

void CreateFileCommand::SampleReceived(const Error& error) {
  {
    const std::lock_guard<std::mutex> lock(stop_mutex_);
    receiving_ = false;
    if (answered_by_stop_) {
      // EndForStop has answered and closed the connection.
      return;
    }
  }
  if (error.GetCode() != 0) {
    // The stream is out of step with the frames: the code goes out, the connection does not
    // serve another request.
    KESTROVA_LOG(*this, kMajor, "Error while reading sample: {%1%}.", error);
    FinishLongCommand(handler_, token_, error.GetCode(), false);
    return;
  }
  append_output_ = {};
  // An empty sample is appended too, as 0 bytes.
  CallFesfs([self = shared_from_this()](const Error& appended) { self->Appended(appended); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->append(fesfs_.fs, handle_, sample_->GetData().Data(), sample_->GetSize(),
                                 0, &append_output_, function, context);
            });
}

void CreateFileCommand::Appended(const Error& error) {
  Error failure = error;
  const uint64_t given = sample_->GetSize();
  if (failure.GetCode() == 0 && append_output_.appended != given) {
    // Success over bytes that are not in the file would be answered 0.
    failure = KESTROVA_ERROR(0x980071, "Plug-in append reported %1% bytes, %2% given.",
                             static_cast<unsigned long>(append_output_.appended),
                             static_cast<unsigned long>(given));
  }
  const bool last = sample_->GetFlag();
  written_ += given;
  if (failure.GetCode() != 0) {
    // Samples after a middle one are still on their way: the connection cannot be reused.
    KESTROVA_LOG(*this, kMajor, "append error: {%1%}.", failure);
    FinishLongCommand(handler_, token_, failure.GetCode(), last);
    return;
  }
  if (!last) {
    ReceiveSample();
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& synced) { self->Synced(synced); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->fsync(fesfs_.fs, handle_, function, context);
            });
}

void CreateFileCommand::Synced(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "fsync error: {%1%}.", error);
    FinishLongCommand(handler_, token_, error.GetCode());
    return;
  }
  if (ended_by_stop_) {
    // The client's further samples are still on their way: the connection cannot be reused.
    KESTROVA_LOG(*this, kInfo, "Ended by the stop after %1% bytes.",
                 static_cast<unsigned long>(written_));
    FinishLongCommand(handler_, token_, detail::MakeCanceledError().GetCode(), false);
    return;
  }
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishLongCommand(handler_, token_, 0);
}

void CreateFileCommand::EndForStop() {
  {
    const std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_requested_ = true;
    if (!receiving_) {
      // A step is running: the next receive sees the word and ends the request.
      return;
    }
    receiving_ = false;
    answered_by_stop_ = true;
  }
  // The client sends nothing: the receive stays pending (no step runs meanwhile), the code goes
  // out beside it, and then the connection is closed, which ends the receive. Every sample
  // appended before is in the file.
  KESTROVA_LOG(*this, kInfo, "Ended by the stop after %1% bytes.",
               static_cast<unsigned long>(written_));
  token_.reset();
  static constexpr SendTieTask::Temporary<unsigned int> kCanceled{0x980009};
  InteractWithClient(handler_, std::tie(kCanceled), std::tuple<>(),
                     [handler = handler_](const Error& /*sent*/) {
                       handler->GetStream()->Shutdown(detail::MakeCanceledError());
                     });
}

}  // namespace Kestrova::FesRequests
