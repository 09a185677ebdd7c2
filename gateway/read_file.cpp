#include "gateway/read_file.h"

#include <algorithm>
#include <atomic>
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
namespace {

std::atomic<ReadBufferAllocator> read_buffer_allocator{nullptr};

std::shared_ptr<MemoryBuffer> AllocateReadBuffer(uint64_t size) {
  if (const ReadBufferAllocator allocate = read_buffer_allocator.load()) {
    return allocate(size);
  }
  return std::make_shared<AllocatedBuffer>(size);
}

}  // namespace

void SetReadBufferAllocatorForTest(ReadBufferAllocator allocator) {
  read_buffer_allocator.store(allocator);
}

void StartReadFile(std::shared_ptr<LongRequestHandler> handler,
                   std::shared_ptr<ReadFileParams> params,
                   std::shared_ptr<FesUserDataManager> user_data) {
  StartLongCommand<ReadFileCommand>(std::move(handler), *params, *user_data);
}

ReadFileCommand::ReadFileCommand(std::shared_ptr<LongRequestHandler> handler,
                                 const ReadFileParams& params)
    : settings_(CopySettings()),
      handler_(std::move(handler)),
      file_(std::make_shared<FileInfo>()),
      sub_(std::get<1>(params)),
      counter_(MakeCommandCounter(StatisticLib::FlowNames::kReadFileCommand)),
      fesfs_(CopyMountRecord()) {
  file_->name = std::get<0>(params);
  file_->offset = std::get<2>(params);
  file_->size = std::get<3>(params);
}

ReadFileCommand::~ReadFileCommand() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
  if (handle_ == 0) {
    return;
  }
  CloseHandleUnwaited(fesfs_, handle_);
}

void ReadFileCommand::Start(const FesUserDataManager& user_data) {
  // A client that reads slowly, or not at all, would hold the stop for as long as it likes:
  // the stop ends the read at once instead.
  if (!BeginLongCommand(ticket_, handler_, user_data, file_->name, sub_, file_->file_name,
                        [this] { WatchForStop(handler_->GetStream()); })) {
    return;
  }
  AddContext(
      MakeCommandContext(KESTROVA_TEXT("Read file '%1%'#%x2%"), file_->name, NextCommandNumber()));
  KESTROVA_LOG(*this, kEvent,
               "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Offset: %4%. Size: %5%.",
               user_data.GetPeer(), user_data.GetCertificateSerial(), user_data.GetEmail(),
               static_cast<unsigned long>(file_->offset), static_cast<unsigned long>(file_->size));
  CallFesfs([self = shared_from_this()](const Error& error) { self->FileOpened(error); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->open(fesfs_.fs, file_->name.c_str(), FESFS_OPEN_READ | FESFS_OPEN_ALWAYS,
                               &handle_, function, context);
            });
}

void ReadFileCommand::FileOpened(const Error& error) {
  if (error.GetCode() != 0) {
    // Whatever a failed open left in the handle is not ours to close.
    handle_ = 0;
    KESTROVA_LOG(*this, kMajor, "Error while opening file: {%1%}.", error);
    LongRequestHandler::RespondFinally(handler_, error.GetCode(), true);
    return;
  }
  KESTROVA_LOG(*this, kInfo, "File handle: 0x%x1%.", static_cast<unsigned long>(handle_));
  static constexpr SendTieTask::Temporary<unsigned int> kAccepted{0};
  InteractWithClient(handler_, std::tie(kAccepted, settings_.SampleSize), std::tuple<>(),
                     [self = shared_from_this()](const Error& sent) { self->ResponseSent(sent); });
}

void ReadFileCommand::ResponseSent(const Error& error) {
  if (error.GetCode() != 0) {
    // No final code: the released handler shuts the connection down.
    KESTROVA_LOG(*this, kMajor, "Error while responding to client: {%1%}.", error);
    return;
  }
  // One buffer for the whole request: every sample is read into it and sent from it.
  const uint64_t capacity = std::min<uint64_t>(file_->size, settings_.SampleSize);
  std::shared_ptr<MemoryBufferHolder> holder;
  const Error refused = InvokeCatchingError(
      [&] { holder = std::make_shared<MemoryBufferHolder>(AllocateReadBuffer(capacity)); });
  if (refused.GetCode() != 0) {
    // The client waits for samples already: it gets an empty last one and the code, as after a
    // failed read. The sample has no buffer, and nothing reads into one.
    KESTROVA_LOG(*this, kMajor, "Error while allocating sample buffer: {%1%}.", refused);
    kept_error_ = refused;
    sample_ = std::make_shared<DataSample>(nullptr, 0, 0, false, true);
    SendSample();
    return;
  }
  sample_ = std::make_shared<DataSample>(std::move(holder), 0, capacity, false, false);
  ReadSample();
}

void ReadFileCommand::ReadSample() {
  const uint64_t capacity = sample_->GetBuffer()->Size();
  sample_->SetFlag(false);
  sample_->SetSize(std::min<uint64_t>(capacity, file_->size));
  bytes_read_ = 0;
  CallFesfs([self = shared_from_this()](const Error& error) { self->SampleRead(error); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->read(fesfs_.fs, handle_, sample_->GetMutableData().Data(),
                               sample_->GetSize(), file_->offset, &bytes_read_, function, context);
            });
}

void ReadFileCommand::SampleRead(const Error& error) {
  const uint64_t asked = sample_->GetSize();
  Error failure = error;
  if (failure.GetCode() == 0 && bytes_read_ > asked) {
    // Taken as it comes, the count would run the range's size below 0 (a stream that never
    // ends), and the plug-in may have written past the buffer: the read failed.
    failure =
        KESTROVA_ERROR(0x980071, "Plug-in read reported %1% bytes, %2% asked.",
                       static_cast<unsigned long>(bytes_read_), static_cast<unsigned long>(asked));
  }
  if (failure.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Error while reading sample: {%1%}.", failure);
    bytes_read_ = 0;
    kept_error_ = failure;
  }
  // A short read, the end of the file or a failure ends the stream with this sample.
  if (bytes_read_ < asked) {
    sample_->SetSize(bytes_read_);
    sample_->SetFlag(true);
  }
  file_->offset += bytes_read_;
  file_->size -= bytes_read_;
  if (file_->size == 0) {
    sample_->SetFlag(true);
  }
  SendSample();
}

void ReadFileCommand::SendSample() {
  SampleSender send(handler_->GetStream(), false);
  const Error refused = InvokeCatchingError([&] {
    send(sample_, [self = shared_from_this()](const Error& sent) { self->SampleSent(sent); });
  });
  if (refused.GetCode() != 0) {
    // Nothing was written (a sample too large for a frame): as a failed write.
    SampleSent(refused);
  }
}

void ReadFileCommand::SampleSent(const Error& error) {
  if (error.GetCode() != 0) {
    // No final code: the released handler shuts the connection down.
    KESTROVA_LOG(*this, kMajor, "Error while sending sample: {%1%}.", error);
    return;
  }
  if (!sample_->GetFlag()) {
    if (!GetCommandGate().IsOpen()) {
      // The stop has shut the connection down (or is about to): no more is read for it.
      KESTROVA_LOG(*this, kInfo, "Read ended by the stop.");
      return;
    }
    if (handler_->IsConnectionClosed()) {
      // The client has ended the connection (a half-close too): nobody reads the rest.
      KESTROVA_LOG(*this, kInfo, "Read ended by the client's end.");
      return;
    }
    ReadSample();
    return;
  }
  if (kept_error_.GetCode() == 0) {
    KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  }
  LongRequestHandler::RespondFinally(handler_, kept_error_.GetCode(), true);
}

}  // namespace Kestrova::FesRequests
