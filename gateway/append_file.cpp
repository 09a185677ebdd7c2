#include "gateway/append_file.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "common/allocator.h"
#include "common/async/barrier.h"
#include "common/completion.h"
#include "common/spinlock.h"
#include "connection_manager/ties.h"
#include "gateway/command_steps.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

// Open flags of an append without a client lock: read, write, create, write stream, always.
constexpr uint32_t kAppendOpenFlags = FESFS_OPEN_READ | FESFS_OPEN_WRITE | FESFS_OPEN_CREATE |
                                      FESFS_OPEN_WRITE_STREAM | FESFS_OPEN_ALWAYS;
static_assert(kAppendOpenFlags == 0x193);

constexpr uint32_t kReadTimeoutCode = 0x980192;
constexpr uint32_t kPeerClosedCode = 0x9800CF;

uint64_t RemainingBytes(Network::Buffers& buffers) {
  uint64_t bytes = 0;
  for (uint64_t k = 0; k < buffers.Size(); ++k) {
    bytes += buffers[k]->iov_len;
  }
  return bytes;
}

}  // namespace

// The command's reading stream: the handler's stream with the flush time-out as its default
// deadline (none of its own with FlushTimeout 0), which also keeps the reads of the current
// message step, so that a time-out can tell what arrived.
class AppendFileCommand::ProgressStream : public Network::DelegatingStream {
 public:
  ProgressStream(const std::shared_ptr<Network::AsyncStream>& inner, uint64_t timeout)
      : DelegatingStream(inner), timeout_(timeout) {}

  void Read(const std::shared_ptr<Network::Buffers>& buffers,
            std::function<void(const Error&)>&& callback,
            const Clock::time_point& deadline) override {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      last_ = buffers;
      last_size_ = RemainingBytes(*buffers);
      ++reads_;
    }
    DelegatingStream::Read(buffers, std::move(callback), deadline);
  }

  Clock::time_point GetDeadline(const Clock::time_point& requested) override {
    if (timeout_ != 0 && requested == Clock::time_point::min()) {
      return DeadlineAfter(Clock::now(), std::chrono::nanoseconds(static_cast<int64_t>(timeout_)));
    }
    return DelegatingStream::GetDeadline(requested);
  }

  // Forgets the reads of the previous step.
  void NewStep() {
    const std::lock_guard<std::mutex> guard(mutex_);
    last_ = nullptr;
    last_size_ = 0;
    reads_ = 0;
  }

  struct Progress {
    std::shared_ptr<Network::Buffers> buffers;
    // Bytes the last read asked for, and those still due.
    uint64_t asked = 0;
    uint64_t due = 0;
    uint64_t reads = 0;
  };

  Progress Last() {
    const std::lock_guard<std::mutex> guard(mutex_);
    Progress progress{last_, last_size_, 0, reads_};
    if (last_ != nullptr) {
      progress.due = RemainingBytes(*last_);
    }
    return progress;
  }

 private:
  const uint64_t timeout_;
  std::mutex mutex_;
  std::shared_ptr<Network::Buffers> last_;
  uint64_t last_size_ = 0;
  uint64_t reads_ = 0;
};

void StartAppendFile(std::shared_ptr<LongRequestHandler> handler,
                     std::shared_ptr<AppendFileParams> params,
                     std::shared_ptr<FesUserDataManager> user_data) {
  StartLongCommand<AppendFileCommand>(std::move(handler), *params, *user_data);
}

AppendFileCommand::AppendFileCommand(std::shared_ptr<LongRequestHandler> handler,
                                     const AppendFileParams& params)
    : settings_(CopySettings()),
      handler_(std::move(handler)),
      file_(std::make_shared<FileInfo>()),
      sub_(std::get<0>(params)),
      pad_(std::get<3>(params) ? 1 : 0),
      counter_(MakeCommandCounter(StatisticLib::FlowNames::kAppendFileCommand)),
      fesfs_(CopyMountRecord()) {
  file_->name = std::get<1>(params);
  file_->lock = std::get<2>(params);
}

AppendFileCommand::~AppendFileCommand() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
  if (!owns_handle_ || handle_ == 0) {
    return;
  }
  CloseHandleUnwaited(fesfs_, handle_);
}

void AppendFileCommand::Start(const FesUserDataManager& user_data) {
  if (!BeginLongCommand(ticket_, handler_, user_data, file_->name, sub_, file_->file_name)) {
    return;
  }
  file_->offset = std::numeric_limits<uint64_t>::max();
  AddContext(MakeCommandContext(KESTROVA_TEXT("Append file '%1%'#%x2%"), file_->name,
                                NextCommandNumber()));
  if (user_data.GetQuota() == 0) {
    KESTROVA_LOG(*this, kWarning, "Certificate for read only.");
    LongRequestHandler::RespondFinally(handler_, 0x98006A, true);
    return;
  }
  KESTROVA_LOG(*this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock: 0x%x4%.",
               user_data.GetPeer(), user_data.GetCertificateSerial(), user_data.GetEmail(),
               static_cast<unsigned long>(file_->lock));
  if (file_->lock != 0) {
    // The handle belongs to the client's lock entry; the token ends the admitted operation.
    FrontendServer* server = FrontendServer::instance.load();
    KESTROVA_ASSERT(server != nullptr);
    FrontendServer::Completion opened = [self = shared_from_this()](const Error& error) {
      self->FileOpened(error);
    };
    server->StartLockedIO(file_->file_name, file_->lock, {.level = LOCK_NORMAL, .create = true},
                          &handle_, &token_, opened);
    return;
  }
  // Without a lock the command opens the file itself, making a missing parent directory.
  owns_handle_ = true;
  std::weak_ptr<AppendFileCommand> weak = weak_from_this();
  const FesfsOperation open = [weak](std::function<void(const Error&)>&& done) {
    const std::shared_ptr<AppendFileCommand> self = weak.lock();
    if (self == nullptr) {
      PostCompletion(std::move(done), KESTROVA_ERROR(0x980009, "Canceled."));
      return;
    }
    CallFesfs(std::move(done), [&self](fesfs_done_t function, void* context) {
      self->fesfs_.ops->open(self->fesfs_.fs, self->file_->name.c_str(), kAppendOpenFlags,
                             &self->handle_, function, context);
    });
  };
  CreateWithParentDirRetry(open, file_->name, [self = shared_from_this()](const Error& error) {
    self->FileOpened(error);
  });
}

void AppendFileCommand::FileOpened(const Error& error) {
  if (error.GetCode() != 0) {
    // Whatever a failed open left in the handle is not ours to close.
    handle_ = 0;
  }
  if (LongOpenFailed(*this, error, handle_, handler_, token_)) {
    return;
  }
  if (pad_ == 0) {
    Padded(Error());
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& padded) { self->Padded(padded); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->pad(fesfs_.fs, handle_, &pad_value_, function, context);
            });
}

void AppendFileCommand::Padded(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "pad error: {%1%}.", error);
    FinishLongCommand(handler_, token_, error.GetCode());
    return;
  }
  CallFesfs([self = shared_from_this()](const Error& done) { self->HaveStartOffset(done); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->fstat(fesfs_.fs, handle_, &stat_, function, context);
            });
}

void AppendFileCommand::HaveStartOffset(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "fstat error: {%1%}.", error);
    FinishLongCommand(handler_, token_, error.GetCode());
    return;
  }
  file_->offset = stat_.size;
  start_offset_ = stat_.size;
  WatchForStop(handler_->GetStream());
  std::function<void(const Error&)> sent = BeginAnswers();
  static constexpr SendTieTask::Temporary<unsigned int> kAccepted{0};
  InteractWithClient(handler_, std::tie(kAccepted, pad_value_, start_offset_), std::tuple<>(),
                     std::move(sent));
  capacity_ = std::max<uint64_t>(settings_.SampleSize, 1);
  const Error refused = InvokeCatchingError([&] {
    std::shared_ptr<MemoryBuffer> buffer = std::make_shared<AllocatedBuffer>(capacity_);
    buffer_ = std::make_shared<MemoryBufferHolder>(std::move(buffer));
  });
  if (refused.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "append error: {%1%}.", refused);
    SetResponseError(refused);
    return;
  }
  free_window_ = std::make_shared<DataSample>(std::shared_ptr<MemoryBufferHolder>(buffer_), 0,
                                              capacity_, false, false);
  const uint64_t timeout =
      static_cast<uint64_t>(std::max<int64_t>(settings_.FlushTimeout.count(), 0));
  read_stream_ = std::make_shared<ProgressStream>(handler_->GetStream(), timeout);
  ResetSample();
}

void AppendFileCommand::ResetSample() {
  gathered_ = 0;
  received_ = 0;
  reset_time_ = Clock::now();
  if (resume_ != Resume::None) {
    ResumeRead();
    return;
  }
  ReceiveMessage();
}

void AppendFileCommand::SetFreeWindow() {
  *free_window_ = DataSample(std::shared_ptr<MemoryBufferHolder>(buffer_), gathered_,
                             capacity_ - gathered_, false, false);
}

void AppendFileCommand::ReceiveMessage() {
  if (StopHasBegun()) {
    return;
  }
  if (reader_ == nullptr) {
    reader_ = std::make_shared<RequestMessage>([this](unsigned char type, unsigned long size) {
      return MakeRequestMsgDataDeserializer(type, size);
    });
    // Set by the factory for a data message, for every step of its payload.
    step_reads_window_ = false;
  }
  SetFreeWindow();
  const std::shared_ptr<TieReceiver> receiver = TieReceiver::Make();
  SerializationStatus status = SerializationStatus::NeedMore;
  const Error refused =
      InvokeCatchingError([&] { status = reader_->Deserialize(*receiver).status; });
  if (refused.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Message deserialization error: {%1%}.", refused);
    SetResponseError(refused);
    return;
  }
  step_status_ = status;
  // A header step reads no payload; a data payload step reads the window's size.
  step_window_size_ =
      status != SerializationStatus::NeedMore && step_reads_window_ ? free_window_->GetSize() : 0;
  read_stream_->NewStep();
  receiver->BeginExecute(read_stream_, [self = shared_from_this(), status](const Error& error) {
    self->MessageReceived(error, status);
  });
}

std::shared_ptr<DeserializerBase> AppendFileCommand::MakeRequestMsgDataDeserializer(
    unsigned char type, unsigned long size) {
  switch (type) {
    case 0:
      message_handler_ = [this] {
        DataSampleReceived();
      };
      step_reads_window_ = true;
      return std::make_shared<DeserializerT<DataSample, void, void>>(free_window_, size);
    case 1:
      message_handler_ = [this] {
        Flush();
      };
      return std::make_shared<DeserializerT<Void, void, void>>(size);
    case 2:
      message_handler_ = [this] {
        FastFlush();
      };
      return std::make_shared<DeserializerT<Void, void, void>>(size);
    default:
      KESTROVA_THROW(0x98806E, "Unknown message. Type id: %1%", static_cast<unsigned long>(type));
  }
}

void AppendFileCommand::MessageReceived(const Error& error, SerializationStatus status) {
  if (error.GetCode() != 0) {
    if (error.GetCode() == kPeerClosedCode) {
      KESTROVA_LOG(*this, kEvent, "Client closed connection. Error: {%1%}.", error);
    } else if (!GetCommandGate().IsOpen()) {
      KESTROVA_LOG(*this, kEvent, "The server stops: the stream ends. Error: {%1%}.", error);
    } else {
      KESTROVA_LOG(*this, kMajor, "Message receiving failed with error {%1%}.", error);
    }
    if (error.GetCode() == kReadTimeoutCode && ++timeouts_ == 1) {
      // What arrived stays: the bytes of a payload join the gathered ones and the read goes on
      // for the rest once they are appended. Before any byte of a header the reader goes on as
      // if the header had come: an empty data message.
      const ProgressStream::Progress last = read_stream_->Last();
      resume_ = Resume::None;
      if (last.buffers != nullptr && last.due != 0) {
        if (status == SerializationStatus::NeedMore) {
          const bool nothing_of_header = last.reads == 1 && last.due == last.asked;
          if (!nothing_of_header) {
            resume_ = Resume::Header;
            resume_buffers_ = last.buffers;
          }
        } else if (step_window_size_ != 0) {
          received_ = step_window_size_ - last.due;
          resume_ = Resume::Payload;
          resume_bytes_ = last.due;
        }
      }
      step_status_ = status;
      CollectSample();
      Append(true, false);
      return;
    }
    CloseConnection(error);
    return;
  }
  timeouts_ = 0;
  received_ = step_window_size_;
  switch (status) {
    case SerializationStatus::Finished:
      reader_ = nullptr;
      message_handler_();
      return;
    case SerializationStatus::NeedMore:
      ReceiveMessage();
      return;
    case SerializationStatus::PartReady:
      message_handler_();
      return;
  }
}

void AppendFileCommand::ResumeRead() {
  if (StopHasBegun()) {
    return;
  }
  const Resume resume = resume_;
  resume_ = Resume::None;
  std::shared_ptr<Network::Buffers> buffers;
  if (resume == Resume::Header) {
    buffers = std::move(resume_buffers_);
    step_window_size_ = 0;
  } else {
    buffers = std::make_shared<Network::BuffersImpl>(MutableBuffer(buffer_->Data(), resume_bytes_));
    step_window_size_ = resume_bytes_;
  }
  read_stream_->NewStep();
  const SerializationStatus status = step_status_;
  const Error refused = InvokeCatchingError([&] {
    read_stream_->Read(
        buffers,
        [self = shared_from_this(), status, buffers](const Error& error) {
          self->MessageReceived(error, status);
        },
        Clock::time_point::min());
  });
  if (refused.GetCode() != 0) {
    MessageReceived(refused, status);
  }
}

bool AppendFileCommand::StopHasBegun() {
  // An end of the connection does not stop an append here: the messages still unread on it are
  // data the client sent before its end, and are appended (the read after them meets the end).
  // Another appender's bytes may have made the file's offset look acknowledged to the client.
  if (GetCommandGate().IsOpen()) {
    return false;
  }
  // The stop has shut the connection down, or is about to, and a TLS stream takes a
  // read begun after that as one more wait for its client: the stream ends here instead.
  MessageReceived(detail::MakeCanceledError(), step_status_);
  return true;
}

void AppendFileCommand::CloseConnection(const Error& error) {
  KESTROVA_LOG(*this, kInfo, "Shutting down connection.");
  handler_->GetStream()->Shutdown(error);
  const ScopedLock<Mutex> guard(&mutex_);
  if (connection_error_.GetCode() == 0) {
    connection_error_ = error;
  }
}

void AppendFileCommand::CollectSample() {
  gathered_ += received_;
  received_ = 0;
}

void AppendFileCommand::DataSampleReceived() {
  CollectSample();
  const int64_t half = settings_.FlushTimeout.count() / 2;
  if (gathered_ < capacity_ && Clock::now() < reset_time_ + std::chrono::nanoseconds(half)) {
    ReceiveMessage();
    return;
  }
  Append(false, false);
}

void AppendFileCommand::Flush() {
  KESTROVA_LOG(*this, kInfo, "Received flush.");
  CollectSample();
  Append(false, true);
}

void AppendFileCommand::FastFlush() {
  KESTROVA_LOG(*this, kInfo, "Received fast flush.");
  CollectSample();
  Append(true, false);
}

void AppendFileCommand::Append(bool fast, bool fsync) {
  append_given_ = gathered_;
  append_output_ = {};
  CallFesfs(
      [self = shared_from_this(), fsync](const Error& error) { self->Appended(error, fsync); },
      [this, fast](fesfs_done_t function, void* context) {
        fesfs_.ops->append(fesfs_.fs, handle_, buffer_->Data(), append_given_, fast ? 1 : 0,
                           &append_output_, function, context);
      });
}

void AppendFileCommand::Appended(const Error& error, bool fsync) {
  Error failure = error;
  if (failure.GetCode() == 0 && append_output_.appended != append_given_) {
    // Taken as it comes, the count would put every later offset answered out of step with
    // the file.
    failure = KESTROVA_ERROR(0x980071, "Plug-in append reported %1% bytes, %2% given.",
                             static_cast<unsigned long>(append_output_.appended),
                             static_cast<unsigned long>(append_given_));
  }
  if (failure.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "append error: {%1%}.", failure);
    SetResponseError(failure);
    return;
  }
  SetResponseValue(append_output_.value);
  file_->offset += append_output_.appended;
  if (fsync) {
    CallFesfs([self = shared_from_this()](const Error& synced) { self->Synced(synced); },
              [this](fesfs_done_t function, void* context) {
                fesfs_.ops->fsync(fesfs_.fs, handle_, function, context);
              });
    return;
  }
  ResetSample();
}

void AppendFileCommand::Synced(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "fsync error: {%1%}.", error);
    SetResponseError(error);
    return;
  }
  SetResponseValue(file_->offset);
  ResetSample();
}

std::function<void(const Error&)> AppendFileCommand::BeginAnswers() {
  const std::shared_ptr<Network::AsyncStream> stream = handler_->GetStream();
  auto guard =
      std::make_shared<ScopeGuard>([stream] { stream->Shutdown(KESTROVA_ERROR(0x980000, "")); });
  const ScopedLock<Mutex> lock(&mutex_);
  return PrepareResponse(std::move(guard));
}

std::function<void(const Error&)> AppendFileCommand::PrepareResponse(
    std::shared_ptr<ScopeGuard> guard) {
  std::weak_ptr<AppendFileCommand> weak = weak_from_this();
  Async::Barrier barrier =
      Async::MakeBarrier(2, Async::FirstErrorCombiner,
                         [weak = std::move(weak), guard = std::move(guard)](const Error& result) {
                           if (const std::shared_ptr<AppendFileCommand> self = weak.lock()) {
                             self->SendResponseMsg(result, guard);
                           }
                         });
  armed_half_ = [barrier](const Error& error) {
    barrier(error);
  };
  return [self = shared_from_this(), barrier](const Error& error) {
    barrier(error);
  };
}

void AppendFileCommand::SendResponseMsg(const Error& result, std::shared_ptr<ScopeGuard> guard) {
  if (result.GetCode() != 0) {
    KESTROVA_LOG(*this, kInfo, "Responding to client failed with error {%1%}.", result);
    return;
  }
  std::shared_ptr<SerializerBase> serializer;
  std::function<void(const Error&)> written;
  {
    const ScopedLock<Mutex> lock(&mutex_);
    if (operation_error_.GetCode() != 0 && pending_value_ == nullptr) {
      auto error = std::make_shared<const Error>(operation_error_);
      serializer_ = std::make_shared<ResponseMessage>(
          [error](unsigned char& type, unsigned long budget) -> std::shared_ptr<SerializerBase> {
            type = 0;
            return std::make_shared<SerializerT<Error, void, void>>(error, budget);
          });
      // The last answer: only the guard is kept, so the stream closes once it is written.
      written = [guard](const Error& /*written*/) {
      };
    } else {
      std::shared_ptr<const unsigned long> value = std::move(pending_value_);
      pending_value_ = nullptr;
      if (value == nullptr) {
        // Cannot happen: a success arrives only with a value or an error recorded.
        value = std::make_shared<const unsigned long>(file_->offset);
      }
      serializer_ = std::make_shared<ResponseMessage>(
          [value](unsigned char& type, unsigned long budget) -> std::shared_ptr<SerializerBase> {
            type = 1;
            return std::make_shared<SerializerT<unsigned long, void, void>>(value, budget);
          });
      written = PrepareResponse(guard);
      if (operation_error_.GetCode() != 0) {
        // The failed append or fsync stopped the reading: nothing else would post the armed
        // half, and the error is answered right after this value.
        PostArmedHalf(connection_error_);
      }
    }
    serializer = serializer_;
  }
  const std::shared_ptr<TieSender> sender = TieSender::Make();
  const Error refused = InvokeCatchingError([&] { serializer->Serialize(*sender); });
  if (refused.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Can't serialize message. Error: {%1%}.", refused);
    PostCompletion(std::move(written), refused);
    return;
  }
  // The answer goes on the handler's own stream: the read time-out is no deadline of it.
  sender->BeginExecute(handler_->GetStream(),
                       [self = shared_from_this(), serializer,
                        written = std::move(written)](const Error& error) { written(error); });
}

void AppendFileCommand::PostArmedHalf(const Error& error) {
  if (!armed_half_) {
    return;
  }
  // The arrival keeps the command alive until the answer it starts holds it: the reading may
  // have stopped for good, and then nothing else does.
  PostCompletion([self = shared_from_this(),
                  half = std::move(armed_half_)](const Error& result) { half(result); },
                 error);
  armed_half_ = nullptr;
}

void AppendFileCommand::SetResponseValue(uint64_t value) {
  const ScopedLock<Mutex> lock(&mutex_);
  if (connection_error_.GetCode() != 0) {
    return;
  }
  pending_value_ = std::make_shared<const unsigned long>(value);
  PostArmedHalf(Error());
}

void AppendFileCommand::SetResponseError(const Error& error) {
  const ScopedLock<Mutex> lock(&mutex_);
  if (operation_error_.GetCode() == 0) {
    operation_error_ = error;
  }
  PostArmedHalf(connection_error_);
}

}  // namespace Kestrova::FesRequests
