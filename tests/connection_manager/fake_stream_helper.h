#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/exception.h"
#include "network/async_stream.h"
#include "network/buffers.h"

namespace Kestrova {

class RootTask;

namespace Testing {

// A scripted stream for task trees. Writes are recorded, one entry of gathered bytes per
// Write; reads are served from the incoming bytes, whole, in order. A read that finds too few
// bytes waits for more (AddIncoming) or, once the peer has closed (CloseIncoming), takes what
// is left and fails with the close error. Every completion is posted to the thread pool, never
// run on the caller's stack, as a real stream does. Any thread may call anything.
class FakeStream : public Network::AsyncStream {
 public:
  // The error a peer's close gives in the fake's reads, unless CloseIncoming names another.
  static Error PeerClosed();

  // Appends bytes the peer sends; serves a waiting read when it can now be filled.
  void AddIncoming(const std::string& bytes);
  // The peer sends nothing more: reads that cannot be filled fail with `error`.
  void CloseIncoming(const Error& error = PeerClosed());
  // Every later Write completes with `error`, having sent nothing.
  void FailWrites(const Error& error);
  // The `index`-th call (counted from 0 over the fake's life) of Read or Write throws `error`
  // while "building" its operation; no completion follows it.
  void ThrowFromRead(std::size_t index, const Error& error);
  void ThrowFromWrite(std::size_t index, const Error& error);

  // The gathered bytes of every successful Write, in order.
  std::vector<std::string> Writes();
  // All bytes written, concatenated.
  std::string Written();
  // The byte count each Read asked for, in call order.
  std::vector<uint64_t> ReadSizes();
  // Incoming bytes no read has taken yet.
  std::size_t UnreadBytes();
  // The deadlines the operations were called with, reads and writes in call order.
  std::vector<Clock::time_point> Deadlines();

  void Write(const std::shared_ptr<Network::Buffers>& buffers,
             std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override;
  void Read(const std::shared_ptr<Network::Buffers>& buffers,
            std::function<void(const Error&)>&& callback,
            const Clock::time_point& deadline) override;
  // Not used by task trees: each records a test failure and posts 0x980009.
  void WatchRead(std::function<void(const Error&)>&& callback,
                 const Clock::time_point& deadline) override;
  void WatchWrite(std::function<void(const Error&)>&& callback,
                  const Clock::time_point& deadline) override;
  void SendFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                const Clock::time_point& deadline) override;
  Network::EndPoint GetPeer() override;

  int GetHandle() override { return -1; }

  // Fails a waiting read with `reason` and every later operation too.
  void Shutdown(const Error& reason) override;

  void SetSendBufferSize(int /*size*/) override {}

  void SetReceiveBufferSize(int /*size*/) override {}

 private:
  struct PendingRead {
    std::shared_ptr<Network::Buffers> buffers;
    std::function<void(const Error&)> callback;
  };

  // Serves the waiting read if it can be finished now; returns the completion to post.
  std::function<void()> ServeLocked();

  // Guards everything below.
  std::mutex mutex_;
  std::string incoming_;
  std::size_t incoming_offset_ = 0;
  std::optional<Error> close_error_;
  std::optional<Error> write_error_;
  std::optional<PendingRead> pending_read_;
  std::size_t read_calls_ = 0;
  std::size_t write_calls_ = 0;
  std::vector<std::pair<std::size_t, Error>> read_throws_;
  std::vector<std::pair<std::size_t, Error>> write_throws_;
  std::vector<std::string> writes_;
  std::vector<uint64_t> read_sizes_;
  std::vector<Clock::time_point> deadlines_;
};

// Bytes from hexadecimal text; spaces are ignored: Hex("0300 0000 61").
std::string Hex(const std::string& text);

// What a tree's callback saw.
struct TreeOutcome {
  // The error of the callback's first call.
  Error error;
  // Whether the first call ran inside the BeginExecute call that started the tree.
  bool ran_inside_begin = false;
  // How many times the callback has run, counted on; read it again once the pool has
  // drained to see that no second call followed.
  std::shared_ptr<std::atomic<int>> calls;
};

// Starts `root` on `stream` and waits (up to kEventTimeout) for its callback. A callback that
// does not come is a test failure.
TreeOutcome RunTree(const std::shared_ptr<RootTask>& root,
                    const std::shared_ptr<Network::AsyncStream>& stream);

}  // namespace Testing
}  // namespace Kestrova
