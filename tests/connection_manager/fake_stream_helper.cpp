/*
 * Plays the remote end of a connection in memory, so task trees can run without a socket. A read
 * waits in a single slot until ServeLocked can finish it; Read, AddIncoming and CloseIncoming each
 * try that, while Shutdown fails it directly. A write finishes within its own call, either
 * recorded or failed. The mutex guards this state, and completions are posted after it is
 * released. RunTree starts a root task on a stream and blocks the test until the callback comes or
 * the wait runs out.
 */
#include "connection_manager/fake_stream_helper.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/completion.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/tasks.h"

namespace Kestrova::Testing {
namespace {

uint64_t RemainingBytes(Network::Buffers& buffers) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < buffers.Size(); ++i) {
    total += buffers[i]->iov_len;
  }
  return total;
}

// Copies up to `size` bytes from `source` into the chunks and cuts them off.
void Fill(Network::Buffers& buffers, const char* source, uint64_t size) {
  // Reached when the peer closes with nothing left over, or when a read asks for 0 bytes; there is
  // then nothing to copy or cut.
  if (size == 0) {
    return;
  }
  uint64_t copied = 0;
  for (uint64_t i = 0; i < buffers.Size() && copied < size; ++i) {
    const iovec* chunk = buffers[i];
    // The last chunk may be filled only in part: 6 bytes into chunks of 4 and 8 copy 4, then 2,
    // and Cut(6) follows.
    const uint64_t n = std::min<uint64_t>(chunk->iov_len, size - copied);
    std::memcpy(chunk->iov_base, source + copied, n);
    copied += n;
  }
  buffers.Cut(copied);
}

// RunTree sets this around BeginExecute. Being per thread, it reads true only for a callback on
// the starting thread's own stack; a callback on a pool thread sees false even if BeginExecute has
// not returned yet.
thread_local bool inside_begin = false;

}  // namespace

Error FakeStream::PeerClosed() {
  return KESTROVA_ERROR(0x980190, "Peer disconnected.");
}

void FakeStream::AddIncoming(const std::string& bytes) {
  std::function<void()> deliver;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    incoming_ += bytes;
    deliver = ServeLocked();
  }
  // Posting happens with the mutex released, so a completion that starts at once on a pool thread
  // can use the stream without waiting for this call.
  if (deliver) {
    deliver();
  }
}

void FakeStream::CloseIncoming(const Error& error) {
  std::function<void()> deliver;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set before ServeLocked, so that a read already waiting is finished with this error.
    close_error_ = error;
    deliver = ServeLocked();
  }
  if (deliver) {
    deliver();
  }
}

void FakeStream::FailWrites(const Error& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  write_error_ = error;
}

void FakeStream::ThrowFromRead(std::size_t index, const Error& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The index is compared with a running call counter, so the throw must be set up before the call
  // it aims at.
  read_throws_.emplace_back(index, error);
}

void FakeStream::ThrowFromWrite(std::size_t index, const Error& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  write_throws_.emplace_back(index, error);
}

std::vector<std::string> FakeStream::Writes() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::string FakeStream::Written() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& write : writes_) {
    all += write;
  }
  return all;
}

std::vector<uint64_t> FakeStream::ReadSizes() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return read_sizes_;
}

std::size_t FakeStream::UnreadBytes() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // ServeLocked never moves the offset past the end, so the subtraction cannot wrap.
  return incoming_.size() - incoming_offset_;
}

std::vector<Clock::time_point> FakeStream::Deadlines() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return deadlines_;
}

void FakeStream::Write(const std::shared_ptr<Network::Buffers>& buffers,
                       std::function<void(const Error&)>&& callback,
                       const Clock::time_point& deadline) {
  Error result;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counting and recording the deadline come before the throw, so a throwing call still uses up
    // its index and appears in Deadlines().
    const std::size_t call = write_calls_++;
    deadlines_.push_back(deadline);
    for (const auto& [index, error] : write_throws_) {
      if (index == call) {
        // As a stream throws its own Error while it builds an operation.
        throw error;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
      }
    }
    if (write_error_) {
      // A failed write leaves the buffers uncut and adds no entry to writes_.
      result = *write_error_;
    } else {
      std::string bytes;
      for (uint64_t i = 0; i < buffers->Size(); ++i) {
        const iovec* chunk = (*buffers)[i];
        bytes.append(static_cast<const char*>(chunk->iov_base), chunk->iov_len);
      }
      if (!bytes.empty()) {
        buffers->Cut(bytes.size());
      }
      // An empty write is recorded too, as an empty entry, so the entries match the successful
      // calls.
      writes_.push_back(std::move(bytes));
    }
  }
  PostCompletion(std::move(callback), result);
}

void FakeStream::Read(const std::shared_ptr<Network::Buffers>& buffers,
                      std::function<void(const Error&)>&& callback,
                      const Clock::time_point& deadline) {
  std::function<void()> deliver;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t call = read_calls_++;
    deadlines_.push_back(deadline);
    // The throw comes before the read is stored, so no callback is left to be posted later.
    for (const auto& [index, error] : read_throws_) {
      if (index == call) {
        // As a stream throws its own Error while it builds an operation.
        throw error;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
      }
    }
    if (pending_read_) {
      ADD_FAILURE() << "a second read while one is pending";
    }
    // Taken before ServeLocked cuts the buffers, after which the sum would be smaller.
    read_sizes_.push_back(RemainingBytes(*buffers));
    pending_read_ = PendingRead{buffers, std::move(callback)};
    deliver = ServeLocked();
  }
  if (deliver) {
    deliver();
  }
}

// Call with mutex_ held. If a read wants 5 bytes and 3 are there, it stays pending while the peer
// is open; after a close it takes the 3 and fails.
std::function<void()> FakeStream::ServeLocked() {
  if (!pending_read_) {
    return nullptr;
  }
  Network::Buffers& buffers = *pending_read_->buffers;
  const uint64_t wanted = RemainingBytes(buffers);
  const uint64_t available = incoming_.size() - incoming_offset_;
  Error result;
  // Checked before close_error_, so bytes that arrived before the peer closed still complete a
  // read successfully.
  if (available >= wanted) {
    Fill(buffers, incoming_.data() + incoming_offset_, wanted);
    incoming_offset_ += wanted;
  } else if (close_error_) {
    Fill(buffers, incoming_.data() + incoming_offset_, available);
    incoming_offset_ += available;
    result = *close_error_;
  } else {
    return nullptr;
  }
  // The slot is emptied before the completion is posted, so the callback can start the next Read.
  std::function<void(const Error&)> callback = std::move(pending_read_->callback);
  pending_read_.reset();
  return [callback = std::move(callback), result]() mutable {
    PostCompletion(std::move(callback), result);
  };
}

void FakeStream::WatchRead(std::function<void(const Error&)>&& callback,
                           const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "WatchRead on the fake stream";
  PostCompletion(std::move(callback), KESTROVA_ERROR(0x980009, "Canceled."));
}

void FakeStream::WatchWrite(std::function<void(const Error&)>&& callback,
                            const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "WatchWrite on the fake stream";
  PostCompletion(std::move(callback), KESTROVA_ERROR(0x980009, "Canceled."));
}

void FakeStream::SendFile(const FileRange& /*range*/, std::function<void(const Error&)>&& callback,
                          const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "SendFile on the fake stream";
  PostCompletion(std::move(callback), KESTROVA_ERROR(0x980009, "Canceled."));
}

void FakeStream::ReadFile(const FileRange& /*range*/, std::function<void(const Error&)>&& callback,
                          const Clock::time_point& /*deadline*/) {
  ADD_FAILURE() << "ReadFile on the fake stream";
  PostCompletion(std::move(callback), KESTROVA_ERROR(0x980009, "Canceled."));
}

Network::EndPoint FakeStream::GetPeer() {
  return {};
}

void FakeStream::Shutdown(const Error& reason) {
  std::function<void()> deliver;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Both errors are replaced, so this reason hides one set earlier by CloseIncoming or
    // FailWrites.
    close_error_ = reason;
    write_error_ = reason;
    if (pending_read_) {
      // A shut stream fails its pending read even when the bytes for it are there.
      std::function<void(const Error&)> callback = std::move(pending_read_->callback);
      pending_read_.reset();
      deliver = [callback = std::move(callback), reason]() mutable {
        PostCompletion(std::move(callback), reason);
      };
    }
  }
  if (deliver) {
    deliver();
  }
}

std::string Hex(const std::string& text) {
  std::string bytes;
  // Holds the first digit of a pair, or -1 between pairs. "2F" stores 2, then pushes 2 * 16 + 15 =
  // 47.
  int high = -1;
  for (const char c : text) {
    if (c == ' ') {
      continue;
    }
    int value = 0;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      ADD_FAILURE() << "not a hex digit: " << c;
      return bytes;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + value));
      high = -1;
    }
  }
  EXPECT_LT(high, 0) << "odd number of hex digits in " << text;
  return bytes;
}

TreeOutcome RunTree(const std::shared_ptr<RootTask>& root,
                    const std::shared_ptr<Network::AsyncStream>& stream) {
  struct Shared {
    std::mutex mutex;
    std::optional<Error> error;
    bool ran_inside_begin = false;
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    CountDown done{1};
  };

  // Shared ownership keeps this state alive for a callback that comes after RunTree has given up
  // waiting.
  auto shared = std::make_shared<Shared>();
  inside_begin = true;
  root->BeginExecute(stream, [shared](const Error& error) {
    shared->calls->fetch_add(1);
    {
      const std::lock_guard<std::mutex> lock(shared->mutex);
      // Only the first call is recorded; later ones just raise the counter.
      if (!shared->error) {
        shared->error = error;
        shared->ran_inside_begin = inside_begin;
      }
    }
    shared->done.Arrive();
  });
  inside_begin = false;
  TreeOutcome outcome;
  outcome.calls = shared->calls;
  if (!shared->done.Wait()) {
    ADD_FAILURE() << "the tree's callback never came";
    outcome.error = KESTROVA_ERROR(0x980009, "Canceled.");
    return outcome;
  }
  // A second callback could be running now, hence the lock. The error is set, because Arrive comes
  // after it is stored.
  const std::lock_guard<std::mutex> lock(shared->mutex);
  outcome.error = *shared->error;
  outcome.ran_inside_begin = shared->ran_inside_begin;
  return outcome;
}

}  // namespace Kestrova::Testing
