/*
 * Drives a long request handler over a fake stream and checks the bytes written, the completions
 * and what becomes of the connection. A recording stream wraps the fake one and notes the
 * shutdowns, while sinks installed for the process capture the trace output. Work may finish on
 * pool threads, so the helpers guard their state with a mutex and the tests wait on conditions
 * instead of sleeping. Each test drops its own reference to the handler and then waits for its
 * destruction, because the handler reports to objects on the test's stack.
 */
#include "connection_manager/long_request_handler.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "common/trace.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/recording_stream_helper.h"
#include "connection_manager/request.h"

namespace Kestrova {
namespace {

using Testing::FakeStream;
using ::testing::HasSubstr;
using Testing::Hex;
using Testing::kEventTimeout;
using Testing::RecordingStream;
using Testing::StreamRecord;

// Collects the print sink and the error sink, rendered, until destroyed.
class CapturedOutput {
 public:
  CapturedOutput() {
    // Both lambdas hold this object's address and may be called from pool threads, hence the lock
    // around each push.
    Trace::SetOutputSinks(
        [this](Trace::Text&& text, Trace::ParamsFeeder&& params) {
          const std::lock_guard<std::mutex> lock(mutex_);
          printed_.push_back(Trace::Render(text, params));
        },
        [this](Trace::Text&& text, Trace::ParamsFeeder&& params) {
          const std::lock_guard<std::mutex> lock(mutex_);
          errors_.push_back(Trace::Render(text, params));
        });
  }

  // A copy would not be the object the sinks write to, and its destructor would remove the sinks
  // of the original.
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // The sinks go before the members do, so that later output does not reach a destroyed vector.
  ~CapturedOutput() { Trace::SetOutputSinks(nullptr, nullptr); }

  // Returns a copy made under the lock; the caller can inspect it while more output arrives.
  std::vector<std::string> Printed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return printed_;
  }

  std::vector<std::string> Errors() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> printed_;
  std::vector<std::string> errors_;
};

// Every call of a completion, and the moment the handler is gone.
class Calls {
 public:
  // The returned function keeps a bare pointer to this object, which must outlive every handler it
  // is given to.
  std::function<void(const Error&)> Completion() {
    return [this](const Error& error) {
      const std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(error);
      condition_.notify_all();
    };
  }

  void Destroyed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    destroyed_ = true;
    condition_.notify_all();
  }

  // Gives the earliest error, or nullopt when none came within kEventTimeout. A success counts
  // too: it arrives as an Error with code 0.
  std::optional<Error> WaitForFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!condition_.wait_for(lock, kEventTimeout, [&] { return !errors_.empty(); })) {
      return std::nullopt;
    }
    return errors_.front();
  }

  // Once the handler is gone every half has arrived: the count is final.
  std::size_t CountAfterDestruction() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout fails the test but does not stop it: the count so far is still returned.
    EXPECT_TRUE(condition_.wait_for(lock, kEventTimeout, [&] { return destroyed_; }));
    return errors_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Error> errors_;
  bool destroyed_ = false;
};

// A handler that tells when it is gone.
class ObservedHandler : public LongRequestHandler {
 public:
  ObservedHandler(std::function<void()> start, Calls* calls)
      : LongRequestHandler(std::move(start)), calls_(calls) {}

  // Runs before the base class destructor, so a waiter can wake while LongRequestHandler is still
  // ending. What the base does at its end has to be waited for separately.
  ~ObservedHandler() { calls_->Destroyed(); }

 private:
  // Not owned; the Calls object has to live until the destructor above has run.
  Calls* calls_;
};

// Member order matters: the initializer of stream uses fake and record, so both must be declared
// before it.
struct Connection {
  std::shared_ptr<FakeStream> fake = std::make_shared<FakeStream>();
  std::shared_ptr<StreamRecord> record = std::make_shared<StreamRecord>();
  std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>(fake, record);
};

Error WriteRefused() {
  return KESTROVA_ERROR(0x980190, "Peer disconnected.");
}

TEST(LongRequestHandlerTest, InteractRunsBothHalvesAndCompletesOnceWithTheFirstError) {
  const Testing::StartedThreadPool pool(4);
  // Declared outside the loop, so the sinks stay in place until the handlers of all rows are gone.
  CapturedOutput output;

  struct Row {
    const char* name;
    // Bytes the peer has sent, and whether it then closes.
    std::string incoming;
    bool peer_closes;
    bool writes_fail;
    bool send_throws;
    bool receive_throws;
    // Receive a u32 and a string, or nothing.
    bool receives;
    uint32_t want_code;
    std::string want_written;
    // The code nested in the 0x980191 shutdown, 0 for no shutdown before the handler's end.
    uint32_t want_shutdown_reason;
  };

  // The hex is little-endian. 0700 0000 is the code 7, 0500 0000 the length of "hello" and the
  // next five bytes its text; likewise 2a00 0000 is 42 and 0200 0000 6f6b is "ok". The row with
  // only 2a00 stops after two of the four bytes of the number, so the close cuts the read short.
  const Row rows[] = {
      {"nothing to receive: done once written", "", false, false, false, false, false, 0,
       Hex("0700 0000 0500 0000 6865 6c6c 6f"), 0},
      {"both halves succeed", Hex("2a00 0000 0200 0000 6f6b"), false, false, false, false, true, 0,
       Hex("0700 0000 0500 0000 6865 6c6c 6f"), 0},
      {"the send half fails while the receive half waits", "", false, true, false, false, true,
       0x980190, "", 0x980190},
      {"the receive half fails: the peer closed", Hex("2a00"), true, false, false, false, true,
       FakeStream::PeerClosed().GetCode(), Hex("0700 0000 0500 0000 6865 6c6c 6f"),
       FakeStream::PeerClosed().GetCode()},
      {"the send function throws: nothing runs", Hex("2a00 0000 0200 0000 6f6b"), false, false,
       true, false, true, 0x98000F, "", 0},
      // The send half is built first: it must not be left writing behind the caller's back.
      {"the receive function throws: nothing runs, not even the send half",
       Hex("2a00 0000 0200 0000 6f6b"), false, false, false, true, true, 0x98000F, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection;
    // The stream is fully scripted before the handler starts, so neither half can run ahead of the
    // row's setup.
    connection.fake->AddIncoming(row.incoming);
    if (row.peer_closes) {
      connection.fake->CloseIncoming();
    }
    if (row.writes_fail) {
      connection.fake->FailWrites(WriteRefused());
    }
    Calls calls;
    // The start function does nothing: the test calls Interact itself, from outside the handler.
    auto handler = std::make_shared<ObservedHandler>([] {}, &calls);
    handler->Start(
        connection.stream, [] {}, nullptr);

    // The ties work on these variables by reference, so they must stay alive until the interaction
    // has completed.
    const SendTieTask::Temporary<unsigned int> code{7};
    const std::string text = "hello";
    unsigned int number = 0;
    std::string answer;
    const bool send_throws = row.send_throws;
    const bool receives = row.receives;
    const bool receive_throws = row.receive_throws;
    handler->Interact(
        [&](TieSender& sender) {
          // An exception from a builder does not escape Interact; it reaches the completion as an
          // error with the same code, 0x98000F.
          if (send_throws) {
            KESTROVA_THROW(0x98000F, "Refused while building.");
          }
          ExtendTie<SendTieTask>(sender, [&](SendTieTask& tie) {
            tie.Add(code);
            tie.Add(text);
          });
        },
        [&](TieReceiver& receiver) {
          if (receive_throws) {
            KESTROVA_THROW(0x98000F, "Refused while building.");
          }
          if (receives) {
            SerializeFields(receiver, number, answer);
          }
        },
        calls.Completion());

    const std::optional<Error> first = calls.WaitForFirst();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetCode(), row.want_code) << first->ToString();
    const std::vector<Error> shutdowns = connection.record->Shutdowns();
    // Checked while the test still holds the handler, so a shutdown made by the handler's own end
    // cannot be mistaken for one made by Interact.
    if (row.want_shutdown_reason == 0) {
      EXPECT_TRUE(shutdowns.empty());
    } else {
      ASSERT_FALSE(shutdowns.empty());
      EXPECT_EQ(shutdowns.front().GetCode(), 0x980191U);
      // The 0x980191 error has to carry the text of the error that the completion got, not just
      // its own code.
      EXPECT_THAT(shutdowns.front().ToString(),
                  HasSubstr(Error::ToString(row.want_code == 0 ? WriteRefused() : *first)));
    }
    if (row.want_code == 0 && row.receives) {
      EXPECT_EQ(number, 42U);
      EXPECT_EQ(answer, "ok");
    }
    EXPECT_EQ(connection.fake->Written(), row.want_written);
    // Drops the test's reference, so the handler can be destroyed. Only then is it certain that
    // the second half did not call the completion again.
    handler.reset();
    EXPECT_EQ(calls.CountAfterDestruction(), 1U);
  }
}

TEST(LongRequestHandlerTest, InteractWithClientSendsAndReceivesNestedTuplesInOrder) {
  const Testing::StartedThreadPool pool(2);
  Connection connection;
  // In order: the number 1, one byte for true, length 3 with "abc", and the eight-byte number 9.
  // The nested pair adds no bytes of its own.
  connection.fake->AddIncoming(Hex("0100 0000 01 0300 0000 6162 63 0900 0000 0000 0000"));
  Calls calls;
  auto handler = std::make_shared<ObservedHandler>([] {}, &calls);
  handler->Start(
      connection.stream, [] {}, nullptr);

  const SendTieTask::Temporary<unsigned int> code{0};
  const unsigned long size = 0x1122334455667788;
  const std::string name = "xy";
  unsigned int first = 0;
  bool flag = false;
  std::string text;
  unsigned long last = 0;
  // std::tie takes only lvalues, so the inner tuples need names before they can be nested in the
  // outer ones.
  const auto sent_pair = std::tie(size, name);
  const auto received_pair = std::tie(flag, text);
  InteractWithClient(handler, std::tie(code, sent_pair), std::tie(first, received_pair, last),
                     calls.Completion());
  const std::optional<Error> done = calls.WaitForFirst();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->GetCode(), 0U) << done->ToString();
  // Four zero bytes for the code, then the size with its lowest byte 88 first, then length 2 and
  // "xy".
  EXPECT_EQ(connection.fake->Written(), Hex("0000 0000 8877 6655 4433 2211 0200 0000 7879"));
  // One tie per direction: the whole answer leaves in one write.
  EXPECT_EQ(connection.fake->Writes().size(), 1U);
  EXPECT_EQ(first, 1U);
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(last, 9U);
  handler->ResetPendingCallback();
  LongRequestHandler::RespondFinally(handler, 0, true);
  handler.reset();
  // The count does not matter here; the wait keeps calls alive until the handler's destructor has
  // used it.
  calls.CountAfterDestruction();
}

// The end of a request: what is written, whether the connection goes back, and what a
// handler that still holds its connection does when it goes.
TEST(LongRequestHandlerTest, RespondFinallySendsTheCodeAloneAndReleasesOnlyWhenKept) {
  const Testing::StartedThreadPool pool(2);

  struct Row {
    const char* name;
    bool responds;
    unsigned int code;
    bool keep;
    bool writes_fail;
    bool want_released;
  };

  const Row rows[] = {
      {"kept", true, 0, true, false, true},
      {"closed", true, 7, false, false, false},
      {"the final write fails", true, 0, true, true, false},
      {"never responds", false, 0, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedOutput output;
    Connection connection;
    if (row.writes_fail) {
      connection.fake->FailWrites(WriteRefused());
    }
    Calls calls;
    // Atomic because the release function may run on a pool thread while this thread goes on.
    std::atomic<int> released{0};
    auto handler = std::make_shared<ObservedHandler>([] {}, &calls);
    handler->Start(
        connection.stream, [&released] { ++released; }, nullptr);
    if (row.responds) {
      LongRequestHandler::RespondFinally(handler, row.code, row.keep);
    }
    handler.reset();
    calls.CountAfterDestruction();

    EXPECT_EQ(released.load(), row.want_released ? 1 : 0);
    if (!row.writes_fail && row.responds) {
      std::string code_bytes(4, '\0');
      for (int k = 0; k < 4; ++k) {
        // Builds the expected bytes lowest first: code 7 gives 07 00 00 00.
        code_bytes[static_cast<std::size_t>(k)] = static_cast<char>((row.code >> (8 * k)) & 0xFF);
      }
      EXPECT_EQ(connection.fake->Written(), code_bytes);
    }
    // The handler's own end runs after its derived part is gone: wait for its shutdown.
    const std::vector<Error> shutdowns =
        row.want_released ? connection.record->Shutdowns()
                          : connection.record->WaitForShutdowns(row.writes_fail ? 2 : 1);
    const std::vector<std::string> printed = output.Printed();
    if (row.want_released) {
      EXPECT_TRUE(shutdowns.empty());
      EXPECT_TRUE(printed.empty());
      continue;
    }
    ASSERT_FALSE(shutdowns.empty());
    const Error& last = shutdowns.back();
    EXPECT_EQ(last.GetCode(), 0x980191U);
    EXPECT_THAT(last.ToString(), HasSubstr("Request handler died."));
    EXPECT_THAT(printed, ::testing::Contains("Request handler died with not released connection."));
    EXPECT_TRUE(output.Errors().empty());
  }
}

TEST(LongRequestHandlerTest, RespondFinallyCallsThePendingCallbackAndReleaseDropsALaterOne) {
  const Testing::StartedThreadPool pool(2);
  Connection connection;
  Calls calls;
  std::atomic<int> released{0};
  auto handler = std::make_shared<ObservedHandler>([] {}, &calls);
  handler->Start(
      connection.stream, [&released] { ++released; }, nullptr);
  handler->ResetPendingCallback();
  // Not kept: the code is sent, but the handler still holds the connection afterwards.
  LongRequestHandler::RespondFinally(handler, 0, false);
  // The no-op pending callback was called and cleared: a release now hands the connection
  // back. One set again is dropped instead, and the connection stays with nobody.
  handler->ReleaseConnection();
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(handler->GetStream());
  handler->ResetPendingCallback();
  handler->ReleaseConnection();
  EXPECT_EQ(released.load(), 1);
  handler.reset();
  calls.CountAfterDestruction();
  // The handler no longer had a stream when it ended, so its destructor had nothing to shut.
  EXPECT_TRUE(connection.record->Shutdowns().empty());
}

TEST(LongRequestHandlerTest, StartHoldsTheConnectionAndAnEmptyStartThrowsToTheCaller) {
  const Testing::StartedThreadPool pool(1);
  CapturedOutput output;
  Connection connection;
  Calls calls;
  // The null start function becomes an empty std::function, and calling that throws
  // std::bad_function_call.
  auto handler = std::make_shared<ObservedHandler>(nullptr, &calls);
  EXPECT_THROW(handler->Start(
                   connection.stream, [] {}, nullptr),
               std::bad_function_call);
  // The stream is stored before the start function is called, so the handler owns the connection
  // even though Start threw, and shuts it when destroyed.
  EXPECT_EQ(handler->GetStream(), connection.stream);
  handler.reset();
  calls.CountAfterDestruction();
  ASSERT_EQ(connection.record->WaitForShutdowns(1).size(), 1U);
  // Read after the shutdown was seen; this relies on the handler printing its message before it
  // shuts the stream.
  EXPECT_THAT(output.Printed(),
              ::testing::ElementsAre("Request handler died with not released connection."));
}

}  // namespace
}  // namespace Kestrova
