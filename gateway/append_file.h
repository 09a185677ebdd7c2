#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/scope_guard.h"
#include "common/buffer.h"
#include "common/clock.h"
#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "connection_manager/long_request_handler.h"
#include "connection_manager/serialization.h"
#include "data_streaming/data_sample.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/front_end_server.h"
#include "gateway/long_requests.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "network/async_stream.h"
#include "statistics/flow.h"

// The append stream: the long request AppendFile (parameters sub, path, lock, pad; see
// gateway/long_requests.h) appends what a client streams to the end of one file and answers
// with the offsets the data reached. On the request's own connection (integers little-endian):
//
// | step           | direction        | content                                              |
// |----------------|------------------|------------------------------------------------------|
// | initial answer | server to client | u32 0, u64 the pad value (0 without the pad flag),   |
// |                |                  | u64 the start offset (the file's size after the pad) |
// | messages       | client to server | container messages: 0 data (the bytes), 1 flush and  |
// |                |                  | 2 fast flush (both with no payload)                  |
// | answers        | server to client | container messages: 1 a u64 value (13 bytes), 0 the  |
// |                |                  | u32 code of the failure that ends the stream (9)     |
//
// A request refused before the initial answer (a bad name, a read-only certificate 0x98006A,
// an open, pad or fstat failure) gets one u32, the code, and the connection is kept. Once the
// initial answer is out no final code follows: the stream ends with the connection.
//
// Data is gathered in one buffer of SampleSize bytes and handed to the plug-in's append when
// the buffer is full, at the first data message half a FlushTimeout or later after gathering
// restarted (every data message with FlushTimeout 0), at a flush (append, fsync), at a fast
// flush (append with the fast flag) and at a read time-out (append with the fast flag).
// Every append answers the plug-in's value, every fsync the running offset.
//
// One answer is in flight at a time: a value that comes while an answer is written waits and
// a newer one replaces it; an error is answered after a pending value, and the connection is
// then closed. A read time-out (FlushTimeout nonzero) keeps what the read brought: the bytes
// of a payload that arrived are appended and answered, and the same read goes on for the rest
// of its message; a second time-out in a row with no read completed closes the connection. A
// time-out before any byte of a message reads as an empty data message, so an idle client
// gets an answer every FlushTimeout and stays connected.
namespace Kestrova::FesRequests {

// The start function of AppendFile: makes the command and runs it. A pool worker.
void StartAppendFile(std::shared_ptr<LongRequestHandler> handler,
                     std::shared_ptr<AppendFileParams> params,
                     std::shared_ptr<FesUserDataManager> user_data);

// Serves one AppendFile. Made with make_shared; every pending plug-in call, read and answer
// write holds it. The flow's steps run one after another on pool workers (each starts the next
// asynchronous step last); answer writes run beside them, and the state they share is under
// the one mutex.
class AppendFileCommand : public std::enable_shared_from_this<AppendFileCommand>,
                          private LoggingLib::LoggingClass {
 public:
  using RequestMessage =
      ContainerDeserializer<AppendFile::MsgTraits::RequestSet, AppendFile::MsgTraits>;
  using ResponseMessage =
      ContainerSerializer<AppendFile::MsgTraits::ResponseSet, AppendFile::MsgTraits>;

  AppendFileCommand(std::shared_ptr<LongRequestHandler> handler, const AppendFileParams& params);
  AppendFileCommand(const AppendFileCommand&) = delete;
  AppendFileCommand& operator=(const AppendFileCommand&) = delete;
  // "Destroying." at Debug; closes a handle the command opened itself, without waiting.
  ~AppendFileCommand();

  void Start(const FesUserDataManager& user_data);
  void FileOpened(const Error& error);
  void Padded(const Error& error);
  void HaveStartOffset(const Error& error);
  // True (the stream then ends as its connection failed) once the server's stop has begun:
  // checked before every read of the client's messages.
  bool StopHasBegun();
  void MessageReceived(const Error& error, SerializationStatus status);
  void Appended(const Error& error, bool fsync);
  void Synced(const Error& error);

  // The message handlers.
  void DataSampleReceived();
  void Flush();
  void FastFlush();

  // The reader of one message's payload, chosen by its header; installs the handler.
  std::shared_ptr<DeserializerBase> MakeRequestMsgDataDeserializer(unsigned char type,
                                                                   unsigned long size);

  // The answer chain. BeginAnswers makes the guard that shuts the stream when the chain ends
  // and returns the completion of the write that opens the chain (the initial answer).
  std::function<void(const Error&)> BeginAnswers();
  void SendResponseMsg(const Error& result, std::shared_ptr<ScopeGuard> guard);
  std::function<void(const Error&)> PrepareResponse(std::shared_ptr<ScopeGuard> guard)
      KESTROVA_REQUIRES(mutex_);
  void SetResponseValue(uint64_t value);
  void SetResponseError(const Error& error);

 private:
  // Where the last read of a message step stands; see MessageReceived.
  class ProgressStream;
  // What a time-out left to read once the gathered bytes are appended.
  enum class Resume {
    None,
    // The header's rest: the recorded read goes on.
    Header,
    // The payload piece's rest, into the start of the free window.
    Payload,
  };

  // Takes the armed half out and posts it with `error`; nothing when none is armed.
  void PostArmedHalf(const Error& error) KESTROVA_REQUIRES(mutex_);
  void ResetSample();
  void ReceiveMessage();
  void CollectSample();
  // The free window: the buffer from the gathered bytes to its end.
  void SetFreeWindow();
  void Append(bool fast, bool fsync);
  // Continues the read a time-out interrupted.
  void ResumeRead();
  // Ends the loop: the stream is shut down with `error`, which is kept as the connection error.
  void CloseConnection(const Error& error);

  const FrontendServer::SettingsType settings_;
  const std::shared_ptr<LongRequestHandler> handler_;
  // name, lock, offset (the running offset).
  const std::shared_ptr<FileInfo> file_;
  std::string sub_;
  uint8_t pad_ = 0;
  std::unique_ptr<StatisticLib::Counted> counter_;
  const fesfs_mount_t fesfs_;
  CommandTicket ticket_;
  uint64_t handle_ = 0;
  // Set when the command opened the file itself and closes it.
  bool owns_handle_ = false;
  // The admission on the file; given back before a final code, as the client may send its next
  // request on the file the moment it reads that code.
  std::shared_ptr<void> token_;
  uint64_t pad_value_ = 0;
  fesfs_stat_t stat_{};
  // The initial answer's copy: the running offset moves on while it is written.
  uint64_t start_offset_ = 0;
  fesfs_append_result_t append_output_{};
  uint64_t append_given_ = 0;

  std::shared_ptr<MemoryBufferHolder> buffer_;
  uint64_t capacity_ = 0;
  uint64_t gathered_ = 0;
  std::shared_ptr<DataSample> free_window_;
  // Bytes the last completed read put into the free window, not yet collected.
  uint64_t received_ = 0;
  Clock::time_point reset_time_{};

  std::function<void()> message_handler_;
  std::shared_ptr<DeserializerBase> reader_;
  // The step's status, and whether its reads go into the free window.
  SerializationStatus step_status_ = SerializationStatus::NeedMore;
  bool step_reads_window_ = false;
  uint64_t step_window_size_ = 0;
  std::shared_ptr<ProgressStream> read_stream_;
  uint64_t timeouts_ = 0;
  Resume resume_ = Resume::None;
  uint64_t resume_bytes_ = 0;
  std::shared_ptr<Network::Buffers> resume_buffers_;

  Mutex mutex_;
  Error connection_error_ KESTROVA_GUARDED_BY(mutex_);
  Error operation_error_ KESTROVA_GUARDED_BY(mutex_);
  std::shared_ptr<const unsigned long> pending_value_ KESTROVA_GUARDED_BY(mutex_);
  std::function<void(const Error&)> armed_half_ KESTROVA_GUARDED_BY(mutex_);
  std::shared_ptr<SerializerBase> serializer_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace Kestrova::FesRequests
