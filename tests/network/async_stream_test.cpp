/*
 * Checks which deadline reaches the innermost stream when an operation passes through wrappers,
 * and that the wrappers hand on each operation with its arguments. A RecordingStream ends each
 * chain and notes the calls, so the tests read Calls() and no data moves. A deadline resolved from
 * the current time cannot be known exactly, so it is compared with clock readings taken before and
 * after the call. The default timeout belongs to the process, not to a stream, and has to be set
 * before the operation starts.
 */
#include "network/async_stream.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/network_stream_helper.h"

namespace Kestrova::Network {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Testing::RecordingStream;

// The smallest time point stands for "no deadline given". It is not treated like other times in
// the past: only the marker picks up a wrapper's own timeout.
constexpr Clock::time_point kDefaultMarker = Clock::time_point::min();

// Puts the process-wide default back to 0 after each test, as a value left behind would shift the
// deadlines of the tests that run later in the same process.
class AsyncStreamTest : public testing::Test {
 protected:
  void TearDown() override { AsyncStream::SetDefaultTimeout(0); }
};

// One data operation, started on `stream` with `deadline`.
struct Operation {
  // Also the name the recording stream is expected to note, so it must match the method exactly.
  const char* name;
  std::function<void(AsyncStream&, const Clock::time_point&)> start;
};

// Null buffers and an empty FileRange are enough here, because the recorder transfers nothing and
// only the deadline is under test.
std::vector<Operation> DataOperations() {
  return {
      {"Write",
       [](AsyncStream& stream, const Clock::time_point& deadline) {
         stream.Write(
             nullptr, [](const Error&) {}, deadline);
       }},
      {"Read",
       [](AsyncStream& stream, const Clock::time_point& deadline) {
         stream.Read(
             nullptr, [](const Error&) {}, deadline);
       }},
      {"WatchRead",
       [](AsyncStream& stream, const Clock::time_point& deadline) {
         stream.WatchRead([](const Error&) {}, deadline);
       }},
      {"WatchWrite",
       [](AsyncStream& stream, const Clock::time_point& deadline) {
         stream.WatchWrite([](const Error&) {}, deadline);
       }},
      {"SendFile",
       [](AsyncStream& stream, const Clock::time_point& deadline) {
         stream.SendFile(
             FileRange{}, [](const Error&) {}, deadline);
       }},
      {"ReadFile",
       [](AsyncStream& stream, const Clock::time_point& deadline) {
         stream.ReadFile(
             FileRange{}, [](const Error&) {}, deadline);
       }},
  };
}

// Runs two defaults, four chains, five requested deadlines and six operations against each other,
// 240 combinations in all.
TEST_F(AsyncStreamTest, EveryDataOperationCarriesTheDeadlineItsChainResolves) {
  // Each chain ends in a recording stream that applies the default rule as the sockets do.
  struct Chain {
    const char* name;
    // Builds the chain around the given recorder and returns its outermost stream.
    std::function<std::shared_ptr<AsyncStream>(const std::shared_ptr<AsyncStream>&)> wrap;
    // What the default marker turns into: now + this, or now + the process default when 0.
    Clock::duration marker_offset;
  };

  const Chain chains[] = {
      {"bare", [](const std::shared_ptr<AsyncStream>& inner) { return inner; }, Clock::duration(0)},
      {"timeout 0",
       [](const std::shared_ptr<AsyncStream>& inner) {
         // A timeout of 0 means the wrapper has none of its own, so the marker falls through to
         // the process default.
         return std::make_shared<CustomTimeoutStream>(inner, 0);
       },
       Clock::duration(0)},
      {"timeout 50 ms",
       [](const std::shared_ptr<AsyncStream>& inner) {
         // The constructor takes nanoseconds: 50'000'000 of them are the 50 ms expected below.
         return std::make_shared<CustomTimeoutStream>(inner, 50'000'000);
       },
       milliseconds(50)},
      // The outer wrapper asks the inner one for the deadline, so the timeout still applies.
      {"plain wrapper over timeout 50 ms",
       [](const std::shared_ptr<AsyncStream>& inner) {
         return std::make_shared<DelegatingStream>(
             std::make_shared<CustomTimeoutStream>(inner, 50'000'000));
       },
       milliseconds(50)},
  };

  enum class Requested {
    Marker,
    Now,
    Past,
    Future,
    Never
  };

  struct Row {
    const char* name;
    Requested requested;
  };

  const Row rows[] = {
      {"default marker", Requested::Marker}, {"now", Requested::Now},
      {"one second ago", Requested::Past},   {"one second ahead", Requested::Future},
      {"never", Requested::Never},
  };

  for (const Clock::duration default_timeout :
       {Clock::duration(0), Clock::duration(milliseconds(200))}) {
    // The count goes in without conversion, so the unit of Clock::duration has to be the one
    // SetDefaultTimeout takes.
    AsyncStream::SetDefaultTimeout(static_cast<uint64_t>(default_timeout.count()));
    for (const Chain& chain : chains) {
      for (const Row& row : rows) {
        for (const Operation& operation : DataOperations()) {
          SCOPED_TRACE(std::string(chain.name) + ", " + row.name + ", " + operation.name +
                       ", default " + std::to_string(default_timeout.count()) + " ns");
          // A fresh recorder for each combination, so that exactly one call is expected in it.
          const auto recording = std::make_shared<RecordingStream>();
          const std::shared_ptr<AsyncStream> stream = chain.wrap(recording);

          // Read before the operation starts, so the "now" row is no longer in the future when the
          // stream looks at it.
          const Clock::time_point before = Clock::now();
          Clock::time_point requested = kDefaultMarker;
          switch (row.requested) {
            case Requested::Marker:
              // Keeps the marker that `requested` was initialised with.
              break;
            case Requested::Now:
              requested = before;
              break;
            case Requested::Past:
              requested = before - seconds(1);
              break;
            case Requested::Future:
              requested = before + seconds(1);
              break;
            case Requested::Never:
              requested = Clock::NoDeadline();
              break;
          }
          operation.start(*stream, requested);
          const Clock::time_point after = Clock::now();

          // Stops the test here if nothing was recorded, since the next line reads the first
          // entry.
          ASSERT_EQ(recording->Calls().size(), 1U);
          const Clock::time_point got = recording->Calls()[0].deadline;
          EXPECT_EQ(recording->Calls()[0].operation, operation.name);
          // This holds for the 50 ms chains as well: a deadline one second ahead is not shortened
          // to the wrapper's timeout.
          if (row.requested == Requested::Future || row.requested == Requested::Never) {
            EXPECT_EQ(got, requested) << "a deadline in the future passes unchanged";
            continue;
          }
          // Everything else becomes "now" plus an offset, read between before and after.
          Clock::duration offset = default_timeout;
          // With a default of 200 ms and a wrapper of 50 ms, the marker gives now + 50 ms, while
          // "one second ago" gives now + 200 ms. With a default of 0 the latter gives just now.
          if (row.requested == Requested::Marker && chain.marker_offset != Clock::duration(0)) {
            offset = chain.marker_offset;
          }
          EXPECT_GE(got, before + offset);
          EXPECT_LE(got, after + offset);
        }
      }
    }
  }
}

// Sets no default itself and so relies on the fixture's reset. A timeout of zero shows as a
// deadline equal to the moment of the call.
TEST_F(AsyncStreamTest, TheDefaultTimeoutIsZeroUntilSet) {
  RecordingStream stream;
  const Clock::time_point before = Clock::now();
  stream.WatchRead([](const Error&) {}, kDefaultMarker);
  EXPECT_GE(stream.Calls()[0].deadline, before);
  EXPECT_LE(stream.Calls()[0].deadline, Clock::now());
}

// Adding UINT64_MAX to the current time exceeds what a time point can hold. The result has to be
// NoDeadline, not a sum wrapped round into the past.
TEST_F(AsyncStreamTest, TimeoutsBeyondTheClockRangeNeverExpire) {
  const auto recording = std::make_shared<RecordingStream>();
  CustomTimeoutStream huge(recording, UINT64_MAX);
  huge.Write(
      nullptr, [](const Error&) {}, kDefaultMarker);

  // The second call goes to the recorder directly, so the huge value now comes from the process
  // default instead of a wrapper.
  AsyncStream::SetDefaultTimeout(UINT64_MAX);
  recording->Read(
      nullptr, [](const Error&) {}, kDefaultMarker);

  ASSERT_EQ(recording->Calls().size(), 2U);
  EXPECT_EQ(recording->Calls()[0].deadline, Clock::NoDeadline());
  EXPECT_EQ(recording->Calls()[1].deadline, Clock::NoDeadline());
}

// Sends each call through two different wrappers and compares what arrives, in order, with a
// table.
TEST_F(AsyncStreamTest, WrappersForwardEveryOperationToTheInnerStream) {
  const auto recording = std::make_shared<RecordingStream>();
  const auto wrapper = std::make_shared<CustomTimeoutStream>(
      std::make_shared<DelegatingStream>(recording), 1'000'000);
  const auto buffers = std::make_shared<BuffersImpl>(nullptr, 0);
  // Offset and length differ, so a wrapper that swapped them would be noticed.
  const FileRange range{nullptr, 5, 6};

  wrapper->WatchWrite([](const Error&) {}, kDefaultMarker);
  wrapper->WatchRead([](const Error&) {}, kDefaultMarker);
  wrapper->Write(
      buffers, [](const Error&) {}, kDefaultMarker);
  wrapper->Read(
      buffers, [](const Error&) {}, kDefaultMarker);
  wrapper->SendFile(
      range, [](const Error&) {}, kDefaultMarker);
  wrapper->ReadFile(
      range, [](const Error&) {}, kDefaultMarker);
  wrapper->Shutdown(KESTROVA_ERROR(0x980009, "Canceled."));
  wrapper->SetSendBufferSize(1000);
  wrapper->SetReceiveBufferSize(2000);
  // The handle and the peer are answered by the recorder too, but leave no entry in Calls(): the
  // table below has none for them.
  EXPECT_EQ(wrapper->GetHandle(), RecordingStream::kHandle);
  EXPECT_EQ(wrapper->GetPeer().ToString(), "127.0.0.1:7");

  struct Want {
    const char* operation;
    bool write;
    // The error code for Shutdown, the size for the two buffer setters, otherwise 0.
    long value;
  };

  const Want wants[] = {
      {"WatchWrite", true, 0},
      {"WatchRead", false, 0},
      {"Write", true, 0},
      {"Read", false, 0},
      {"SendFile", true, 0},
      {"ReadFile", false, 0},
      {"Shutdown", false, 0x980009},
      {"SetSendBufferSize", false, 1000},
      {"SetReceiveBufferSize", false, 2000},
  };
  const std::vector<RecordingStream::Call>& calls = recording->Calls();
  // The loop indexes `wants` by the number of recorded calls, so a different count must end the
  // test first.
  ASSERT_EQ(calls.size(), std::size(wants));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(wants[i].operation);
    EXPECT_EQ(calls[i].operation, wants[i].operation);
    EXPECT_EQ(calls[i].write, wants[i].write);
    EXPECT_EQ(calls[i].value, wants[i].value);
  }
  // Compares pointers: the inner stream must get the very same object, not an equal copy. Entries
  // 2 and 3 are Write and Read, 4 and 5 the two file operations.
  EXPECT_EQ(calls[2].buffers, buffers);
  EXPECT_EQ(calls[3].buffers, buffers);
  EXPECT_EQ(calls[4].range.offset, 5U);
  EXPECT_EQ(calls[5].range.length, 6U);
}

}  // namespace
}  // namespace Kestrova::Network
