/*
 * Wraps a stream so that tests can observe its shutdowns, pending reads and written bytes from
 * another thread. RecordingStream forwards each call to the inner stream and reports to a
 * StreamRecord, whose single mutex guards all its state. The completions it passes on hold the
 * record by shared pointer, not the stream, so they can still report after the wrapper is
 * destroyed. Tests wait on the record's condition variable, which shutdowns and finished reads
 * signal.
 */
#include "connection_manager/recording_stream_helper.h"

#include <sys/uio.h>

#include <utility>

#include "common/thread_pool_helper.h"
#include "network/buffers.h"

namespace Kestrova::Testing {

std::vector<Error> StreamRecord::Shutdowns() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return shutdowns_;
}

std::vector<Error> StreamRecord::WaitForShutdowns(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Shutdowns recorded before this call count too. The wait's result is ignored because a timeout
  // shows as fewer than `count` entries.
  condition_.wait_for(lock, kEventTimeout, [&] { return shutdowns_.size() >= count; });
  return shutdowns_;
}

bool StreamRecord::WaitForNoReadPending() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Zero also holds before the first read starts, so a call made that early returns true at once.
  return condition_.wait_for(lock, kEventTimeout, [&] { return reads_pending_ == 0; });
}

uint64_t StreamRecord::BytesWritten() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_written_;
}

void StreamRecord::OnShutdown(const Error& reason) {
  const std::lock_guard<std::mutex> lock(mutex_);
  shutdowns_.push_back(reason);
  condition_.notify_all();
}

void StreamRecord::OnReadStarted() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // No notify is needed: a higher count cannot satisfy a waiter.
  ++reads_pending_;
}

void StreamRecord::OnReadDone() {
  const std::lock_guard<std::mutex> lock(mutex_);
  --reads_pending_;
  condition_.notify_all();
}

void StreamRecord::OnWritten(uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  bytes_written_ += bytes;
}

RecordingStream::RecordingStream(const std::shared_ptr<Network::AsyncStream>& inner,
                                 std::shared_ptr<StreamRecord> record)
    : DelegatingStream(inner), record_(std::move(record)) {}

void RecordingStream::Write(const std::shared_ptr<Network::Buffers>& buffers,
                            std::function<void(const Error&)>&& callback,
                            const Clock::time_point& deadline) {
  // Summed up front so that the completion carries just a number; buffers of 16 and 4 bytes give
  // 20. A failed write adds nothing, even if part of it went out.
  uint64_t bytes = 0;
  for (uint64_t index = 0; index < buffers->Size(); ++index) {
    bytes += (*buffers)[index]->iov_len;
  }
  DelegatingStream::Write(
      buffers,
      [record = record_, bytes, callback = std::move(callback)](const Error& error) {
        // Counted before the writer hears of it, so whatever the writer's completion starts
        // sees the bytes as written.
        if (error.GetCode() == 0) {
          record->OnWritten(bytes);
        }
        callback(error);
      },
      deadline);
}

void RecordingStream::Read(const std::shared_ptr<Network::Buffers>& buffers,
                           std::function<void(const Error&)>&& callback,
                           const Clock::time_point& deadline) {
  // Counted before the read is handed on, since its completion may run before Read returns;
  // counting afterwards could let the number drop to -1.
  record_->OnReadStarted();
  try {
    DelegatingStream::Read(
        buffers,
        [record = record_, callback = std::move(callback)](const Error& error) {
          // Done only once the reader's completion has returned: whatever it started (or
          // chose not to start) is settled by then.
          callback(error);
          // If the completion starts another read on this stream, that one is counted before this
          // one is removed (1, 2, 1), so a waiter never sees zero between chained reads.
          record->OnReadDone();
        },
        deadline);
  } catch (...) {
    // A read that throws is treated as one whose completion will not run; left counted, it would
    // make WaitForNoReadPending time out.
    record_->OnReadDone();
    throw;
  }
}

void RecordingStream::Shutdown(const Error& reason) {
  // Recorded once done, so a test that sees the record acts on a stream already shut.
  DelegatingStream::Shutdown(reason);
  record_->OnShutdown(reason);
}

}  // namespace Kestrova::Testing
