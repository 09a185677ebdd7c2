#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/exception.h"
#include "network/async_stream.h"

namespace Kestrova::Testing {

// What a RecordingStream saw; outlives the stream, so a test reads it after the connection is
// gone. Any thread.
class StreamRecord {
 public:
  // The reasons of every Shutdown, in call order.
  std::vector<Error> Shutdowns();
  // Waits (up to kEventTimeout) for `count` shutdowns; returns those seen by then.
  std::vector<Error> WaitForShutdowns(std::size_t count);
  // Waits until no read is pending: every read started has had its completion run and
  // return. False after kEventTimeout.
  bool WaitForNoReadPending();
  // Bytes of the writes that have completed successfully.
  uint64_t BytesWritten();

  void OnShutdown(const Error& reason);
  void OnReadStarted();
  void OnReadDone();
  void OnWritten(uint64_t bytes);

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Error> shutdowns_;
  int reads_pending_ = 0;
  uint64_t bytes_written_ = 0;
};

// Hands everything on to the inner stream and records shutdown reasons, pending reads and the
// bytes written into its record.
class RecordingStream : public Network::DelegatingStream {
 public:
  RecordingStream(const std::shared_ptr<Network::AsyncStream>& inner,
                  std::shared_ptr<StreamRecord> record);

  void Write(const std::shared_ptr<Network::Buffers>& buffers,
             std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override;
  void Read(const std::shared_ptr<Network::Buffers>& buffers,
            std::function<void(const Error&)>&& callback,
            const Clock::time_point& deadline) override;
  void Shutdown(const Error& reason) override;

  const std::shared_ptr<StreamRecord>& Record() const { return record_; }

 private:
  const std::shared_ptr<StreamRecord> record_;
};

}  // namespace Kestrova::Testing
