// Admission of operations by lock level, the admission tokens, and the lock queues with their
// displacements.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lock_fixture_helper.h"

namespace Kestrova {
namespace {

using Testing::Answers;

// The three texts are compared whole with the answers, so the level named is always the requested
// one, never that of the operation already running.
const char kSharedConflict[] =
    "Failed to start LOCK_SHARED op. Conflicting ops are not yet completed.";
const char kNormalConflict[] =
    "Failed to start LOCK_NORMAL op. Conflicting ops are not yet completed.";
const char kExclusiveConflict[] =
    "Failed to start LOCK_EXCLUSIVE op. Conflicting ops are not yet completed.";

class AdmissionTest : public Testing::LockFixture {};

// Each row starts on an idle "/f", takes the running operations, makes one request, and for a
// refused request repeats it once those operations have ended.
TEST_F(AdmissionTest, AdmitsByTheRunningLevelsAndAReleaseAdmitsTheNext) {
  struct Row {
    // Taken in this order, and each one must itself be admitted, so a row may only list levels
    // that can run side by side: shared then normal works, normal twice would fail the setup.
    std::vector<LockLevel> running;
    LockLevel requested;
    const char* answer;  // "" admitted
  };

  // The rows spell out the rule: shared runs beside shared and normal, normal runs beside shared
  // but not beside another normal, and exclusive runs alone. With shared and normal both running,
  // a second normal is refused because of the normal one, since shared alone would have let it in.
  const Row rows[] = {
      {{}, LOCK_SHARED, ""},
      {{}, LOCK_NORMAL, ""},
      {{}, LOCK_EXCLUSIVE, ""},
      {{LOCK_SHARED}, LOCK_SHARED, ""},
      {{LOCK_SHARED}, LOCK_NORMAL, ""},
      {{LOCK_SHARED}, LOCK_EXCLUSIVE, kExclusiveConflict},
      {{LOCK_SHARED, LOCK_SHARED}, LOCK_EXCLUSIVE, kExclusiveConflict},
      {{LOCK_NORMAL}, LOCK_SHARED, ""},
      {{LOCK_NORMAL}, LOCK_NORMAL, kNormalConflict},
      {{LOCK_NORMAL}, LOCK_EXCLUSIVE, kExclusiveConflict},
      {{LOCK_SHARED, LOCK_NORMAL}, LOCK_NORMAL, kNormalConflict},
      {{LOCK_EXCLUSIVE}, LOCK_SHARED, kSharedConflict},
      {{LOCK_EXCLUSIVE}, LOCK_NORMAL, kNormalConflict},
      {{LOCK_EXCLUSIVE}, LOCK_EXCLUSIVE, kExclusiveConflict},
  };
  for (const Row& row : rows) {
    // A first level of -1 in the trace means that the row has nothing running.
    SCOPED_TRACE(::testing::Message() << "running " << row.running.size() << " first "
                                      << (row.running.empty() ? -1 : int{row.running[0]})
                                      << " requested " << int{row.requested});
    // One token per running operation; holding them here is what keeps the operations running
    // until the vector is cleared.
    std::vector<std::shared_ptr<void>> running(row.running.size());
    for (std::size_t at = 0; at < row.running.size(); ++at) {
      ASSERT_EQ(Admit("/f", row.running[at], running[at]), "");
    }
    std::shared_ptr<void> token;
    Answers answers;
    // Called directly instead of through Admit, which gives back only the message: a refusal's
    // code and function name are checked as well.
    server_->StartIO(FileName("/f"), row.requested, &token, answers.Make("r"));
    ASSERT_TRUE(answers.WaitForTotal(1));
    const std::vector<Error> errors = answers.Of("r");
    EXPECT_EQ(Answers::Message(errors[0]), row.answer);
    if (*row.answer != '\0') {
      EXPECT_EQ(errors[0].GetCode(), 0x9801F7U);
      EXPECT_STREQ(errors[0].GetFunction().GetText(), "StartIO");
      // Refused: the token is untouched and nothing is queued.
      EXPECT_EQ(token, nullptr);
      // Once the running operations end, the same request is admitted.
      running.clear();
      // The refusal left no trace that could block a second try, so the same token variable can be
      // used again.
      EXPECT_EQ(Admit("/f", row.requested, token), "");
    }
    // Both paths arrive here with an admitted operation: the admitted rows from the first request,
    // the refused ones from the repeated request.
    EXPECT_NE(token, nullptr);
    token.reset();
    running.clear();
    // The file's entry goes with its last operation. A leftover one would also carry over into the
    // next row, which uses the same name.
    EXPECT_EQ(server_->GetFileCountForTest(), 0U);
  }
}

// The two bad arguments are reported in different ways: an empty name through the completion, a
// wrong level by an exception out of the call.
TEST_F(AdmissionTest, RefusesAnEmptyNameAndAWrongLevelLeavingNoEntry) {
  std::shared_ptr<void> token;
  Answers answers;
  server_->StartIO(FileName(""), LOCK_SHARED, &token, answers.Make("empty"));
  ASSERT_TRUE(answers.WaitForTotal(1));
  const Error empty = answers.Of("empty").at(0);
  EXPECT_EQ(empty.GetCode(), 0x98005CU);
  EXPECT_EQ(Answers::Message(empty), "File name can't be empty");
  EXPECT_STREQ(empty.GetFunction().GetText(), "StartIO");

  try {
    server_->StartIO(FileName("/f"), LOCK_UNDETERMINED, &token, answers.Make("wrong"));
    // A non-fatal failure, so the checks after the block still run when nothing was thrown.
    ADD_FAILURE() << "no throw";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980000U);
    EXPECT_EQ(Answers::Message(error), "Wrong lock level");
  }
  // Gives a completion still under way the chance to run; only then does a total of 1 show that
  // the throwing call did not answer "wrong" as well.
  Drain();
  EXPECT_EQ(answers.Total(), 1U);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(server_->GetFileCountForTest(), 0U);
}

TEST_F(AdmissionTest, CopiesOfATokenEndTheOperationAtTheLastRelease) {
  std::shared_ptr<void> token;
  ASSERT_EQ(Admit("/f", LOCK_EXCLUSIVE, token), "");
  // The copy shares ownership with the original, so dropping either one alone does not end the
  // operation.
  std::shared_ptr<void> copy = token;
  token.reset();
  // The counts are in the order shared, normal, exclusive: one exclusive operation is still
  // running.
  EXPECT_EQ(Running("/f"), (std::vector<int>{0, 0, 1}));
  std::shared_ptr<void> other;
  EXPECT_EQ(Admit("/f", LOCK_SHARED, other), kSharedConflict);
  copy.reset();
  // An empty list, not three zeros: with its last operation ended the file has no counts at all.
  EXPECT_EQ(Running("/f"), std::vector<int>{});
  EXPECT_EQ(Admit("/f", LOCK_SHARED, other), "");
}

TEST_F(AdmissionTest, AChainedTokenEndsItsOwnOperationBeforeThePreviousOnes) {
  // The first link: records what had ended when it was released.
  std::vector<std::vector<int>> seen;
  // A shared pointer to null with a deleter still owns something: the deleter runs when the last
  // reference goes. That makes it a probe at the far end of the chain.
  std::shared_ptr<void> token(nullptr, [&](void*) {
    seen.push_back(Running("/a"));
    seen.push_back(Running("/b"));
  });
  // Admission into a token that already holds something keeps the old content behind the new one,
  // so after the next call a single variable stands for "/b", "/a" and the probe.
  ASSERT_EQ(Admit("/a", LOCK_EXCLUSIVE, token), "");
  ASSERT_EQ(Admit("/b", LOCK_NORMAL, token), "");
  EXPECT_EQ(Running("/a"), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(Running("/b"), (std::vector<int>{0, 1, 0}));

  {
    // A chain made on a copy: ending it must keep the links behind it, which the copy shares.
    std::shared_ptr<void> more = token;
    ASSERT_EQ(Admit("/c", LOCK_SHARED, more), "");
    // Drops the link for "/c" and one reference to the links behind it; token still holds the
    // other, so "/b" keeps running.
    more.reset();
    EXPECT_EQ(Running("/c"), std::vector<int>{});
    EXPECT_EQ(Running("/b"), (std::vector<int>{0, 1, 0}));
  }
  token.reset();
  // One release ended "/b", then "/a", then the first link, in that order.
  ASSERT_EQ(seen.size(), 2U);
  // The probe made two entries, so it ran once, and both are empty: neither file had an operation
  // left when it was released.
  EXPECT_EQ(seen[0], std::vector<int>{});
  EXPECT_EQ(seen[1], std::vector<int>{});
  EXPECT_EQ(server_->GetFileCountForTest(), 0U);
}

TEST_F(AdmissionTest, The65536thSharedOperationIsRefusedRatherThanWrappingTheCount) {
  // The largest value of a 16-bit count; one more would wrap it to 0.
  constexpr std::size_t kMost = 65'535;
  // Sized once and left alone until all answers are in, because each call is given the address of
  // an element and a reallocation would move it.
  std::vector<std::shared_ptr<void>> tokens(kMost);
  std::atomic<std::size_t> failed{0};
  Testing::CountDown answered(kMost);
  for (std::shared_ptr<void>& token : tokens) {
    server_->StartIO(FileName("/f"), LOCK_SHARED, &token, [&](const Error& error) {
      failed += error ? 1 : 0;
      answered.Arrive();
    });
  }
  // Without this wait the failure count and the running count could be read before every request
  // was answered.
  ASSERT_TRUE(answered.Wait());
  EXPECT_EQ(failed.load(), 0U);
  EXPECT_EQ(Running("/f"), (std::vector<int>{kMost, 0, 0}));

  std::shared_ptr<void> one_more;
  // A full count is refused with the same text as a conflict between levels.
  EXPECT_EQ(Admit("/f", LOCK_SHARED, one_more), kSharedConflict);
  // Had the count wrapped to 0, this one would run beside 65,536 shared operations.
  EXPECT_EQ(Admit("/f", LOCK_EXCLUSIVE, one_more), kExclusiveConflict);
  // Ends one operation, which brings the count to 65,534 and leaves room for exactly one more.
  tokens.pop_back();
  EXPECT_EQ(Admit("/f", LOCK_SHARED, one_more), "");
  one_more.reset();
  tokens.clear();
  EXPECT_EQ(server_->GetFileCountForTest(), 0U);
}

// ----- Lock queues ----------------------------------------------------------------------------

// One lock request of a scenario and what it must get, exactly once.
struct Request {
  LockLevel level;
  const char* answer;  // "" granted
  // When false, the request must still be unanswered while the operation runs and get its answer
  // after the end.
  bool before_end;     // answered before the running operation ends
};

struct Scenario {
  const char* name;
  // Without a value the file is idle when the requests come.
  std::optional<LockLevel> running;
  std::vector<Request> requests;
};

// The text names the level of the newcomer, not that of the lock that was displaced.
const char kByShared[] = "Lock is displaced by new shared lock";
const char kByNormal[] = "Lock is displaced by new normal lock";
const char kByExclusive[] = "Lock is displaced by new exclusive lock";

TEST_F(AdmissionTest, LockRequestsWaitAreGrantedOrDisplacedOnceEach) {
  // No entry may expire while a scenario runs.
  SetLocksTimeout(std::chrono::minutes(1));
  // A new exclusive request clears out every waiter, a new normal one displaces exclusive and
  // normal waiters, and a new shared one only exclusive. In the four-request scenario the first
  // normal displaces the exclusive, the shared joins the queue without harm, and the second normal
  // displaces the first but leaves the shared waiting.
  const Scenario scenarios[] = {
      {"idle file grants at once", std::nullopt, {{LOCK_SHARED, "", true}}},
      {"an exclusive request on an idle file is granted at once",
       std::nullopt,
       {{LOCK_EXCLUSIVE, "", true}}},
      {"under exclusive, shared then normal wait; the normal one and the shared one behind it "
       "are granted together",
       LOCK_EXCLUSIVE,
       {{LOCK_SHARED, "", false}, {LOCK_NORMAL, "", false}}},
      {"a new exclusive request displaces the waiting normal one",
       LOCK_EXCLUSIVE,
       {{LOCK_NORMAL, kByExclusive, true}, {LOCK_EXCLUSIVE, "", false}}},
      {"a new shared request displaces the waiting exclusive one",
       LOCK_EXCLUSIVE,
       {{LOCK_EXCLUSIVE, kByShared, true}, {LOCK_SHARED, "", false}}},
      {"a new normal request displaces the waiting exclusive and normal ones",
       LOCK_EXCLUSIVE,
       {{LOCK_EXCLUSIVE, kByNormal, true},
        {LOCK_NORMAL, kByNormal, true},
        {LOCK_SHARED, "", false},
        {LOCK_NORMAL, "", false}}},
      {"a new exclusive request displaces every shared waiter too",
       LOCK_EXCLUSIVE,
       {{LOCK_SHARED, kByExclusive, true},
        {LOCK_SHARED, kByExclusive, true},
        {LOCK_NORMAL, kByExclusive, true},
        {LOCK_EXCLUSIVE, "", false}}},
      {"under normal, shared is granted at once and normal waits",
       LOCK_NORMAL,
       {{LOCK_SHARED, "", true}, {LOCK_NORMAL, "", false}}},
      {"under shared, normal is granted at once and exclusive waits",
       LOCK_SHARED,
       {{LOCK_NORMAL, "", true}, {LOCK_EXCLUSIVE, "", false}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::shared_ptr<void> token;
    if (scenario.running) {
      ASSERT_EQ(Admit("/f", *scenario.running, token), "");
    }
    Answers answers;
    for (std::size_t at = 0; at < scenario.requests.size(); ++at) {
      // Lock ids are the position plus one and answer labels the position itself, so request 0 is
      // lock 1 with label "0".
      server_->AddLock(FileName("/f"), at + 1, scenario.requests[at].level,
                       answers.Make(std::to_string(at)));
    }
    Drain();
    for (std::size_t at = 0; at < scenario.requests.size(); ++at) {
      SCOPED_TRACE(at);
      // Counting the answers tells a waiting request from an answered one: 0 means it is still
      // queued, and 2 would be a double answer.
      EXPECT_EQ(answers.Of(std::to_string(at)).size(), scenario.requests[at].before_end ? 1U : 0U);
    }
    // Ends the running operation and so lets the waiters be granted; for an idle scenario the
    // token is empty and this does nothing.
    token.reset();
    Drain();
    for (std::size_t at = 0; at < scenario.requests.size(); ++at) {
      SCOPED_TRACE(at);
      const Request& request = scenario.requests[at];
      EXPECT_EQ(answers.Text(std::to_string(at)), request.answer);
      const std::optional<FrontendServer::LockEntry> entry = server_->GetLockEntryForTest(at + 1);
      ASSERT_TRUE(entry.has_value());
      // A granted request set its entry's level; a displaced one left it undetermined.
      EXPECT_EQ(entry->level, *request.answer == '\0' ? request.level : LOCK_UNDETERMINED);
      // A displaced lock keeps its entry just like a granted one, so both kinds are removed here.
      // The next scenario uses the same ids and file again.
      server_->RemoveLock(at + 1);
    }
    EXPECT_EQ(server_->GetFileCountForTest(), 0U);
    EXPECT_EQ(server_->GetLockCountForTest(), 0U);
  }
}

// Unlike StartIO, QueueLock reports a wrong level through the completion and does not throw.
TEST_F(AdmissionTest, QueueLockRefusesAnEmptyNameAndAWrongLevelWithoutAnEntry) {
  Answers answers;
  FrontendServer::Completion empty = answers.Make("empty");
  FrontendServer::Completion wrong = answers.Make("wrong");
  server_->QueueLock(FileName(""), 1, LOCK_SHARED, 0, empty);
  server_->QueueLock(FileName("/f"), 1, LOCK_UNDETERMINED, 0, wrong);
  ASSERT_TRUE(answers.WaitForTotal(2));
  EXPECT_EQ(answers.Text("empty"), "File name can't be empty");
  EXPECT_EQ(answers.Text("wrong"), "Wrong lock level");
  EXPECT_EQ(answers.Of("wrong").at(0).GetCode(), 0x980000U);
  EXPECT_STREQ(answers.Of("wrong").at(0).GetFunction().GetText(), "QueueLock");
  EXPECT_EQ(server_->GetFileCountForTest(), 0U);
}

// ----- Stress ---------------------------------------------------------------------------------

class AdmissionStressTest : public Testing::LockFixture {
 protected:
  std::size_t Workers() const override { return 4; }
};

TEST_F(AdmissionStressTest, RandomAdmissionsLocksAndReleasesEndWithEveryAnswerOnceAndNothingLeft) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 1500;
  // Few ids for eight threads, so they keep adding and removing each other's locks, also under
  // different file names.
  constexpr uint64_t kLocks = 16;
  const std::string names[] = {"/a", "/b", "/c", "/d"};
  std::atomic<std::size_t> asked{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> twice{0};

  // A completion that counts itself and notices a second call.
  const auto counted = [&] {
    // Counted before the call is made, so a request is never answered without having been asked.
    ++asked;
    // Shared by all copies of the completion, so a second call is noticed even when it comes
    // through another copy.
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [&, calls](const Error&) {
      // fetch_add gives the value before the addition: 0 on the first call, 1 on the second.
      if (calls->fetch_add(1) != 0) {
        ++twice;
      }
      ++answered;
    };
  };

  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      // A fixed seed per thread, 1 for thread 0 and 7920 for thread 1, repeats each thread's draws
      // from run to run; only the interleaving differs.
      std::mt19937 random(static_cast<unsigned>(thread) * 7919U + 1U);
      std::vector<std::shared_ptr<void>> tokens(4);
      for (int step = 0; step < kSteps; ++step) {
        const std::string& name = names[random() % 4];
        // The undetermined level must stay out of this draw: StartIO throws on it, and an
        // exception leaving a thread's function ends the process.
        const auto level = static_cast<LockLevel>(random() % 3);
        switch (random() % 5) {
          case 0:
          case 1:
            // The slot may already hold a token, so chains of operations build up here. A refusal
            // counts as an answer too.
            server_->StartIO(FileName(name), level, &tokens[random() % tokens.size()], counted());
            break;
          case 2:
            server_->AddLock(FileName(name), 1 + random() % kLocks, level, counted());
            break;
          case 3:
            server_->RemoveLock(1 + random() % kLocks);
            break;
          default:
            // Ends every operation chained in the slot that no one else holds; an empty slot is
            // left as it is.
            tokens[random() % tokens.size()].reset();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Every token is gone with the threads' vectors; the last end actions grant what waits.
  for (uint64_t lock = 1; lock <= kLocks; ++lock) {
    // Covers the whole range of ids drawn above, whether or not the id still has an entry.
    server_->RemoveLock(lock);
  }
  const Clock::time_point deadline = Clock::now() + Testing::kEventTimeout;
  // With the threads joined the number asked no longer changes. The deadline turns a lost answer
  // into a failed check below instead of an endless loop.
  while (answered.load() < asked.load() && Clock::now() < deadline) {
    Drain();
  }
  EXPECT_EQ(answered.load(), asked.load());
  // Needed beside the equal totals, because one lost answer and one given twice would cancel out
  // in them.
  EXPECT_EQ(twice.load(), 0U);
  // A grant after the removal above answers "disappeared"; none re-creates an entry.
  EXPECT_EQ(server_->GetFileCountForTest(), 0U);
  EXPECT_EQ(server_->GetLockCountForTest(), 0U);
}

}  // namespace
}  // namespace Kestrova
