#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "common/trace.h"
#include "network/operation.h"

namespace Kestrova::Testing {

inline constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// How a completion is written down: "ok" for success, else the rendered message.
inline std::string Outcome(const Error& error) {
  return error.GetCode() == 0 ? "ok" : Trace::Render(error.GetMessage(), error.GetParams());
}

// Collects the completions of named operations, from any thread.
class CompletionLog {
 public:
  std::function<void(const Error&)> CallbackFor(const std::string& name) {
    return [this, name](const Error& error) {
      const std::lock_guard<std::mutex> lock(mutex_);
      outcomes_[name].push_back(Outcome(error));
      ++count_;
      condition_.notify_all();
    };
  }

  // Waits until `count` completions in all have arrived; false after the timeout.
  bool WaitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, kEventTimeout, [&] { return count_ >= count; });
  }

  std::map<std::string, std::vector<std::string>> Outcomes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }

  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::map<std::string, std::vector<std::string>> outcomes_;
  std::size_t count_ = 0;
};

// An operation whose attempt, direction, wanted flag and deadline a test chooses.
class FakeOperation : public Network::AbstractOperation {
 public:
  FakeOperation(bool write, Network::WantedFlag flag, int64_t deadline,
                std::function<void(const Error&)> callback)
      : write_(write), flag_(flag), deadline_(deadline), callback_(std::move(callback)) {}

  bool Execute() override {
    ++attempts;
    return attempt ? attempt() : false;
  }

  bool IsWrite() const override { return write_; }

  Network::WantedFlag GetWantedFlag() const override { return flag_; }

  bool IsReplaceable() const override { return flag_ == Network::WantedFlag::Exception; }

  bool IsEndWatch() const override { return end_watch; }

  const int64_t& GetDeadline() const override { return deadline_; }

  std::function<void(const Error&)> GetCallback() const override { return callback_; }

  // The attempt; none means "would block".
  std::function<bool()> attempt;
  // Registered in the end watch's slot (give it the watch flag).
  bool end_watch = false;
  // Touched by one thread at a time, as every operation.
  int attempts = 0;

 private:
  bool write_;
  Network::WantedFlag flag_;
  int64_t deadline_;
  std::function<void(const Error&)> callback_;
};

inline std::shared_ptr<FakeOperation> MakeFake(CompletionLog& log, const std::string& name,
                                               bool write, Network::WantedFlag flag,
                                               int64_t deadline = kNoDeadline) {
  return std::make_shared<FakeOperation>(write, flag, deadline, log.CallbackFor(name));
}

// Lets every task already posted to the pool, and what those post in turn, run: a one-worker
// pool runs tasks in order, and each round reaches one hop further.
bool SettlePool(int rounds = 3);

// A connected pair of non-blocking stream sockets, closed at destruction.
class SocketPair {
 public:
  SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  ~SocketPair();

  int Left() const { return fds_[0]; }

  int Right() const { return fds_[1]; }

  // Closes one end early (a hang-up for the other).
  void CloseRight();

 private:
  int fds_[2] = {-1, -1};
};

// Reads what is there without blocking; true when at least one byte came.
bool ReadSome(int fd);

bool WriteByte(int fd);

}  // namespace Kestrova::Testing
