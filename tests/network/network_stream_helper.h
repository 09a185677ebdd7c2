#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/exception.h"
#include "network/async_stream.h"

namespace Kestrova::Network::Testing {

// A stream that moves nothing and records every call it gets, after applying the default
// deadline rule as the real sockets do. Its completions are kept, never called. For one thread.
class RecordingStream : public AsyncStream {
 public:
  struct Call {
    std::string operation;
    // The direction a data operation occupies; false for the others.
    bool write = false;
    // The deadline after this stream's own GetDeadline.
    Clock::time_point deadline;
    std::shared_ptr<Buffers> buffers;
    FileRange range;
    // Shutdown's reason code or a buffer size.
    long value = 0;
  };

  static constexpr int kHandle = 42;

  void Write(const std::shared_ptr<Buffers>& buffers, std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override;
  void Read(const std::shared_ptr<Buffers>& buffers, std::function<void(const Error&)>&& callback,
            const Clock::time_point& deadline) override;
  void WatchRead(std::function<void(const Error&)>&& callback,
                 const Clock::time_point& deadline) override;
  void WatchWrite(std::function<void(const Error&)>&& callback,
                  const Clock::time_point& deadline) override;
  void SendFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                const Clock::time_point& deadline) override;
  // "127.0.0.1:7".
  EndPoint GetPeer() override;
  int GetHandle() override;
  void Shutdown(const Error& reason) override;
  void SetSendBufferSize(int size) override;
  void SetReceiveBufferSize(int size) override;

  const std::vector<Call>& Calls() const { return calls_; }

 private:
  Call& Record(const char* operation, bool write, const Clock::time_point& requested,
               std::function<void(const Error&)>&& callback);

  std::vector<Call> calls_;
  std::vector<std::function<void(const Error&)>> callbacks_;
};

}  // namespace Kestrova::Network::Testing
