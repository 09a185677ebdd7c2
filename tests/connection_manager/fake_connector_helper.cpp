/*
 * Test doubles for a stream and a connector whose outcomes the test chooses. Connect hands out a
 * stream and keeps the callback until Finish posts it to the pool, while a stream's pending write
 * watch ends through a write, a shutdown or EndWatch. Events are recorded under a mutex and
 * signalled, so the WaitFor methods can block up to kEventTimeout; they return the value reached,
 * which the caller must check because a timeout is not reported otherwise.
 */
#include "connection_manager/fake_connector_helper.h"

#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "common/completion.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"

namespace Kestrova::Testing {

// The deadline is ignored, so a watch never times out by itself. A second watch fails the test but
// still replaces the first, whose callback is then never called.
void WatchableFakeStream::WatchWrite(std::function<void(const Error&)>&& callback,
                                     const Clock::time_point& /*deadline*/) {
  const std::lock_guard<std::mutex> lock(watch_mutex_);
  EXPECT_FALSE(watch_) << "a second watch while one is pending";
  watch_ = std::move(callback);
  ++watches_;
  changed_.notify_all();
}

void WatchableFakeStream::Write(const std::shared_ptr<Network::Buffers>& buffers,
                                std::function<void(const Error&)>&& callback,
                                const Clock::time_point& deadline) {
  // A real write replaces the watch of its direction, which then ends well.
  if (std::function<void(const Error&)> watch = TakeWatch()) {
    PostCompletion(std::move(watch), Error());
  }
  // Runs without watch_mutex_ held, and before the count goes up: a waiter that sees the new count
  // knows the base write has returned.
  FakeStream::Write(buffers, std::move(callback), deadline);
  const std::lock_guard<std::mutex> lock(watch_mutex_);
  ++writes_;
  changed_.notify_all();
}

void WatchableFakeStream::Shutdown(const Error& reason) {
  if (std::function<void(const Error&)> watch = TakeWatch()) {
    PostCompletion(std::move(watch), reason);
  }
  FakeStream::Shutdown(reason);
  const std::lock_guard<std::mutex> lock(watch_mutex_);
  shutdown_reasons_.push_back(reason);
  changed_.notify_all();
}

// Returns false when no watch is pending, for example because a write has already taken it.
bool WatchableFakeStream::EndWatch(const Error& result) {
  std::function<void(const Error&)> watch = TakeWatch();
  if (!watch) {
    return false;
  }
  PostCompletion(std::move(watch), result);
  return true;
}

// Only removes the callback; callers post it after the lock is released.
std::function<void(const Error&)> WatchableFakeStream::TakeWatch() {
  const std::lock_guard<std::mutex> lock(watch_mutex_);
  return TakeCallback(watch_);
}

// The count is a running total that ending a watch does not lower: to see a second watch, wait for
// 2.
std::size_t WatchableFakeStream::WaitForWatches(std::size_t count) {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  changed_.wait_for(lock, kEventTimeout, [&] { return watches_ >= count; });
  return watches_;
}

std::size_t WatchableFakeStream::WaitForWrites(std::size_t count) {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  changed_.wait_for(lock, kEventTimeout, [&] { return writes_ >= count; });
  return writes_;
}

// Written() is evaluated with watch_mutex_ held, so it must not lock that mutex itself.
std::size_t WatchableFakeStream::WaitForWrittenBytes(std::size_t size) {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  changed_.wait_for(lock, kEventTimeout, [&] { return Written().size() >= size; });
  return Written().size();
}

std::size_t WatchableFakeStream::WaitForShutdowns(std::size_t count) {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  changed_.wait_for(lock, kEventTimeout, [&] { return shutdown_reasons_.size() >= count; });
  return shutdown_reasons_.size();
}

std::vector<Error> WatchableFakeStream::ShutdownReasons() {
  const std::lock_guard<std::mutex> lock(watch_mutex_);
  return shutdown_reasons_;
}

std::shared_ptr<Network::AsyncStream> FakeConnector::Connect(const Network::EndPoint& /*endpoint*/,
                                                             ConnectCallback callback) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (throw_next_) {
    // Copied before the reset destroys it. The failure applies to one connect only and records no
    // attempt, so it uses up no index.
    const Error error = *throw_next_;
    throw_next_.reset();
    throw error;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
  }
  auto stream = std::make_shared<WatchableFakeStream>();
  attempts_.push_back({stream, std::move(callback)});
  changed_.notify_all();
  return stream;
}

void FakeConnector::ThrowNext(const Error& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  throw_next_ = error;
}

// The assertions leave only this function, so the calling test continues after a bad index or a
// second finish.
void FakeConnector::Finish(std::size_t index, const Error& error) {
  std::shared_ptr<WatchableFakeStream> stream;
  ConnectCallback callback;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_LT(index, attempts_.size());
    stream = attempts_[index].stream;
    callback = TakeCallback(attempts_[index].callback);
  }
  ASSERT_TRUE(callback) << "connect " << index << " finished twice";
  // The task owns the stream and passes it to the callback even when `error` is a failure.
  GetExecutionPool()->Post(
      [stream, callback = std::move(callback), error] { callback(stream, error); });
}

std::size_t FakeConnector::WaitForConnects(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, kEventTimeout, [&] { return attempts_.size() >= count; });
  return attempts_.size();
}

std::size_t FakeConnector::Connects() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return attempts_.size();
}

std::shared_ptr<WatchableFakeStream> FakeConnector::Stream(std::size_t index) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return index < attempts_.size() ? attempts_[index].stream : nullptr;
}

// The completion captures `this`, so this object must outlive every call. The slot is created
// here: Completion(2) on an empty object makes slots 0 to 2.
std::function<void(const Error&)> Outcomes::Completion(std::size_t index) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (errors_.size() <= index) {
      errors_.resize(index + 1);
    }
  }
  return [this, index](const Error& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    // The first outcome is kept, while calls_ counts repeats too, so a completion run twice shows
    // up in Calls().
    if (!errors_[index]) {
      errors_[index] = error;
    }
    changed_.notify_all();
  };
}

std::size_t Outcomes::WaitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, kEventTimeout, [&] { return calls_ >= count; });
  return calls_;
}

// -1 marks a completion not yet called and, in 64 bits, cannot equal a 32-bit code. If only index
// 1 has succeeded, Codes(3) gives -1, 0, -1.
std::vector<int64_t> Outcomes::Codes(std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> codes;
  for (std::size_t i = 0; i < count; ++i) {
    codes.push_back(i < errors_.size() && errors_[i] ? static_cast<int64_t>(errors_[i]->GetCode())
                                                     : -1);
  }
  return codes;
}

std::optional<Error> Outcomes::Get(std::size_t index) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return index < errors_.size() ? errors_[index] : std::nullopt;
}

std::size_t Outcomes::Calls() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::string ResponseHeader(uint32_t code, uint64_t invoke_id) {
  // Four bytes of code, then eight of invoke id, both in host byte order.
  std::string bytes(12, '\0');
  std::memcpy(bytes.data(), &code, sizeof(code));
  std::memcpy(bytes.data() + 4, &invoke_id, sizeof(invoke_id));
  return bytes;
}

uint64_t InvokeIdOf(const std::string& request_bytes) {
  uint64_t invoke_id = 0;
  EXPECT_GE(request_bytes.size(), 16U);
  // The id occupies bytes 8 to 15; shorter input fails the expectation and yields 0 instead of
  // reading past the end.
  if (request_bytes.size() >= 16) {
    std::memcpy(&invoke_id, request_bytes.data() + 8, sizeof(invoke_id));
  }
  return invoke_id;
}

}  // namespace Kestrova::Testing
