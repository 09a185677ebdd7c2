#include "connection_manager/response_dispatcher.h"

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/completion.h"
#include "common/copy_counting_helper.h"
#include "common/exception.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/connection_manager_interfaces.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/field_tasks.h"
#include "connection_manager/request.h"
#include "connection_manager/ties.h"
#include "network/end_point.h"

namespace Kestrova {
namespace {

// The message text of an error; empty for success, which has none.
std::string MessageOf(const Error& error) {
  const char* text = error.GetMessage().GetText();
  return text == nullptr ? std::string() : std::string(text);
}

using Testing::FakeStream;
using Testing::Hex;

constexpr uint64_t kLimit = 3;

// The fake stream with what these tests need of a real connection: writes that stay in flight
// until the test ends them, a peer address that can fail, and a count of shutdowns.
class ConnectionStream : public FakeStream {
 public:
  // Every later Write records its bytes and waits for ReleaseWrite.
  void HoldWrites() {
    const std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }

  // Waits for the `count`-th held write and returns the bytes of all held so far.
  std::vector<std::string> WaitForHeldWrites(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return held_bytes_.size() >= count; });
    return held_bytes_;
  }

  // The same for large writes: the count and the sizes, without copying the bytes.
  std::vector<std::size_t> WaitForHeldWriteSizes(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return held_bytes_.size() >= count; });
    std::vector<std::size_t> sizes;
    for (const std::string& bytes : held_bytes_) {
      sizes.push_back(bytes.size());
    }
    return sizes;
  }

  std::vector<std::string> HeldWrites() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_bytes_;
  }

  // Ends the oldest unreleased held write with `error`.
  void ReleaseWrite(const Error& error = Error()) {
    std::function<void(const Error&)> callback;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ASSERT_FALSE(held_callbacks_.empty());
      callback = std::move(held_callbacks_.front());
      held_callbacks_.erase(held_callbacks_.begin());
    }
    PostCompletion(std::move(callback), error);
  }

  void ThrowFromGetPeer(const Error& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    peer_error_ = error;
  }

  int Shutdowns() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return shutdowns_;
  }

  // The next Write stays inside the call, as a system call that takes its time would, until
  // LetWriteOn; then it goes on as any other.
  void StallNextWrite() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stall_ = Stall::kNext;
  }

  // Waits until a Write is stalled inside the call; false after the bound.
  bool WaitForStalledWrite() {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, Testing::kEventTimeout,
                               [&] { return stall_ == Stall::kInside; });
  }

  void LetWriteOn() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stall_ = Stall::kNone;
    condition_.notify_all();
  }

  void Write(const std::shared_ptr<Network::Buffers>& buffers,
             std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stall_ == Stall::kNext) {
        stall_ = Stall::kInside;
        condition_.notify_all();
        condition_.wait(lock, [&] { return stall_ != Stall::kInside; });
      }
      if (holding_) {
        std::string bytes;
        for (uint64_t i = 0; i < buffers->Size(); ++i) {
          const iovec* chunk = (*buffers)[i];
          bytes.append(static_cast<const char*>(chunk->iov_base), chunk->iov_len);
        }
        held_bytes_.push_back(std::move(bytes));
        held_callbacks_.push_back(std::move(callback));
        condition_.notify_all();
        return;
      }
    }
    FakeStream::Write(buffers, std::move(callback), deadline);
  }

  Network::EndPoint GetPeer() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (peer_error_) {
      throw *peer_error_;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
    }
    return Network::EndPoint("127.0.0.1:4711");
  }

  void Shutdown(const Error& reason) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++shutdowns_;
      condition_.notify_all();
    }
    FakeStream::Shutdown(reason);
  }

  // A watch waits for EndWatch; a later read takes its place, and it then ends with success.
  void WatchRead(std::function<void(const Error&)>&& callback,
                 const Clock::time_point& /*deadline*/) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    watch_ = std::move(callback);
    ++watches_;
  }

  void Read(const std::shared_ptr<Network::Buffers>& buffers,
            std::function<void(const Error&)>&& callback,
            const Clock::time_point& deadline) override {
    EndWatch(Error());
    FakeStream::Read(buffers, std::move(callback), deadline);
  }

  // Ends the pending watch, if any, with `error`: the peer's end as the socket reports it.
  void EndWatch(const Error& error) {
    std::function<void(const Error&)> watch;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      watch.swap(watch_);
    }
    if (watch) {
      PostCompletion(std::move(watch), error);
    }
  }

  int Watches() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return watches_;
  }

  int WaitForShutdowns(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return shutdowns_ >= count; });
    return shutdowns_;
  }

 private:
  enum class Stall {
    kNone,
    kNext,
    kInside
  };

  std::mutex mutex_;
  std::condition_variable condition_;
  Stall stall_ = Stall::kNone;
  std::function<void(const Error&)> watch_;
  int watches_ = 0;
  bool holding_ = false;
  std::vector<std::string> held_bytes_;
  std::vector<std::function<void(const Error&)>> held_callbacks_;
  std::optional<Error> peer_error_;
  int shutdowns_ = 0;
};

// Stands in for the connection manager: records every hand-back, with the bytes still unread
// at that moment, and may react to it the way the manager does (read the next type id and
// pass the next request on).
class FakeAcceptor : public AcceptorInterface {
 public:
  struct Serve {
    std::shared_ptr<Network::AsyncStream> stream;
    std::weak_ptr<Dispatcher> dispatcher;
    std::size_t unread = 0;
  };

  std::function<void()> on_serve;

  void ServeStream(const std::shared_ptr<Network::AsyncStream>& stream,
                   std::weak_ptr<Dispatcher> dispatcher) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      serves_.push_back(
          Serve{stream, std::move(dispatcher), static_cast<FakeStream&>(*stream).UnreadBytes()});
      condition_.notify_all();
    }
    if (on_serve) {
      on_serve();
    }
  }

  std::vector<Serve> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return serves_.size() >= count; });
    return serves_;
  }

  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return serves_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Serve> serves_;
};

// Handlers that keep their completion for the test to call later, so that no handler blocks a
// worker.
class HeldHandlers {
 public:
  void Keep(uint64_t invoke_id, BasicRequest::Completion completion) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_[invoke_id] = std::move(completion);
    ++started_;
    condition_.notify_all();
  }

  // Waits until `count` handlers have started; returns how many have.
  std::size_t WaitForStarted(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return started_ >= count; });
    return started_;
  }

  std::size_t Started() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

  // Completes the handler of `invoke_id` with `error`, on the calling thread.
  void Complete(uint64_t invoke_id, const Error& error = Error()) {
    BasicRequest::Completion completion;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      auto found = held_.find(invoke_id);
      ASSERT_NE(found, held_.end()) << "no handler held for " << invoke_id;
      completion = std::move(found->second);
      held_.erase(found);
    }
    completion(error);
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::map<uint64_t, BasicRequest::Completion> held_;
  std::size_t started_ = 0;
};

// A request with a u32 each way: the answer is the value plus one.
class HeldRequest : public BasicRequestT<0x5151> {
 public:
  explicit HeldRequest(HeldHandlers* handlers) {
    SetHandler([this, handlers](BasicRequest::Completion completion) {
      answer = value + 1;
      handlers->Keep(invokeId, std::move(completion));
    });
  }

  void SetPeer(const Network::EndPoint& endpoint) override { peer = endpoint.ToString(); }

  void SerializeRequestBody(RequestTaskBase& task) override { SerializeFields(task, value); }

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, answer); }

  uint32_t value = 0;
  uint32_t answer = 0;
  std::string peer;
};

// A request of the other kind than the short dispatcher's: its handler must never run.
class StreamKindRequest : public BasicRequestT<0x5252> {
 public:
  StreamKindRequest() {
    SetHandler([](const BasicRequest::Completion& /*completion*/) {
      ADD_FAILURE() << "the handler of a request of the wrong kind ran";
    });
  }

  bool IsStream() const override { return true; }
};

// A request with a u32 in and a string out of `size` bytes (made by the handler, which the
// test completes).
class LargeAnswerRequest : public BasicRequestT<0x5454> {
 public:
  LargeAnswerRequest(HeldHandlers* handlers, std::size_t size) {
    SetHandler([this, handlers, size](BasicRequest::Completion completion) {
      answer.assign(size, 'a');
      handlers->Keep(invokeId, std::move(completion));
    });
  }

  void SerializeRequestBody(RequestTaskBase& task) override { SerializeFields(task, value); }

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, answer); }

  uint32_t value = 0;
  std::string answer;
};

// A request whose body is three strings, held by its handler; the answer is their total size.
class LargeBodyRequest : public BasicRequestT<0x5555> {
 public:
  explicit LargeBodyRequest(HeldHandlers* handlers) {
    SetHandler([this, handlers](BasicRequest::Completion completion) {
      answer = static_cast<uint32_t>(first.size() + second.size() + third.size());
      handlers->Keep(invokeId, std::move(completion));
    });
  }

  void SerializeRequestBody(RequestTaskBase& task) override {
    SerializeFields(task, first, second, third);
  }

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, answer); }

  std::string first;
  std::string second;
  std::string third;
  uint32_t answer = 0;
};

// A request whose answer the test grows piece by piece, as a handler that builds a large answer
// would: each piece is counted against the connection's budget first. The handler keeps its
// completion in `handlers`; the answer on the wire is a u32.
class GrowingRequest : public BasicRequestT<0x5656> {
 public:
  explicit GrowingRequest(HeldHandlers* handlers) {
    SetHandler([this, handlers](BasicRequest::Completion completion) {
      handlers->Keep(invokeId, std::move(completion));
    });
  }

  // Asks for `bytes` more; a wait's end is recorded (see WaitForResumes). The test keeps the
  // request alive until then.
  AnswerRoom Grow(uint64_t bytes) {
    return HoldAnswerBytes(bytes, [this](bool counted) {
      const std::lock_guard<std::mutex> lock(mutex_);
      resumes_.push_back(counted);
      condition_.notify_all();
    });
  }

  // Waits for `count` ends of waits; returns whether each counted its bytes.
  std::vector<bool> WaitForResumes(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return resumes_.size() >= count; });
    return resumes_;
  }

  void SerializeRequestBody(RequestTaskBase& task) override { SerializeFields(task, value); }

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, answer); }

  uint32_t value = 0;
  uint32_t answer = 0;

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<bool> resumes_;
};

// A request whose response cannot be built: its body refuses to be sent.
class UnanswerableRequest : public BasicRequestT<0x5353> {
 public:
  UnanswerableRequest() {
    SetHandler([](const BasicRequest::Completion& completion) { completion(Error()); });
  }

  void SerializeResponseBody(RequestTaskBase& /*task*/) override {
    KESTROVA_THROW(0x9880B0, "Field is too large to send.");
  }
};

// The bytes that follow a request's type id: its invoke id and its value.
std::string RequestBytes(uint64_t invoke_id, uint32_t value) {
  std::string bytes(12, '\0');
  std::memcpy(bytes.data(), &invoke_id, 8);
  std::memcpy(bytes.data() + 8, &value, 4);
  return bytes;
}

struct Outcome {
  uint32_t code = 0;
  std::string message;
};

class CompletionLog {
 public:
  BasicRequest::Completion For(uint64_t invoke_id) {
    return [this, invoke_id](const Error& error) {
      const std::lock_guard<std::mutex> lock(mutex_);
      order_.push_back(invoke_id);
      outcomes_[invoke_id].push_back(Outcome{error.GetCode(), MessageOf(error)});
      condition_.notify_all();
    };
  }

  // Waits for `count` completions; returns the invoke ids in completion order.
  std::vector<uint64_t> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, Testing::kEventTimeout, [&] { return order_.size() >= count; });
    return order_;
  }

  std::vector<uint64_t> Order() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

  std::vector<Outcome> Of(uint64_t invoke_id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_[invoke_id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<uint64_t> order_;
  std::map<uint64_t, std::vector<Outcome>> outcomes_;
};

// Lets every task already posted, and what those post, run: the one-worker pool runs them in
// order, and each round reaches one hop further.
void SettlePool() {
  for (int round = 0; round < 4; ++round) {
    Testing::CountDown done(1);
    GetExecutionPool()->Post([&done] { done.Arrive(); });
    ASSERT_TRUE(done.Wait());
  }
}

class ShortResponseDispatcherTest : public ::testing::Test {
 protected:
  void MakeDispatcher(uint64_t limit) {
    dispatcher_ = MakeResponseDispatcher(false, stream_, &acceptor_, limit);
  }

  // Request `invoke_id` arrives the way the manager passes it on: its type id has just been
  // read (after the previous request handed the connection back), its invoke id and body are
  // on the wire.
  std::shared_ptr<HeldRequest> Arrive(uint64_t invoke_id, uint32_t value = 7) {
    auto request = std::make_shared<HeldRequest>(&handlers_);
    stream_->AddIncoming(RequestBytes(invoke_id, value));
    dispatcher_->ExecuteRequest(request, completions_.For(invoke_id));
    return request;
  }

  // The same with a request the test made, which must keep its handler in handlers_.
  void ArriveWith(const std::shared_ptr<HeldRequest>& request, uint64_t invoke_id) {
    stream_->AddIncoming(RequestBytes(invoke_id, 7));
    dispatcher_->ExecuteRequest(request, completions_.For(invoke_id));
  }

  // Requests 1..count, each after the previous one's hand-back, all of them admitted.
  void ArriveAdmitted(uint64_t count) {
    for (uint64_t id = 1; id <= count; ++id) {
      Arrive(id);
      ASSERT_EQ(acceptor_.WaitFor(id).size(), id);
    }
    ASSERT_EQ(handlers_.WaitForStarted(count), count);
  }

  // The response frame to request `invoke_id` with value 7.
  static std::string Answer(uint64_t invoke_id) {
    std::string bytes = Hex("00000000");
    bytes.append(reinterpret_cast<const char*>(&invoke_id), 8);
    return bytes + Hex("08000000");
  }

  Testing::StartedThreadPool pool_{1};
  std::shared_ptr<ConnectionStream> stream_ = std::make_shared<ConnectionStream>();
  FakeAcceptor acceptor_;
  HeldHandlers handlers_;
  CompletionLog completions_;
  std::shared_ptr<ResponseDispatcher> dispatcher_ =
      MakeResponseDispatcher(false, stream_, &acceptor_, kLimit);
};

TEST_F(ShortResponseDispatcherTest, AnswersInCompletionOrderOneWriteAtATime) {
  stream_->HoldWrites();
  ArriveAdmitted(2);

  handlers_.Complete(2);
  ASSERT_EQ(stream_->WaitForHeldWrites(1).size(), 1U);
  handlers_.Complete(1);
  SettlePool();
  // The first response is still being written: the second waits for it.
  EXPECT_EQ(stream_->HeldWrites(), std::vector<std::string>{Answer(2)});
  EXPECT_TRUE(completions_.Order().empty());

  stream_->ReleaseWrite();
  EXPECT_EQ(stream_->WaitForHeldWrites(2), (std::vector<std::string>{Answer(2), Answer(1)}));
  stream_->ReleaseWrite();
  EXPECT_EQ(completions_.WaitFor(2), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(completions_.Of(1)[0].code, 0U);
  EXPECT_EQ(completions_.Of(2)[0].code, 0U);
}

TEST_F(ShortResponseDispatcherTest, ResponsesCompletedDuringAWriteLeaveInOneWriteInOrder) {
  MakeDispatcher(5);
  stream_->HoldWrites();
  ArriveAdmitted(5);

  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWrites(1).size(), 1U);
  for (const uint64_t id : {4, 2, 3}) {
    handlers_.Complete(id);
  }
  SettlePool();
  EXPECT_EQ(stream_->HeldWrites().size(), 1U);

  stream_->ReleaseWrite();
  EXPECT_EQ(stream_->WaitForHeldWrites(2),
            (std::vector<std::string>{Answer(1), Answer(4) + Answer(2) + Answer(3)}));
  ASSERT_EQ(completions_.WaitFor(1).size(), 1U);
  SettlePool();
  EXPECT_EQ(completions_.Order(), std::vector<uint64_t>{1})
      << "completed before the write that carries it ended";

  stream_->ReleaseWrite();
  EXPECT_EQ(completions_.WaitFor(4), (std::vector<uint64_t>{1, 4, 2, 3}));
  // The writer goes on after a gathered write.
  handlers_.Complete(5);
  EXPECT_EQ(stream_->WaitForHeldWrites(3).back(), Answer(5));
  stream_->ReleaseWrite();
  ASSERT_EQ(completions_.WaitFor(5).size(), 5U);
  for (uint64_t id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(completions_.Of(id).size(), 1U);
    EXPECT_EQ(completions_.Of(id)[0].code, 0U);
  }
  EXPECT_EQ(stream_->Shutdowns(), 0);
}

// A pipelined client's requests are carried out one after the other, each handler's completion
// a pool task of its own, queued behind the others. The first answer's write ends at once and
// its end runs first; while other handlers still run, the writer waits behind the queued tasks
// instead of resting, so the answers they complete leave together.
TEST_F(ShortResponseDispatcherTest, AWriteEndingWhileHandlersRunWaitsForTheCompletionsQueued) {
  MakeDispatcher(4);
  ArriveAdmitted(4);
  // The pool's one worker is held until the three completions are queued behind one another.
  Testing::CountDown go(1);
  GetExecutionPool()->Post([&go] { EXPECT_TRUE(go.Wait()); });
  for (const uint64_t id : {1, 2, 3}) {
    GetExecutionPool()->Post([this, id] { handlers_.Complete(id); });
  }
  go.Arrive();
  ASSERT_EQ(completions_.WaitFor(3).size(), 3U);
  EXPECT_EQ(stream_->Writes(), (std::vector<std::string>{Answer(1), Answer(2) + Answer(3)}));

  // With no other handler running, the writer rests at once: the last answer is not held.
  handlers_.Complete(4);
  EXPECT_EQ(completions_.WaitFor(4), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(stream_->Writes().back(), Answer(4));
  EXPECT_EQ(stream_->Shutdowns(), 0);
}

// Starting a write makes its first attempt, the system call included, on the thread that
// starts it: a request of the connection completing meanwhile queues its answer behind that
// write instead of waiting for the call to return.
TEST_F(ShortResponseDispatcherTest, ARequestCompletingWhileAWriteStartsDoesNotWaitForIt) {
  ArriveAdmitted(2);
  stream_->StallNextWrite();
  std::thread writer([this] { handlers_.Complete(1); });
  ASSERT_TRUE(stream_->WaitForStalledWrite());
  Testing::CountDown queued(1);
  std::thread second([this, &queued] {
    handlers_.Complete(2);
    queued.Arrive();
  });
  const bool returned = queued.Wait();
  stream_->LetWriteOn();
  writer.join();
  second.join();
  EXPECT_TRUE(returned) << "the second request's completion waited for the write being started";

  EXPECT_EQ(completions_.WaitFor(2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(stream_->Written(), Answer(1) + Answer(2));
  EXPECT_EQ(stream_->Shutdowns(), 0);
}

TEST_F(ShortResponseDispatcherTest, ACompletionThatThrowsInAGatheredWriteStopsNoneBehindIt) {
  MakeDispatcher(5);
  stream_->HoldWrites();
  Testing::CapturedErrors errors;
  for (uint64_t id = 1; id <= 3; ++id) {
    stream_->AddIncoming(RequestBytes(id, 7));
    BasicRequest::Completion logged = completions_.For(id);
    if (id == 2) {
      logged = [logged](const Error& error) {
        logged(error);
        KESTROVA_THROW(0x980009, "Completion died.");
      };
    }
    dispatcher_->ExecuteRequest(std::make_shared<HeldRequest>(&handlers_), std::move(logged));
    ASSERT_EQ(acceptor_.WaitFor(id).size(), id);
  }
  ASSERT_EQ(handlers_.WaitForStarted(3), 3U);

  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWrites(1).size(), 1U);
  handlers_.Complete(2);
  handlers_.Complete(3);
  stream_->ReleaseWrite();
  EXPECT_EQ(stream_->WaitForHeldWrites(2).back(), Answer(2) + Answer(3));
  stream_->ReleaseWrite();

  // The completions of one write run together, each on its own: the one that throws is
  // printed by the pool, and the one behind it still runs.
  EXPECT_EQ(completions_.WaitFor(3), (std::vector<uint64_t>{1, 2, 3}));
  const std::vector<std::string> lines = errors.WaitForLines(1);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("Completion died."), std::string::npos) << lines[0];
  EXPECT_EQ(stream_->Shutdowns(), 0);
}

TEST_F(ShortResponseDispatcherTest, AFailedGatheredWriteFailsItsResponsesAndThoseBehindThem) {
  MakeDispatcher(5);
  stream_->HoldWrites();
  ArriveAdmitted(5);

  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWrites(1).size(), 1U);
  handlers_.Complete(3);
  handlers_.Complete(2);
  SettlePool();
  stream_->ReleaseWrite();
  ASSERT_EQ(stream_->WaitForHeldWrites(2),
            (std::vector<std::string>{Answer(1), Answer(3) + Answer(2)}));
  handlers_.Complete(4);
  SettlePool();
  stream_->ReleaseWrite(KESTROVA_ERROR(0x980190, "Peer disconnected."));

  ASSERT_EQ(completions_.WaitFor(4).size(), 4U);
  EXPECT_EQ(completions_.Of(1)[0].code, 0U);
  for (const uint64_t id : {3, 2, 4}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(completions_.Of(id).size(), 1U);
    EXPECT_EQ(completions_.Of(id)[0].code, 0x980190U);
  }
  EXPECT_EQ(stream_->Shutdowns(), 1);
  handlers_.Complete(5);
  ASSERT_EQ(completions_.WaitFor(5).size(), 5U);
  EXPECT_EQ(completions_.Of(5)[0].code, 0x980190U);
  SettlePool();
  EXPECT_EQ(stream_->HeldWrites().size(), 2U);
  EXPECT_EQ(completions_.Order().size(), 5U);
}

TEST_F(ShortResponseDispatcherTest, AResponseOfSeveralStepsIsWrittenAloneInItsTurn) {
  // Its answer goes out in two writes with a step between them: nothing queued behind it may
  // be sent before both.
  class TwoStepRequest : public HeldRequest {
   public:
    using HeldRequest::HeldRequest;

    void SerializeResponseBody(RequestTaskBase& task) override {
      SerializeFields(task, answer);
      task.AddChild(std::make_shared<CallbackTask>(nullptr));
      SerializeFields(task, value);
    }
  };

  MakeDispatcher(5);
  stream_->HoldWrites();
  for (uint64_t id = 1; id <= 4; ++id) {
    if (id == 3) {
      ArriveWith(std::make_shared<TwoStepRequest>(&handlers_), id);
    } else {
      ArriveWith(std::make_shared<HeldRequest>(&handlers_), id);
    }
    ASSERT_EQ(acceptor_.WaitFor(id).size(), id);
  }
  ASSERT_EQ(handlers_.WaitForStarted(4), 4U);

  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWrites(1).size(), 1U);
  for (const uint64_t id : {2, 3, 4}) {
    handlers_.Complete(id);
  }
  SettlePool();
  for (std::size_t released = 1; released <= 4; ++released) {
    stream_->ReleaseWrite();
    ASSERT_EQ(stream_->WaitForHeldWrites(released + 1).size(), released + 1);
  }
  stream_->ReleaseWrite();
  EXPECT_EQ(completions_.WaitFor(4), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(stream_->HeldWrites(), (std::vector<std::string>{Answer(1), Answer(2), Answer(3),
                                                             Hex("07000000"), Answer(4)}));
  for (uint64_t id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(completions_.Of(id)[0].code, 0U);
  }
}

TEST_F(ShortResponseDispatcherTest, AResponseThatCannotBeBuiltEndsTheBatchBeforeIt) {
  MakeDispatcher(5);
  stream_->HoldWrites();
  Arrive(1);
  ASSERT_EQ(acceptor_.WaitFor(1).size(), 1U);
  ASSERT_EQ(handlers_.WaitForStarted(1), 1U);
  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWrites(1).size(), 1U);

  // While 1 is being written: 2 completes, 3 cannot be answered, 4 completes.
  Arrive(2);
  ASSERT_EQ(acceptor_.WaitFor(2).size(), 2U);
  ASSERT_EQ(handlers_.WaitForStarted(2), 2U);
  handlers_.Complete(2);
  stream_->AddIncoming(Hex("0300000000000000"));
  dispatcher_->ExecuteRequest(std::make_shared<UnanswerableRequest>(), completions_.For(3));
  ASSERT_EQ(acceptor_.WaitFor(3).size(), 3U);
  Arrive(4);
  ASSERT_EQ(acceptor_.WaitFor(4).size(), 4U);
  ASSERT_EQ(handlers_.WaitForStarted(3), 3U);
  handlers_.Complete(4);
  SettlePool();

  stream_->ReleaseWrite();
  ASSERT_EQ(stream_->WaitForHeldWrites(2), (std::vector<std::string>{Answer(1), Answer(2)}));
  stream_->ReleaseWrite();
  ASSERT_EQ(completions_.WaitFor(4).size(), 4U);
  EXPECT_EQ(completions_.Of(1)[0].code, 0U);
  EXPECT_EQ(completions_.Of(2)[0].code, 0U);
  EXPECT_EQ(completions_.Of(3)[0].code, 0x9880B0U);
  EXPECT_EQ(completions_.Of(4)[0].code, 0x9880B0U);
  SettlePool();
  EXPECT_EQ(stream_->HeldWrites().size(), 2U);
  EXPECT_EQ(stream_->Shutdowns(), 1);
}

TEST_F(ShortResponseDispatcherTest, AHandlerErrorIsAnsweredByItsCodeAndTheRequestSucceeds) {
  stream_->HoldWrites();
  ArriveAdmitted(1);

  handlers_.Complete(1, KESTROVA_ERROR(0x98006A, "No such file."));
  EXPECT_EQ(stream_->WaitForHeldWrites(1),
            std::vector<std::string>{Hex("6A009800 0100000000000000")});
  SettlePool();
  EXPECT_TRUE(completions_.Order().empty()) << "completed before its response was written";

  stream_->ReleaseWrite();
  ASSERT_EQ(completions_.WaitFor(1).size(), 1U);
  EXPECT_EQ(completions_.Of(1)[0].code, 0U);
  // Only the request failed, not the connection.
  EXPECT_EQ(stream_->Shutdowns(), 0);
}

TEST_F(ShortResponseDispatcherTest, ReadsOnlyLimitBodiesUntilAResponseIsWritten) {
  ArriveAdmitted(kLimit);
  Arrive(kLimit + 1);
  SettlePool();
  // Its type id was read (that is how it arrived), but not its invoke id or body, and the
  // connection is not handed back for another id.
  EXPECT_EQ(stream_->UnreadBytes(), 12U);
  EXPECT_EQ(acceptor_.Count(), kLimit);
  EXPECT_EQ(handlers_.Started(), kLimit);
  // Nobody reads the connection now: it is watched (and read ahead) for its client's end.
  EXPECT_EQ(stream_->Watches(), 1);

  handlers_.Complete(2);
  ASSERT_EQ(acceptor_.WaitFor(kLimit + 1).size(), kLimit + 1);
  EXPECT_EQ(handlers_.WaitForStarted(kLimit + 1), kLimit + 1);
  EXPECT_EQ(stream_->UnreadBytes(), 0U);
  EXPECT_EQ(completions_.Order(), std::vector<uint64_t>{2});

  for (const uint64_t id : {1, 3, 4}) {
    handlers_.Complete(id);
  }
  EXPECT_EQ(completions_.WaitFor(4).size(), 4U);
  // Responses that complete during a write may share the next one: count the bytes.
  EXPECT_EQ(stream_->Written(), Answer(2) + Answer(1) + Answer(3) + Answer(4));
}

TEST_F(ShortResponseDispatcherTest, AFailedWriteFailsTheQueuedResponsesAndEveryLaterOne) {
  MakeDispatcher(5);
  stream_->HoldWrites();
  ArriveAdmitted(5);

  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWrites(1).size(), 1U);
  for (const uint64_t id : {2, 3, 4}) {
    handlers_.Complete(id);
  }
  stream_->ReleaseWrite(KESTROVA_ERROR(0x980190, "Peer disconnected."));
  ASSERT_EQ(completions_.WaitFor(4).size(), 4U);
  for (const uint64_t id : {1, 2, 3, 4}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(completions_.Of(id).size(), 1U);
    EXPECT_EQ(completions_.Of(id)[0].code, 0x980190U);
  }
  EXPECT_EQ(stream_->Shutdowns(), 1);

  handlers_.Complete(5);
  ASSERT_EQ(completions_.WaitFor(5).size(), 5U);
  EXPECT_EQ(completions_.Of(5)[0].code, 0x980190U);
  // A second failure does not shut the stream again.
  dispatcher_->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
  SettlePool();
  EXPECT_EQ(stream_->HeldWrites().size(), 1U);
  EXPECT_TRUE(stream_->Writes().empty());
  EXPECT_EQ(stream_->Shutdowns(), 1);
  EXPECT_EQ(completions_.Order().size(), 5U);
}

TEST_F(ShortResponseDispatcherTest, RefusesWhatItCannotCarry) {
  struct Row {
    const char* name;
    std::function<void()> before;
    bool long_request;
    uint32_t code;
    const char* message;
  };

  const Error finished = KESTROVA_ERROR(0x980009, "Connection manager finished job.");
  const Row rows[] = {
      {"the stream is gone", [this] { stream_.reset(); }, false, 0x980009, "Canceled."},
      {"the dispatcher is shut down", [this, &finished] { dispatcher_->Shutdown(finished); }, false,
       0x980009, "Canceled."},
      {"a long request", [] {}, true, 0x98001F, "Can't execute LongRequest"},
  };
  uint64_t invoke_id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++invoke_id;
    stream_ = std::make_shared<ConnectionStream>();
    MakeDispatcher(1);
    const std::weak_ptr<ConnectionStream> watched = stream_;
    row.before();
    if (row.long_request) {
      dispatcher_->ExecuteRequest(std::shared_ptr<LongRequest>(), completions_.For(invoke_id));
    } else {
      dispatcher_->ExecuteRequest(std::make_shared<HeldRequest>(&handlers_),
                                  completions_.For(invoke_id));
    }
    ASSERT_EQ(completions_.WaitFor(invoke_id).size(), invoke_id);
    EXPECT_EQ(completions_.Of(invoke_id)[0].code, row.code);
    EXPECT_EQ(completions_.Of(invoke_id)[0].message, row.message);
    if (const std::shared_ptr<ConnectionStream> stream = watched.lock()) {
      EXPECT_TRUE(stream->ReadSizes().empty());
    }
  }
  EXPECT_EQ(handlers_.Started(), 0U);
}

TEST_F(ShortResponseDispatcherTest, AnswersARequestOfTheOtherKindAndStopsReading) {
  stream_->AddIncoming(Hex("0900000000000000"));
  dispatcher_->ExecuteRequest(std::make_shared<StreamKindRequest>(), completions_.For(9));

  ASSERT_EQ(completions_.WaitFor(1).size(), 1U);
  EXPECT_EQ(completions_.Of(9)[0].code, 0U);
  EXPECT_EQ(stream_->Writes(), std::vector<std::string>{Hex("95019800 0900000000000000")});
  SettlePool();
  EXPECT_EQ(acceptor_.Count(), 0U);
}

TEST_F(ShortResponseDispatcherTest, HandsTheConnectionBackOncePerRequestAfterItsBody) {
  const std::shared_ptr<HeldRequest> first = Arrive(1);
  ASSERT_EQ(acceptor_.WaitFor(1).size(), 1U);
  const std::shared_ptr<HeldRequest> second = Arrive(2);
  const std::vector<FakeAcceptor::Serve> serves = acceptor_.WaitFor(2);
  ASSERT_EQ(handlers_.WaitForStarted(2), 2U);
  SettlePool();

  ASSERT_EQ(acceptor_.Count(), 2U);
  for (const FakeAcceptor::Serve& serve : serves) {
    EXPECT_EQ(serve.stream, stream_);
    EXPECT_EQ(serve.dispatcher.lock(), dispatcher_);
    EXPECT_EQ(serve.unread, 0U) << "handed back before its body was read";
  }
  EXPECT_EQ(first->peer, "127.0.0.1:4711");
  EXPECT_EQ(second->peer, "127.0.0.1:4711");

  handlers_.Complete(1);
  handlers_.Complete(2);
  ASSERT_EQ(completions_.WaitFor(2).size(), 2U);
  EXPECT_EQ(acceptor_.Count(), 2U);
}

// From its admission to its answer, a request's completion is handed from step to step by
// moving it; the one copy is the handler's own, whose type takes the completion by value. Each
// step wraps the completion in one of its own, so every copy on the way clones them all.
TEST_F(ShortResponseDispatcherTest, CopiesARequestsCompletionOnlyForItsHandler) {
  auto copies = std::make_shared<std::atomic<int>>(0);
  auto request = std::make_shared<HeldRequest>(&handlers_);
  stream_->AddIncoming(RequestBytes(1, 7));
  dispatcher_->ExecuteRequest(request,
                              Testing::CopyCountingCompletion(copies, completions_.For(1)));
  ASSERT_EQ(handlers_.WaitForStarted(1), 1U);
  handlers_.Complete(1);
  ASSERT_EQ(completions_.WaitFor(1).size(), 1U);
  EXPECT_EQ(completions_.Of(1)[0].code, 0U);
  EXPECT_EQ(stream_->Written(), Answer(1));
  EXPECT_EQ(copies->load(), 1);
}

TEST_F(ShortResponseDispatcherTest, FailuresBeforeTheHandlerFailTheRequestAndCloseTheStream) {
  struct Row {
    const char* name;
    std::function<void(ConnectionStream&)> script;
    uint32_t code;
  };

  const Error peer_error = KESTROVA_ERROR(0x9800DD, "getpeername failed.");
  const Row rows[] = {
      {"the peer cannot be read",
       [&peer_error](ConnectionStream& stream) {
         stream.ThrowFromGetPeer(peer_error);
         stream.AddIncoming(RequestBytes(1, 7));
       },
       0x9800DD},
      {"the body is cut short",
       [](ConnectionStream& stream) {
         stream.AddIncoming(RequestBytes(1, 7).substr(0, 10));
         stream.CloseIncoming();
       },
       0x980190},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = std::make_shared<ConnectionStream>();
    CompletionLog completions;
    const std::shared_ptr<ResponseDispatcher> dispatcher =
        MakeResponseDispatcher(false, stream, &acceptor_, kLimit);
    row.script(*stream);
    dispatcher->ExecuteRequest(std::make_shared<HeldRequest>(&handlers_), completions.For(1));
    ASSERT_EQ(completions.WaitFor(1).size(), 1U);
    EXPECT_EQ(completions.Of(1)[0].code, row.code);
    SettlePool();
    EXPECT_EQ(stream->Shutdowns(), 1);
    EXPECT_TRUE(stream->Writes().empty());
  }
  EXPECT_EQ(handlers_.Started(), 0U);
}

TEST_F(ShortResponseDispatcherTest, AResponseThatCannotBeBuiltFailsLikeAFailedWrite) {
  stream_->AddIncoming(Hex("0100000000000000"));
  dispatcher_->ExecuteRequest(std::make_shared<UnanswerableRequest>(), completions_.For(1));

  ASSERT_EQ(completions_.WaitFor(1).size(), 1U);
  EXPECT_EQ(completions_.Of(1)[0].code, 0x9880B0U);
  SettlePool();
  EXPECT_EQ(stream_->Shutdowns(), 1);
  EXPECT_TRUE(stream_->Writes().empty());
}

// Unwritten responses count against the connection's byte budget from their handler's
// completion until they are written: a client that asks for large answers and reads none is
// not read further once they exceed the budget (its small requests alone never would), and
// is read again as soon as one has been written. Another connection is answered meanwhile.
TEST_F(ShortResponseDispatcherTest, UnwrittenResponsesPauseReadingUntilTheyAreWritten) {
  static constexpr std::size_t kAnswer = ResponseDispatcher::kByteBudget / 2 + 1;
  MakeDispatcher(5);
  stream_->HoldWrites();
  const auto arrive = [this](uint64_t invoke_id) {
    stream_->AddIncoming(RequestBytes(invoke_id, 7));
    dispatcher_->ExecuteRequest(std::make_shared<LargeAnswerRequest>(&handlers_, kAnswer),
                                completions_.For(invoke_id));
  };
  arrive(1);
  ASSERT_EQ(acceptor_.WaitFor(1).size(), 1U);
  ASSERT_EQ(handlers_.WaitForStarted(1), 1U);
  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWriteSizes(1).size(), 1U);
  // One unwritten answer: within the budget.
  arrive(2);
  ASSERT_EQ(acceptor_.WaitFor(2).size(), 2U);
  ASSERT_EQ(handlers_.WaitForStarted(2), 2U);
  handlers_.Complete(2);
  SettlePool();
  // Two unwritten answers exceed it: request 3 is read and runs, the next id is not read.
  arrive(3);
  ASSERT_EQ(handlers_.WaitForStarted(3), 3U);
  SettlePool();
  EXPECT_EQ(acceptor_.Count(), 2U) << "read on with two unwritten answers over the budget";

  {
    SCOPED_TRACE("another connection");
    auto good_stream = std::make_shared<ConnectionStream>();
    FakeAcceptor good_acceptor;
    HeldHandlers good_handlers;
    CompletionLog good_completions;
    std::shared_ptr<ResponseDispatcher> good =
        MakeResponseDispatcher(false, good_stream, &good_acceptor, kLimit);
    good_stream->AddIncoming(RequestBytes(9, 7));
    good->ExecuteRequest(std::make_shared<HeldRequest>(&good_handlers), good_completions.For(9));
    ASSERT_EQ(good_handlers.WaitForStarted(1), 1U);
    good_handlers.Complete(9);
    ASSERT_EQ(good_completions.WaitFor(1).size(), 1U);
    EXPECT_EQ(good_stream->Writes(), std::vector<std::string>{Answer(9)});
    EXPECT_EQ(good_acceptor.Count(), 1U);
    // Nothing of that connection is left on the pool when its acceptor goes.
    SettlePool();
  }

  // The first answer written: back within the budget, the connection is read again.
  stream_->ReleaseWrite();
  EXPECT_EQ(acceptor_.WaitFor(3).size(), 3U);
  EXPECT_EQ(stream_->WaitForHeldWriteSizes(2),
            (std::vector<std::size_t>{16 + kAnswer, 16 + kAnswer}));
  handlers_.Complete(3);
  stream_->ReleaseWrite();
  ASSERT_EQ(stream_->WaitForHeldWriteSizes(3).size(), 3U);
  stream_->ReleaseWrite();
  EXPECT_EQ(completions_.WaitFor(3), (std::vector<uint64_t>{1, 2, 3}));
}

// What a request read counts against the budget while its handler runs: a client whose
// requests carry large bodies and whose handlers take their time is not read further once
// those bodies exceed the budget, and is read again once one of them has been answered.
TEST_F(ShortResponseDispatcherTest, LargeRequestBodiesPauseReadingWhileTheirHandlersRun) {
  // Three of the largest strings a request may carry: one such request stays within the
  // budget, two exceed it.
  static constexpr uint32_t kPart = kMaxReceivedStringSize;
  static_assert(3 * uint64_t{kPart} < ResponseDispatcher::kByteBudget &&
                6 * uint64_t{kPart} > ResponseDispatcher::kByteBudget);
  MakeDispatcher(5);
  const std::string part(kPart, 'b');
  std::vector<std::shared_ptr<LargeBodyRequest>> requests;
  const auto arrive = [&](uint64_t invoke_id) {
    std::string bytes(reinterpret_cast<const char*>(&invoke_id), sizeof invoke_id);
    for (int field = 0; field < 3; ++field) {
      bytes.append(reinterpret_cast<const char*>(&kPart), sizeof kPart).append(part);
    }
    stream_->AddIncoming(bytes);
    requests.push_back(std::make_shared<LargeBodyRequest>(&handlers_));
    dispatcher_->ExecuteRequest(std::shared_ptr<BasicRequest>(requests.back()),
                                completions_.For(invoke_id));
  };
  arrive(1);
  ASSERT_EQ(acceptor_.WaitFor(1).size(), 1U) << "not read on within the budget";
  ASSERT_EQ(handlers_.WaitForStarted(1), 1U);
  arrive(2);
  ASSERT_EQ(handlers_.WaitForStarted(2), 2U);
  SettlePool();
  EXPECT_EQ(acceptor_.Count(), 1U) << "read on with two large bodies held";
  EXPECT_EQ(requests[1]->third, part);

  // The first one answered: back within the budget, the connection is read again.
  handlers_.Complete(1);
  EXPECT_EQ(acceptor_.WaitFor(2).size(), 2U);
  handlers_.Complete(2);
  EXPECT_EQ(completions_.WaitFor(2), (std::vector<uint64_t>{1, 2}));
  ASSERT_EQ(stream_->Writes().size(), 2U);
  uint32_t answered = 0;
  std::memcpy(&answered, stream_->Writes()[0].data() + 12, sizeof answered);
  EXPECT_EQ(answered, 3 * kPart);
}

// A paused connection is still watched: a client that asked for large answers, read none and
// went away ends its held requests at once (their handlers see the connection closed), instead
// of when the writer next tries, after they all ran for nobody.
TEST_F(ShortResponseDispatcherTest, APausedConnectionWhoseClientGoesEndsItsHeldRequests) {
  static constexpr std::size_t kAnswer = ResponseDispatcher::kByteBudget / 2 + 1;
  MakeDispatcher(5);
  stream_->HoldWrites();
  std::vector<std::shared_ptr<LargeAnswerRequest>> requests;
  const auto arrive = [this, &requests](uint64_t invoke_id) {
    stream_->AddIncoming(RequestBytes(invoke_id, 7));
    requests.push_back(std::make_shared<LargeAnswerRequest>(&handlers_, kAnswer));
    dispatcher_->ExecuteRequest(std::shared_ptr<BasicRequest>(requests.back()),
                                completions_.For(invoke_id));
  };
  arrive(1);
  ASSERT_EQ(handlers_.WaitForStarted(1), 1U);
  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWriteSizes(1).size(), 1U);
  arrive(2);
  ASSERT_EQ(handlers_.WaitForStarted(2), 2U);
  handlers_.Complete(2);
  SettlePool();
  EXPECT_EQ(stream_->Watches(), 0) << "watched while it was read";
  // Over the budget: request 3 runs, the connection is not read on, and is watched instead.
  arrive(3);
  ASSERT_EQ(handlers_.WaitForStarted(3), 3U);
  SettlePool();
  EXPECT_EQ(acceptor_.Count(), 2U);
  EXPECT_EQ(stream_->Watches(), 1);
  EXPECT_FALSE(requests.back()->IsConnectionClosed());

  stream_->EndWatch(KESTROVA_ERROR(0x980003, "Connection reset by peer."));
  EXPECT_EQ(stream_->WaitForShutdowns(1), 1);
  EXPECT_TRUE(requests.back()->IsConnectionClosed());
  // What is held ends with the connection: the held write fails, the rest follow.
  stream_->ReleaseWrite(KESTROVA_ERROR(0x980003, "Connection reset by peer."));
  handlers_.Complete(3);
  EXPECT_EQ(completions_.WaitFor(3).size(), 3U);
}

// The same while a request waits for a permit: the client's end, seen by the watch, ends the
// admitted requests and the one waiting, which never starts.
TEST_F(ShortResponseDispatcherTest, AConnectionWaitingForAPermitWhoseClientGoesEndsItsRequests) {
  ArriveAdmitted(kLimit);
  Arrive(kLimit + 1);
  SettlePool();
  ASSERT_EQ(stream_->Watches(), 1);
  stream_->EndWatch(KESTROVA_ERROR(0x980003, "Connection reset by peer."));
  EXPECT_EQ(stream_->WaitForShutdowns(1), 1);
  for (uint64_t id = 1; id <= kLimit; ++id) {
    handlers_.Complete(id);
  }
  EXPECT_EQ(completions_.WaitFor(kLimit + 1).size(), kLimit + 1);
  EXPECT_EQ(handlers_.Started(), kLimit);
}

// An answer being built that does not fit beside the unwritten ones waits, and goes on once
// the client has read them; only one that alone exceeds the budget is refused. The end of the
// connection ends the waits, with nothing counted.
TEST_F(ShortResponseDispatcherTest, AnAnswerThatDoesNotFitWaitsUntilTheClientHasReadTheOthers) {
  using Room = BasicRequest::AnswerRoom;
  static constexpr uint64_t kQuarter = ResponseDispatcher::kByteBudget / 4;
  MakeDispatcher(5);
  stream_->HoldWrites();
  // An answer of half the budget, unread.
  stream_->AddIncoming(RequestBytes(1, 7));
  dispatcher_->ExecuteRequest(
      std::make_shared<LargeAnswerRequest>(&handlers_, ResponseDispatcher::kByteBudget / 2 + 1),
      completions_.For(1));
  ASSERT_EQ(handlers_.WaitForStarted(1), 1U);
  handlers_.Complete(1);
  ASSERT_EQ(stream_->WaitForHeldWriteSizes(1).size(), 1U);

  const auto arrive = [this](uint64_t invoke_id) {
    auto request = std::make_shared<GrowingRequest>(&handlers_);
    stream_->AddIncoming(RequestBytes(invoke_id, 7));
    dispatcher_->ExecuteRequest(request, completions_.For(invoke_id));
    EXPECT_EQ(handlers_.WaitForStarted(invoke_id), invoke_id);
    return request;
  };
  const std::shared_ptr<GrowingRequest> growing = arrive(2);
  EXPECT_EQ(growing->Grow(kQuarter), Room::kHeld);
  EXPECT_EQ(growing->Grow(kQuarter), Room::kWait) << "refused beside an unread answer";
  SettlePool();
  EXPECT_TRUE(growing->WaitForResumes(0).empty());

  // The client reads the first answer: the wait ends with the bytes counted.
  stream_->ReleaseWrite();
  EXPECT_EQ(growing->WaitForResumes(1), std::vector<bool>{true});
  EXPECT_EQ(growing->HeldAnswerBytes(), 2 * kQuarter);

  // More than the budget for one answer alone is refused at once.
  const std::shared_ptr<GrowingRequest> alone_too_large = arrive(3);
  EXPECT_EQ(alone_too_large->Grow(ResponseDispatcher::kByteBudget + 1), Room::kRefused);

  // A wait the connection's end cuts short counts nothing.
  const std::shared_ptr<GrowingRequest> cut = arrive(4);
  EXPECT_EQ(cut->Grow(3 * kQuarter), Room::kWait);
  dispatcher_->Shutdown(KESTROVA_ERROR(0x980003, "Connection reset by peer."));
  EXPECT_EQ(cut->WaitForResumes(1), std::vector<bool>{false});
  EXPECT_EQ(cut->HeldAnswerBytes(), 0U);
  for (uint64_t invoke_id : {2, 3, 4}) {
    handlers_.Complete(invoke_id);
  }
  EXPECT_EQ(completions_.WaitFor(4).size(), 4U);
}

// Answers being built may all stand still holding parts of the budget: the first that finds no
// room (the grower) still grows past the others' parts (only unread answers stop it), so one of
// them always finishes and the others go on once the client has read it.
TEST_F(ShortResponseDispatcherTest, AnswersBeingBuiltThatFillTheBudgetTogetherStillFinish) {
  using Room = BasicRequest::AnswerRoom;
  // Four of them fill the budget, with room left for the requests' own bytes.
  static constexpr uint64_t kPiece = ResponseDispatcher::kByteBudget / 4 - 1024;
  MakeDispatcher(5);
  std::vector<std::shared_ptr<GrowingRequest>> growing;
  for (uint64_t invoke_id = 1; invoke_id <= 2; ++invoke_id) {
    growing.push_back(std::make_shared<GrowingRequest>(&handlers_));
    stream_->AddIncoming(RequestBytes(invoke_id, 7));
    dispatcher_->ExecuteRequest(growing.back(), completions_.For(invoke_id));
    ASSERT_EQ(handlers_.WaitForStarted(invoke_id), invoke_id);
  }
  // Half of the budget taken by both: the next to ask grows on alone, the other one waits.
  EXPECT_EQ(growing[0]->Grow(kPiece), Room::kHeld);
  EXPECT_EQ(growing[1]->Grow(kPiece), Room::kHeld);
  EXPECT_EQ(growing[0]->Grow(kPiece), Room::kHeld);
  EXPECT_EQ(growing[1]->Grow(kPiece), Room::kWait);
  // Past the other's part, up to a whole budget of its own: otherwise neither could finish.
  for (int piece = 0; piece < 2; ++piece) {
    EXPECT_EQ(growing[0]->Grow(kPiece), Room::kHeld) << "no answer being built could finish";
  }
  // The first is answered and read: the second goes on.
  handlers_.Complete(1);
  EXPECT_EQ(growing[1]->WaitForResumes(1), std::vector<bool>{true});
  handlers_.Complete(2);
  EXPECT_EQ(completions_.WaitFor(2), (std::vector<uint64_t>{1, 2}));
  for (uint64_t invoke_id : {1, 2}) {
    EXPECT_EQ(completions_.Of(invoke_id)[0].code, 0U);
  }
}

TEST(ShortResponseDispatcherConcurrencyTest, EveryRequestIsAnsweredOnceUnderLoad) {
  const Testing::StartedThreadPool pool(4);
  constexpr uint64_t kRequests = 60;
  auto stream = std::make_shared<ConnectionStream>();
  FakeAcceptor acceptor;
  CompletionLog completions;
  HeldHandlers unused;
  std::shared_ptr<ResponseDispatcher> dispatcher =
      MakeResponseDispatcher(false, stream, &acceptor, kLimit);

  // Handlers finish on the pool, in whatever order the workers take them; every third fails.
  class PooledRequest : public HeldRequest {
   public:
    PooledRequest(HeldHandlers* handlers, const Error& failure) : HeldRequest(handlers) {
      SetHandler([this, failure](BasicRequest::Completion completion) {
        answer = value + 1;
        const Error outcome = invokeId % 3 == 0 ? failure : Error();
        GetExecutionPool()->Post(
            [completion = std::move(completion), outcome] { completion(outcome); });
      });
    }
  };

  const Error no_such_file = KESTROVA_ERROR(0x98006A, "No such file.");
  std::atomic<uint64_t> next{1};
  // The arrival after the last request's hand-back finds nothing more to pass on; the test
  // waits for it, since it refers to this test's locals.
  Testing::CountDown arrivals_done(1);
  const auto arrive = [&] {
    const uint64_t id = next.fetch_add(1);
    if (id > kRequests) {
      arrivals_done.Arrive();
      return;
    }
    stream->AddIncoming(RequestBytes(id, static_cast<uint32_t>(id * 10)));
    dispatcher->ExecuteRequest(std::make_shared<PooledRequest>(&unused, no_such_file),
                               completions.For(id));
  };
  // The manager reads the next type id once the connection is handed back.
  acceptor.on_serve = [&] {
    GetExecutionPool()->Post(arrive);
  };
  arrive();

  ASSERT_EQ(completions.WaitFor(kRequests).size(), kRequests);
  // One write may carry several responses: walk the frames of everything written.
  std::map<uint64_t, uint32_t> answers;
  const std::string written = stream->Written();
  std::size_t offset = 0;
  while (offset < written.size()) {
    ASSERT_GE(written.size() - offset, 12U);
    uint32_t code = 0;
    uint64_t id = 0;
    std::memcpy(&code, written.data() + offset, 4);
    std::memcpy(&id, written.data() + offset + 4, 8);
    offset += 12;
    uint32_t answer = 0;
    if (id % 3 == 0) {
      EXPECT_EQ(code, 0x98006AU) << id;
    } else {
      EXPECT_EQ(code, 0U) << id;
      ASSERT_GE(written.size() - offset, 4U);
      std::memcpy(&answer, written.data() + offset, 4);
      offset += 4;
      EXPECT_EQ(answer, id * 10 + 1);
    }
    EXPECT_TRUE(answers.emplace(id, answer).second) << "answered twice: " << id;
  }
  EXPECT_EQ(answers.size(), kRequests);
  for (uint64_t id = 1; id <= kRequests; ++id) {
    ASSERT_EQ(completions.Of(id).size(), 1U) << id;
    EXPECT_EQ(completions.Of(id)[0].code, 0U) << id;
  }
  ASSERT_TRUE(arrivals_done.Wait());
  EXPECT_EQ(stream->UnreadBytes(), 0U);
  EXPECT_EQ(stream->Shutdowns(), 0);
}

}  // namespace
}  // namespace Kestrova
