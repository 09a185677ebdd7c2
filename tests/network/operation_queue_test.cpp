/*
 * Drives OperationQueue by hand: adds operations, picks them for events, releases, cancels and
 * times them out. Each table row runs against a fresh queue and log and gathers the returned
 * numbers in order. The leftover batch is then posted and the pool settled before numbers,
 * completions and printed errors are compared. Interest is a bit set: 1 for reading, 2 for
 * writing, 4 for errors. A change packs the interest after it in the high byte and the one before
 * it in the low byte, so 0x0301 means that 1 became 3.
 */
#include "network/operation_queue.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/thread_pool_helper.h"
#include "network/operation_helper.h"

namespace Kestrova::Network {
namespace {

using Testing::CompletionLog;
using Testing::MakeFake;

// Just a number, with no socket opened for it; it appears in the expected messages, as in "socket
// 5".
constexpr int kFd = 5;
constexpr auto kRead = WantedFlag::Read;
constexpr auto kWrite = WantedFlag::Write;
// FakeOperation reports itself replaceable under this flag alone, which is what lets a later read
// or watch take its place.
constexpr auto kWatch = WantedFlag::Exception;

// The text is what the expected outcomes show for an operation ended by a cancel, where a success
// shows "ok".
Error Cancel() {
  return KESTROVA_ERROR(0x980191, "Closed by the test.");
}

// One scenario run against a fresh queue: what it observed (interest changes, picks, interest
// after a release) in order; it may leave completions in the batch.
struct Scenario {
  OperationQueue queue;
  CompletionLog log;
  CompletionBatch batch;
  // Packed changes and bare interests share this list with counts and with 0 or 1 for a yes-or-no
  // check, so the call behind an entry tells how to read it.
  std::vector<unsigned> seen;

  // Adds as the unit does: a refused operation is completed with the refusal.
  void Add(const std::shared_ptr<AbstractOperation>& operation) {
    try {
      // A refusal throws before push_back runs and so leaves no entry: two writes with the second
      // refused leave just 0x0200.
      seen.push_back(queue.Add(kFd, operation));
    } catch (const Error& error) {
      operation->CompleteOperation(error);
    }
  }
};

struct Row {
  const char* name;
  std::function<void(Scenario&)> run;
  std::vector<unsigned> want_seen;
  // Compared with the whole log: an operation still pending at the end must be absent, and one
  // completed twice would show two strings.
  std::map<std::string, std::vector<std::string>> want_outcomes;
  std::vector<std::string> want_lines;
};

class OperationQueueTest : public ::testing::Test {
 protected:
  // SettlePool's rounds prove something only with a single worker: with two, its own task could
  // finish while an earlier completion is still running.
  Testing::StartedThreadPool pool_{1};
};

TEST_F(OperationQueueTest, Scenarios) {
  const int64_t now = Clock::now().time_since_epoch().count();
  const Row rows[] = {
      {"a second read is refused and the first stays",
       [](Scenario& s) {
         auto first = MakeFake(s.log, "first", false, kRead);
         s.Add(first);
         s.Add(MakeFake(s.log, "second", false, kRead));
         // Event 1 picks whatever holds the read slot, so the comparison shows that the refusal
         // did not displace the first read.
         s.seen.push_back(static_cast<unsigned>(s.queue.Get(kFd, 1).read == first));
       },
       {0x0100, 1},
       {{"second", {"Read operation is already in progress for socket 5."}}},
       {}},
      {"a second write is refused",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "first", true, kWrite));
         s.Add(MakeFake(s.log, "second", true, kWrite));
       },
       {0x0200},
       {{"second", {"Write operation is already in progress for socket 5."}}},
       {}},
      {"a watch over a read is refused",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "read", false, kRead));
         // Replacing works one way only: a read may take over a watch's slot, but a watch may not
         // take over a read's.
         s.Add(MakeFake(s.log, "watch", false, kWatch));
       },
       {0x0100},
       {{"watch", {"Read operation is already in progress for socket 5."}}},
       {}},
      {"an idle watch gives way to a read",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "watch", false, kWatch));
         // The watch is not under attempt, so one change swaps its 4 for the read's 1, giving
         // 0x0104, and the watch completes with success.
         s.Add(MakeFake(s.log, "read", false, kRead));
       },
       {0x0400, 0x0104},
       {{"watch", {"ok"}}},
       {}},
      {"a watch replaced during its attempt gets its outcome at release",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "watch", false, kWatch));
         // From this pick until Release the watch is under attempt, so the Add below cannot simply
         // retire it.
         const auto picked = s.queue.Get(kFd, 7);
         s.seen.push_back(picked.before);
         // The change is 0x0404 although the read has been accepted: the interest stays 4 until
         // the attempt is released, and Release then returns the read's 1.
         s.Add(MakeFake(s.log, "read", false, kRead));
         s.seen.push_back(s.queue.Release(kFd, picked.read, nullptr, false, false));
       },
       {0x0400, 4, 0x0404, 1},
       {{"watch", {"ok"}}},
       {}},
      {"a watch that finished its attempt while replaced is not completed again",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "watch", false, kWatch));
         const auto picked = s.queue.Get(kFd, 7);
         s.Add(MakeFake(s.log, "read", false, kRead));
         // The first flag says that the attempt finished, which leaves the completion to whoever
         // made the attempt. This scenario delivers none, so the log must stay empty.
         s.seen.push_back(s.queue.Release(kFd, picked.read, nullptr, true, false));
       },
       {0x0400, 0x0404, 1},
       {},
       {}},
      {"each of two replacements during one attempt completes once",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "watch", false, kWatch));
         const auto picked = s.queue.Get(kFd, 7);
         // Replaces a watch under attempt, and is itself replaced by the read before the release.
         // Both changes are 0x0404, and both watches must end with a single "ok".
         s.Add(MakeFake(s.log, "second watch", false, kWatch));
         s.Add(MakeFake(s.log, "read", false, kRead));
         s.seen.push_back(s.queue.Release(kFd, picked.read, nullptr, false, false));
       },
       {0x0400, 0x0404, 0x0404, 1},
       {{"watch", {"ok"}}, {"second watch", {"ok"}}},
       {}},
      // The end watch holds its socket weakly: a closed socket's watch can still be under
      // attempt when the number goes to a new connection, whose watch then takes the slot.
      // The cancel its close parked belongs to the old watch; the new one stays armed.
      {"a cancel parked on a watch under attempt stays with it when a new watch takes the slot",
       [](Scenario& s) {
         auto closed = MakeFake(s.log, "closed socket's watch", false, kWatch);
         // Set before Add, because it decides which slot the operation is registered in.
         closed->end_watch = true;
         auto next = MakeFake(s.log, "next socket's watch", false, kWatch);
         next->end_watch = true;
         s.Add(closed);
         const auto picked = s.queue.Get(kFd, 7);
         // The watch is under attempt, so the cancel has to wait for its release, and 0x0404 says
         // that the interest has not moved.
         s.seen.push_back(s.queue.FinishOperations(kFd, Cancel(), s.batch));
         s.Add(next);
         // The two null pointers stand for the read and the write; the watch has its own argument
         // further on. The result 4 is the interest of the new watch.
         s.seen.push_back(
             s.queue.Release(kFd, nullptr, nullptr, false, false, picked.watch, false));
         // Still armed: an error event picks it.
         s.seen.push_back(static_cast<unsigned>(s.queue.Get(kFd, 7).watch == next));
       },
       {0x0400, 0x0404, 0x0404, 4, 1},
       {{"closed socket's watch", {"Closed by the test."}}},
       {}},
      {"a cancel that comes after a new watch took the slot reaches the new watch at release",
       [](Scenario& s) {
         auto first = MakeFake(s.log, "first watch", false, kWatch);
         first->end_watch = true;
         auto second = MakeFake(s.log, "second watch", false, kWatch);
         second->end_watch = true;
         s.Add(first);
         const auto picked = s.queue.Get(kFd, 7);
         s.Add(second);
         // Here the second watch already holds the slot while the first is under attempt. The
         // cancel goes to the second, the first ends with "ok" as a replaced watch, and Release
         // returns 0 because nothing stays armed.
         s.seen.push_back(s.queue.FinishOperations(kFd, Cancel(), s.batch));
         s.seen.push_back(
             s.queue.Release(kFd, nullptr, nullptr, false, false, picked.watch, false));
       },
       {0x0400, 0x0404, 0x0404, 0},
       {{"first watch", {"ok"}}, {"second watch", {"Closed by the test."}}},
       {}},
      {"a cancel of two idle slots completes both and forgets the descriptor",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "read", false, kRead));
         s.Add(MakeFake(s.log, "write", true, kWrite));
         // With neither operation under attempt, both are ended at once and the interest drops
         // from 3 to 0, packed as 0x0003.
         s.seen.push_back(s.queue.FinishOperations(kFd, Cancel(), s.batch));
         s.seen.push_back(static_cast<unsigned>(s.queue.IsEmpty()));
       },
       {0x0100, 0x0301, 0x0003, 1},
       {{"read", {"Closed by the test."}}, {"write", {"Closed by the test."}}},
       {}},
      {"a cancel during an unfinished attempt reaches it at release",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "read", false, kRead));
         s.Add(MakeFake(s.log, "write", true, kWrite));
         const auto picked = s.queue.Get(kFd, 1);
         // The change is 0x0303 and not 0x0103: with the read under attempt the reported interest
         // stays whole, even though the cancel ends the write too. Release then returns 0.
         s.seen.push_back(s.queue.FinishOperations(kFd, Cancel(), s.batch));
         s.seen.push_back(s.queue.Release(kFd, picked.read, nullptr, false, false));
         s.seen.push_back(static_cast<unsigned>(s.queue.IsEmpty()));
       },
       {0x0100, 0x0301, 0x0303, 0, 1},
       {{"read", {"Closed by the test."}}, {"write", {"Closed by the test."}}},
       {}},
      {"a finishing attempt wins over a cancel",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "read", false, kRead));
         const auto picked = s.queue.Get(kFd, 1);
         s.seen.push_back(s.queue.FinishOperations(kFd, Cancel(), s.batch));
         // The attempt reports itself finished, so the waiting cancel is dropped: the log shows no
         // "Closed by the test." for this read.
         s.seen.push_back(s.queue.Release(kFd, picked.read, nullptr, true, false));
         // The slot is free again: a new read is accepted.
         s.Add(MakeFake(s.log, "next", false, kRead));
       },
       {0x0100, 0x0101, 0, 0x0100},
       {},
       {}},
      {"an error event picks both sides",
       [](Scenario& s) {
         auto read = MakeFake(s.log, "read", false, kRead);
         auto write = MakeFake(s.log, "write", true, kWrite);
         s.Add(read);
         s.Add(write);
         const auto picked = s.queue.Get(kFd, 7);
         s.seen.push_back(picked.before);
         s.seen.push_back(static_cast<unsigned>(picked.read == read && picked.write == write));
         // The read did not finish and the write did, so of the interest 3 only the read's 1
         // remains.
         s.seen.push_back(s.queue.Release(kFd, picked.read, picked.write, false, true));
       },
       {0x0100, 0x0301, 3, 1, 1},
       {},
       {}},
      // A data event for a descriptor that only watches is no fault: a registration kept
      // armed for reading between reads reports one.
      {"a watch is woken by an error only",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "watch", true, kWatch));
         // Event 3 is readable and writable without the error bit, so it shares nothing with the
         // watch's 4 and before is 0. The row expects no printed line either.
         s.seen.push_back(s.queue.Get(kFd, 3).before);
         s.seen.push_back(s.queue.Get(kFd, 7).before);
       },
       {0x0400, 0, 4},
       {},
       {}},
      {"an end watch has a slot of its own beside a read and a write, and only an error wakes it",
       [](Scenario& s) {
         auto read = MakeFake(s.log, "read", false, kRead);
         auto write = MakeFake(s.log, "write", true, kWrite);
         auto end = MakeFake(s.log, "end", false, kWatch);
         end->end_watch = true;
         s.Add(end);
         s.Add(read);
         s.Add(write);
         const auto data = s.queue.Get(kFd, 1);
         // The end watch must be left out although its 4 is part of the registered interest 7,
         // because event 1 lacks the error bit.
         s.seen.push_back(static_cast<unsigned>(data.read == read && data.watch == nullptr));
         s.seen.push_back(s.queue.Release(kFd, data.read, nullptr, false, false));
         const auto error = s.queue.Get(kFd, 7);
         s.seen.push_back(static_cast<unsigned>(error.watch == end && error.read == read &&
                                                error.write == write));
         // Only the watch is reported as finished, so 4 leaves the interest 7 and the read and the
         // write remain as 3.
         s.seen.push_back(
             s.queue.Release(kFd, error.read, error.write, false, false, error.watch, true));
       },
       {0x0400, 0x0504, 0x0705, 1, 7, 1, 3},
       {},
       {}},
      {"a writable event against a read interest picks nothing",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "read", false, kRead));
         // The event's 2 and the read's 1 have no bit in common, so nothing is picked and the
         // mismatch is printed with both numbers.
         s.seen.push_back(s.queue.Get(kFd, 2).before);
       },
       {0x0100, 0},
       {},
       {"IO event 2 doesn't match current operations for stream 5 (waiting for 1)."}},
      // An event for a descriptor with no operation raced a cancel: logged at Debug, not
      // printed as an error.
      {"events for unknown and dispatching operations: only the latter is printed",
       [](Scenario& s) {
         s.seen.push_back(s.queue.Get(9, 1).before);
         s.Add(MakeFake(s.log, "read", false, kRead));
         s.seen.push_back(s.queue.Get(kFd, 1).before);
         // Nothing has released the read since the pick above, so it is still under attempt and
         // this second event yields 0 and the printed line.
         s.seen.push_back(s.queue.Get(kFd, 1).before);
       },
       {0, 0x0100, 1, 0},
       {},
       {"Operation for stream 5 is already dispatching. Event is 1, waiting for 1."}},
      {"a cancel of an unknown descriptor changes nothing",
       [](Scenario& s) {
         s.Add(MakeFake(s.log, "read", false, kRead));
         s.seen.push_back(s.queue.FinishOperations(9, Cancel(), s.batch));
         s.seen.push_back(s.batch.size());
       },
       {0x0100, 0, 0},
       {},
       {}},
      {"one nanosecond past the deadline times out, no deadline never does",
       [now](Scenario& s) {
         s.Add(MakeFake(s.log, "late", false, kRead, now - 1));
         s.Add(MakeFake(s.log, "forever", true, kWrite));
         const auto records = s.queue.CheckTimeouts(s.batch);
         s.seen.push_back(records.size());
         // The write has no deadline and keeps its 2, so the interest goes from 3 to 2, packed as
         // 0x0203.
         s.seen.push_back(MakeInterestChange(records.at(0).before, records.at(0).after));
       },
       {0x0100, 0x0301, 1, 0x0203},
       {{"late", {"Socket 5 timeout."}}},
       {}},
      {"a deadline earlier than every other, added after a scan, is still found",
       [now](Scenario& s) {
         // An hour in nanoseconds, the unit of the deadlines. The int64_t factor comes first so
         // that the product is not computed in int, where it would overflow.
         constexpr int64_t kHour = int64_t{3600} * 1000 * 1000 * 1000;
         s.Add(MakeFake(s.log, "far", false, kRead, now + kHour));
         s.seen.push_back(s.queue.CheckTimeouts(s.batch).size());
         // Calls the queue directly because the scenario's own Add is tied to descriptor 5. The
         // scan above saw only a deadline an hour away; a queue that kept that as its next due
         // time would miss this one.
         s.seen.push_back(s.queue.Add(6, MakeFake(s.log, "late", false, kRead, now - 1)));
         s.seen.push_back(s.queue.CheckTimeouts(s.batch).size());
       },
       {0x0100, 0, 0x0100, 1},
       {{"late", {"Socket 6 timeout."}}},
       {}},
      {"after a scan that timed one out, the next deadline still times out once it passes",
       [now](Scenario& s) {
         // Reads the clock again because earlier rows have run since now was taken. This deadline
         // must still lie ahead at the first scan and be past at the second, so that each scan
         // finds exactly one.
         const int64_t soon = Clock::now().time_since_epoch().count() + 1000 * 1000;
         s.Add(MakeFake(s.log, "late", false, kRead, now - 1));
         s.queue.Add(6, MakeFake(s.log, "soon", false, kRead, soon));
         s.seen.push_back(s.queue.CheckTimeouts(s.batch).size());
         // The deadline is a millisecond away: wait on the clock itself.
         while (Clock::now().time_since_epoch().count() <= soon) {
         }
         s.seen.push_back(s.queue.CheckTimeouts(s.batch).size());
       },
       {0x0100, 1, 1},
       {{"late", {"Socket 5 timeout."}}, {"soon", {"Socket 6 timeout."}}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Testing::CapturedErrors errors;
    Scenario scenario;
    row.run(scenario);
    // Completions collected in the batch do not run until it is posted. They write to the
    // scenario's log, so the scenario has to outlive them.
    GetExecutionPool()->Post(std::move(scenario.batch));
    // Has to come before the comparisons: Outcomes copies the log as it stands without waiting, so
    // a completion still queued would be missing.
    ASSERT_TRUE(Testing::SettlePool());
    EXPECT_EQ(scenario.seen, row.want_seen);
    EXPECT_EQ(scenario.log.Outcomes(), row.want_outcomes);
    EXPECT_EQ(errors.Lines(), row.want_lines);
  }
}

TEST_F(OperationQueueTest, FinishAllReportsEveryDescriptorAndSnapshotListsInterests) {
  CompletionLog log;
  OperationQueue queue;
  queue.Add(3, MakeFake(log, "read 3", false, kRead));
  queue.Add(4, MakeFake(log, "write 4", true, kWrite));
  // Created for the write side, yet expected in the error list only, since a watch has the
  // interest 4 and nothing else.
  queue.Add(6, MakeFake(log, "watch 6", true, kWatch));
  std::vector<int> read;
  std::vector<int> write;
  std::vector<int> error;
  queue.Snapshot(read, write, error);
  EXPECT_THAT(read, ::testing::ElementsAre(3));
  EXPECT_THAT(write, ::testing::ElementsAre(4));
  // A pending read or write is listed for errors as well, so all three descriptors are here.
  EXPECT_THAT(error, ::testing::UnorderedElementsAre(3, 4, 6));

  CompletionBatch batch;
  // No operation is under attempt, so the queue is empty right after this call, before the
  // completions in the batch have run.
  auto records = queue.FinishAll(KESTROVA_ERROR(0x980009, "Canceled."), batch);
  std::map<int, unsigned> changes;
  for (const InterestRecord& record : records) {
    changes[record.descriptor] = MakeInterestChange(record.before, record.after);
  }
  // The interest afterwards is 0 for each, which leaves only the low byte: 1, 2 and 4. Keying by
  // descriptor makes the order of the records irrelevant.
  EXPECT_EQ(changes, (std::map<int, unsigned>{{3, 1}, {4, 2}, {6, 4}}));
  EXPECT_TRUE(queue.IsEmpty());
  GetExecutionPool()->Post(std::move(batch));
  ASSERT_TRUE(log.WaitForCount(3));
  EXPECT_EQ(
      log.Outcomes(),
      (std::map<std::string, std::vector<std::string>>{
          {"read 3", {"Canceled."}}, {"write 4", {"Canceled."}}, {"watch 6", {"Canceled."}}}));
  // The vectors still hold the descriptors from the first call, so finding them empty also shows
  // that Snapshot clears what it is given.
  queue.Snapshot(read, write, error);
  EXPECT_TRUE(read.empty() && write.empty() && error.empty());
}

}  // namespace
}  // namespace Kestrova::Network
