#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/exception.h"
#include "connection_manager/connection_manager_interfaces.h"
#include "connection_manager/fake_stream_helper.h"

namespace Kestrova::Testing {

// A fake stream whose write direction can be watched, as an idle client connection is: the
// watch ends with success when a Write takes the direction over, with the reason on Shutdown,
// or with whatever the test hands EndWatch. Shutdown reasons and write counts can be waited
// for.
class WatchableFakeStream : public FakeStream {
 public:
  void WatchWrite(std::function<void(const Error&)>&& callback,
                  const Clock::time_point& deadline) override;
  void Write(const std::shared_ptr<Network::Buffers>& buffers,
             std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override;
  void Shutdown(const Error& reason) override;

  // Ends the pending watch with `result`; false when none is pending.
  bool EndWatch(const Error& result);

  // Each waits (up to kEventTimeout) until at least `count` happened; returns the count then.
  std::size_t WaitForWatches(std::size_t count);
  std::size_t WaitForWrites(std::size_t count);
  std::size_t WaitForShutdowns(std::size_t count);
  // Waits until at least `size` bytes have been written, however many writes carried them;
  // returns the count then.
  std::size_t WaitForWrittenBytes(std::size_t size);

  std::vector<Error> ShutdownReasons();

 private:
  // Takes the pending watch out, if any.
  std::function<void(const Error&)> TakeWatch();

  std::mutex watch_mutex_;
  std::condition_variable changed_;
  std::function<void(const Error&)> watch_;
  std::size_t watches_ = 0;
  std::size_t writes_ = 0;
  std::vector<Error> shutdown_reasons_;
};

// A connector whose connects end when the test says so. Each Connect makes a new
// WatchableFakeStream and keeps its callback; Finish delivers it (posted, as a real connect
// does). ThrowNext makes the next Connect throw instead, as a stopped manager refuses.
class FakeConnector : public ConnectorInterface {
 public:
  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& endpoint,
                                                ConnectCallback callback) override;

  void ThrowNext(const Error& error);
  // Posts the callback of connect `index` (counted from 0) with its stream and `error`.
  void Finish(std::size_t index, const Error& error = Error());
  // Waits (up to kEventTimeout) until `count` connects have been made; returns the count.
  std::size_t WaitForConnects(std::size_t count);
  std::size_t Connects();
  std::shared_ptr<WatchableFakeStream> Stream(std::size_t index);

 private:
  struct Attempt {
    std::shared_ptr<WatchableFakeStream> stream;
    ConnectCallback callback;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Attempt> attempts_;
  std::optional<Error> throw_next_;
};

// The outcomes of many requests' completions, by the index Completion was asked for.
class Outcomes {
 public:
  std::function<void(const Error&)> Completion(std::size_t index);
  // Waits (up to kEventTimeout) until `count` completions have come; returns their number.
  std::size_t WaitFor(std::size_t count);
  // The code each completed request got, by index; requests not completed show -1.
  std::vector<int64_t> Codes(std::size_t count);
  std::optional<Error> Get(std::size_t index);
  // How many times any completion ran (more than the number of requests is a fault).
  std::size_t Calls();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Error>> errors_;
  std::size_t calls_ = 0;
};

// The response header of a short request: u32 code, u64 invoke id, little-endian.
std::string ResponseHeader(uint32_t code, uint64_t invoke_id);

// The invoke id of a written short request (bytes 8 to 15 of its header).
uint64_t InvokeIdOf(const std::string& request_bytes);

}  // namespace Kestrova::Testing
