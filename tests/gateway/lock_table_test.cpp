// The client lock table: registration and grants, expiry and the handles' closes, and the
// re-keying after a rename, a delete and a swap; and the stop that closes the handles first.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/synchronize.h"
#include "common/scratch_dir_helper.h"
#include "lock_fixture_helper.h"

namespace Kestrova {
namespace {

using namespace std::chrono_literals;
using Testing::Answers;
using Testing::FakeFesfs;

class LockTableTest : public Testing::LockFixture {
 protected:
  // Registers `lock` and waits for the answer: "" or the error's message.
  std::string Add(const std::string& name, uint64_t lock, LockLevel level, uint64_t handle = 0) {
    Answers answers;
    server_->AddFile(FileName(name), lock, level, handle, answers.Make("a"));
    EXPECT_TRUE(answers.WaitForTotal(1));
    return answers.Text("a");
  }

  std::optional<FrontendServer::LockEntry> Entry(uint64_t lock) {
    return server_->GetLockEntryForTest(lock);
  }

  // Registers `lock` with `handle` for the connection `owner`, as an extended open does.
  std::string AddFor(const void* owner, const std::string& name, uint64_t lock, uint64_t handle) {
    Answers answers;
    server_->AddFile(FileName(name), lock, LOCK_NORMAL, handle, answers.Make("a"), nullptr, false,
                     owner);
    EXPECT_TRUE(answers.WaitForTotal(1));
    return answers.Text("a");
  }

  struct Snapshot {
    LockLevel level;
    uint64_t sequence;
    const void* closer;
  };

  std::optional<Snapshot> Take(uint64_t lock) {
    const std::optional<FrontendServer::LockEntry> entry = Entry(lock);
    if (!entry) {
      return std::nullopt;
    }
    return Snapshot{entry->level, entry->sequence, entry->closer.get()};
  }
};

TEST_F(LockTableTest, ALockIsGrantedRenewedAtItsLevelAndRegrantedAtAnother) {
  SetLocksTimeout(1min);
  EXPECT_EQ(Add("/f", 7, LOCK_SHARED), "");
  std::optional<FrontendServer::LockEntry> entry = Entry(7);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->level, LOCK_SHARED);
  EXPECT_EQ(entry->sequence, 0U);
  EXPECT_EQ(entry->handle, 0U);
  EXPECT_EQ(entry->closer, nullptr);
  EXPECT_EQ(entry->name.Path(), "/f");

  // At the level it holds, the lock is renewed at once, whatever runs on the file.
  std::shared_ptr<void> token;
  ASSERT_EQ(Admit("/f", LOCK_EXCLUSIVE, token), "");
  EXPECT_EQ(Add("/f", 7, LOCK_SHARED), "");
  EXPECT_EQ(Entry(7)->sequence, 1U);

  // At another level it waits for the running operation.
  Answers answers;
  server_->AddLock(FileName("/f"), 7, LOCK_NORMAL, answers.Make("normal"));
  Drain();
  EXPECT_EQ(answers.Total(), 0U);
  EXPECT_EQ(Entry(7)->level, LOCK_SHARED);
  token.reset();
  ASSERT_TRUE(answers.WaitForTotal(1));
  EXPECT_EQ(answers.Text("normal"), "");
  EXPECT_EQ(Entry(7)->level, LOCK_NORMAL);
  EXPECT_EQ(Entry(7)->sequence, 2U);

  // A level that cannot be granted is refused even on an entry that has none yet.
  server_->RemoveLock(7);
  server_->RemoveLock(7);  // an absent id: nothing
  EXPECT_EQ(Add("/f", 8, LOCK_UNDETERMINED), "Wrong lock level");
  EXPECT_EQ(Add("/f", 8, LOCK_UNDETERMINED), "Wrong lock level");
  EXPECT_EQ(Entry(8)->level, LOCK_UNDETERMINED);
  server_->RemoveLock(8);
  EXPECT_EQ(server_->GetLockCountForTest(), 0U);
  EXPECT_EQ(server_->GetFileCountForTest(), 0U);
}

TEST_F(LockTableTest, LockAcquiredSetsTheLevelOnlyForTheEntryAndSequenceItWasAskedFor) {
  SetLocksTimeout(1min);
  ASSERT_EQ(Add("/f", 7, LOCK_SHARED), "");
  ASSERT_EQ(Add("/f", 7, LOCK_SHARED), "");
  ASSERT_EQ(Add("/f", 7, LOCK_SHARED), "");
  ASSERT_EQ(Entry(7)->sequence, 2U);

  struct Row {
    const char* name;
    Error error;
    uint64_t lock;
    LockLevel level;
    uint64_t sequence;
    const char* answer;
    LockLevel level_after;
    uint64_t sequence_after;
  };

  const Error displaced = KESTROVA_ERROR(0x980410, "Lock is displaced by new shared lock");
  const Row rows[] = {
      {"a displacement passes", displaced, 7, LOCK_NORMAL, 5,
       "Lock is displaced by new shared lock", LOCK_SHARED, 2},
      {"the entry is gone", Error(), 8, LOCK_NORMAL, 0, "Lock 0x8 disappeared", LOCK_SHARED, 2},
      {"a grant older than the entry", Error(), 7, LOCK_NORMAL, 1,
       "Can't set lock 0x7 level to 0x1. Already set to 0x0", LOCK_SHARED, 2},
      {"a grant of the entry's sequence", Error(), 7, LOCK_NORMAL, 2, "", LOCK_NORMAL, 2},
      {"a newer grant", Error(), 7, LOCK_EXCLUSIVE, 5, "", LOCK_EXCLUSIVE, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answers answers;
    // Run on a worker, as the queue does.
    GetExecutionPool()->Post([&] {
      server_->LockAcquired(row.error, row.lock, row.level, row.sequence, answers.Make("a"));
    });
    ASSERT_TRUE(answers.WaitForTotal(1));
    EXPECT_EQ(answers.Text("a"), row.answer);
    if (*row.answer != '\0') {
      EXPECT_EQ(answers.Of("a").at(0).GetCode(), 0x980410U);
    }
    EXPECT_EQ(Entry(7)->level, row.level_after);
    EXPECT_EQ(Entry(7)->sequence, row.sequence_after);
    EXPECT_FALSE(Entry(8).has_value());
  }

  // Through the queue: the lock is removed while its request waits.
  std::shared_ptr<void> token;
  ASSERT_EQ(Admit("/g", LOCK_EXCLUSIVE, token), "");
  Answers answers;
  server_->AddLock(FileName("/g"), 9, LOCK_SHARED, answers.Make("waiting"));
  server_->RemoveLock(9);
  token.reset();
  ASSERT_TRUE(answers.WaitForTotal(1));
  EXPECT_EQ(answers.Text("waiting"), "Lock 0x9 disappeared");
  EXPECT_STREQ(answers.Of("waiting").at(0).GetFunction().GetText(), "LockAcquired");
  EXPECT_FALSE(Entry(9).has_value());
}

// After a grant, or a request the queue displaced (the metadata server already holds the lock
// at the level asked), the entry keeps its handle only where that level lets it: no write handle
// under a shared lock, and no handle across shared and normal/exclusive after a displacement,
// so that the next locked request opens the file at the level the metadata server holds.
TEST_F(LockTableTest, AHandleStaysOnlyWhereTheLevelAskedForLetsIt) {
  SetLocksTimeout(1min);

  struct Row {
    const char* name;
    LockLevel held;  // the level the handle was opened and granted at
    LockLevel asked;
    bool displaced;
    bool kept;
  };

  const Row rows[] = {
      {"granted shared: a write handle goes", LOCK_EXCLUSIVE, LOCK_SHARED, false, false},
      {"granted normal: a write handle stays", LOCK_EXCLUSIVE, LOCK_NORMAL, false, true},
      // It still reads; the first write opens the file anew.
      {"granted normal: a read handle stays", LOCK_SHARED, LOCK_NORMAL, false, true},
      {"displaced to shared: a write handle goes", LOCK_EXCLUSIVE, LOCK_SHARED, true, false},
      {"displaced to normal: a read handle goes", LOCK_SHARED, LOCK_EXCLUSIVE, true, false},
      {"displaced to normal: a write handle stays", LOCK_EXCLUSIVE, LOCK_NORMAL, true, true},
      {"displaced to shared: a read handle stays", LOCK_SHARED, LOCK_SHARED, true, true},
  };
  uint64_t lock = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++lock;
    const uint64_t handle = 0x100 + lock;
    ASSERT_EQ(Add("/h" + std::to_string(lock), lock, row.held, handle), "");
    const uint64_t sequence = Entry(lock)->sequence + 1;
    const Error error = row.displaced
                            ? KESTROVA_ERROR(0x980410, "Lock is displaced by new exclusive lock")
                            : Error();
    Answers answers;
    // Run on a worker, as the queue does.
    GetExecutionPool()->Post(
        [&] { server_->LockAcquired(error, lock, row.asked, sequence, answers.Make("a")); });
    ASSERT_TRUE(answers.WaitForTotal(1));
    EXPECT_EQ(answers.Of("a").at(0).GetCode(), row.displaced ? 0x980410U : 0U);
    EXPECT_EQ(Entry(lock)->handle, row.kept ? handle : 0U);
    EXPECT_EQ(Entry(lock)->level, row.displaced ? row.held : row.asked);
    server_->RemoveLock(lock);
  }
  ASSERT_TRUE(fake_.WaitForCalls(std::size(rows)));
}

TEST_F(LockTableTest, AnUntouchedEntryExpiresAfterOnePeriodAndItsHandleIsClosed) {
  const Clock::time_point made = Clock::now();
  ASSERT_EQ(Add("/f", 5, LOCK_SHARED, 0x42), "");
  EXPECT_EQ(Entry(5)->handle, 0x42U);
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_GE(Clock::now() - made, 50ms);
  EXPECT_FALSE(Entry(5).has_value());
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x42});
  EXPECT_TRUE(Logged("Closing handle 0x42.", LoggingLib::kDebug));
}

TEST_F(LockTableTest, AnEntryTouchedEachPeriodSurvivesAndGoesAPeriodAfterItsLastTouch) {
  SetLocksTimeout(100ms);
  ASSERT_EQ(Add("/f", 5, LOCK_SHARED, 0x42), "");
  const Clock::time_point end = Clock::now() + 350ms;
  Clock::time_point last_touch = Clock::now();
  while (Clock::now() < end) {
    // Paces the touches; the work is not waited for by sleeping.
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Entry(5).has_value());
    ASSERT_EQ(Add("/f", 5, LOCK_SHARED), "");
    last_touch = Clock::now();
  }
  EXPECT_TRUE(Closed().empty());
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_GE(Clock::now() - last_touch, 100ms);
  EXPECT_FALSE(Entry(5).has_value());
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x42});
}

TEST_F(LockTableTest, AHandleClosesOnlyWhenTheEntryAndEveryOperationOnItAreGone) {
  SetLocksTimeout(1min);
  ASSERT_EQ(Add("/f", 5, LOCK_SHARED, 0x60), "");
  // An operation through the entry holds its closer, as the locked entry points do.
  std::shared_ptr<void> token = Entry(5)->closer;
  ASSERT_NE(token, nullptr);
  ASSERT_EQ(Admit("/f", LOCK_SHARED, token), "");
  server_->RemoveLock(5);
  Drain();
  EXPECT_TRUE(Closed().empty());
  token.reset();
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x60});

  // A new handle for a lock replaces the old one, which closes; a failed close is logged.
  FakeFesfs::Reply failing;
  failing.status = 5;
  fake_.Script(FakeFesfs::Slot::Close, failing);
  ASSERT_EQ(Add("/f", 6, LOCK_SHARED, 0x61), "");
  ASSERT_EQ(Add("/f", 6, LOCK_SHARED, 0x62), "");
  ASSERT_TRUE(fake_.WaitForCalls(2));
  EXPECT_EQ(Entry(6)->handle, 0x62U);
  EXPECT_EQ(Entry(6)->sequence, 1U);
  EXPECT_EQ(Closed(), (std::vector<uint64_t>{0x60, 0x61}));
  EXPECT_TRUE(LoggedStarting("FileClosed: Error while closing handle 0x61: {E:980071: ",
                             LoggingLib::kMajor));
  server_->RemoveLock(6);
  ASSERT_TRUE(fake_.WaitForCalls(3));
  EXPECT_EQ(Closed(), (std::vector<uint64_t>{0x60, 0x61, 0x62}));
}

// A handle opened while a delete touched its name, or for a lock whose entry went meanwhile, is
// not stored: the open is answered with the refusal, the entry keeps what it had, and the handle
// closes once its caller lets go. Stored under an admission, a handle replaces the entry's old
// one, which closes, and is not queued behind that admission.
TEST_F(LockTableTest, AHandleOpenedAcrossADeleteOrForAGoneEntryIsRefusedAndClosed) {
  SetLocksTimeout(1min);
  const std::string changed = "File '/a' was deleted, renamed or swapped while it was opened";

  struct Row {
    const char* name;
    bool admitted;    // AddAdmittedFile, else AddFile
    bool registered;  // the lock has an entry with a handle of its own before the open
    bool deleted;     // a delete of the name runs while the handle is opened
    uint32_t code;
    std::string text;
  };

  const Row rows[] = {
      {"a new lock", false, false, true, 0x980028, changed},
      {"a registered lock", false, true, true, 0x980028, changed},
      {"an admitted open", true, true, true, 0x980028, changed},
      {"an admitted open whose entry went", true, false, false, 0x980411, "Lock disappeared"},
      {"an admitted open nothing overtook", true, true, false, 0, ""},
  };
  uint64_t lock = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++lock;
    const uint64_t old_handle = 0x100 * lock;
    const uint64_t new_handle = old_handle + 1;
    if (row.registered) {
      ASSERT_EQ(Add("/a", lock, LOCK_NORMAL, old_handle), "");
    }
    const std::size_t calls = fake_.Calls().size();
    const auto watch = server_->WatchName(FileName("/a"));
    if (row.deleted) {
      server_->DeleteFile(FileName("/a"));
    }
    Answers answers;
    std::shared_ptr<void> held =
        row.admitted ? server_->AddAdmittedFile(FileName("/a"), lock, LOCK_EXCLUSIVE, new_handle,
                                                answers.Make("a"), watch)
                     : server_->AddFile(FileName("/a"), lock, LOCK_EXCLUSIVE, new_handle,
                                        answers.Make("a"), watch);
    ASSERT_TRUE(answers.WaitForTotal(1));
    const std::vector<Error> answer = answers.Of("a");
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].GetCode(), row.code);
    EXPECT_EQ(answers.Text("a"), row.text);
    if (row.code != 0) {
      EXPECT_STREQ(answer[0].GetFunction().GetText(), "AddFile");
    }
    // A copy of the entry holds its closer: it goes before the closes are counted.
    std::optional<FrontendServer::LockEntry> entry = Entry(lock);
    ASSERT_EQ(entry.has_value(), row.registered);
    // The old handle goes with the delete, or with its replacement; a refused one once let go.
    std::vector<uint64_t> closes;
    if (row.registered) {
      EXPECT_EQ(entry->handle, row.code == 0 ? new_handle : 0U);
      EXPECT_EQ(entry->level, LOCK_NORMAL);
      closes.push_back(old_handle);
    }
    entry.reset();
    Drain();
    const std::vector<uint64_t> closed_while_held = Closed();
    EXPECT_EQ(std::count(closed_while_held.begin(), closed_while_held.end(), new_handle), 0);
    held.reset();
    if (row.code != 0) {
      closes.push_back(new_handle);
    }
    ASSERT_TRUE(fake_.WaitForCalls(calls + closes.size()));
    const std::vector<uint64_t> closed = Closed();
    EXPECT_EQ(std::vector<uint64_t>(closed.end() - static_cast<std::ptrdiff_t>(closes.size()),
                                    closed.end()),
              closes);
    if (row.registered) {
      server_->RemoveLock(lock);
    }
    ASSERT_TRUE(fake_.WaitForCalls(calls + closes.size() + (row.code == 0 ? 1 : 0)));
  }
}

TEST_F(LockTableTest, DeleteAndRenameDisplaceTheWaitersAndTheAdmissionMovesWithTheFile) {
  SetLocksTimeout(1min);

  struct Row {
    const char* new_name;  // "" a delete
    const char* text;
  };

  const Row rows[] = {{"", "Lock is displaced by delete operation"},
                      {"/b", "Lock is displaced by rename operation"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::shared_ptr<void> token;
    ASSERT_EQ(Admit("/a", LOCK_EXCLUSIVE, token), "");
    Answers answers;
    server_->AddLock(FileName("/a"), 1, LOCK_SHARED, answers.Make("shared"));
    server_->AddLock(FileName("/a"), 2, LOCK_NORMAL, answers.Make("normal"));
    Drain();
    ASSERT_EQ(answers.Total(), 0U);
    if (*row.new_name == '\0') {
      server_->DeleteFile(FileName("/a"));
    } else {
      server_->RenameFile(FileName("/a"), FileName(row.new_name));
    }
    Drain();
    EXPECT_EQ(answers.Text("shared"), row.text);
    EXPECT_EQ(answers.Text("normal"), row.text);
    EXPECT_STREQ(answers.Of("normal").at(0).GetFunction().GetText(), "RenameFile");
    // The old name is free at once; the running operation went with the file, if anywhere.
    EXPECT_EQ(Running("/a"), std::vector<int>{});
    std::shared_ptr<void> other;
    EXPECT_EQ(Admit("/a", LOCK_EXCLUSIVE, other), "");
    other.reset();
    if (*row.new_name != '\0') {
      EXPECT_EQ(Running(row.new_name), (std::vector<int>{0, 0, 1}));
      EXPECT_EQ(server_->GetFileStateForTest(FileName(row.new_name))->name.Path(), row.new_name);
      EXPECT_EQ(Admit(row.new_name, LOCK_SHARED, other),
                "Failed to start LOCK_SHARED op. Conflicting ops are not yet completed.");
    }
    token.reset();
    EXPECT_EQ(server_->GetFileCountForTest(), 0U);
    server_->RemoveLock(1);
    server_->RemoveLock(2);
  }
}

TEST_F(LockTableTest, ARenameOntoItselfKeepsTheAdmissionAndOntoAFileAnswersItsWaiters) {
  SetLocksTimeout(1min);
  {
    SCOPED_TRACE("onto itself");
    std::shared_ptr<void> token;
    ASSERT_EQ(Admit("/a", LOCK_EXCLUSIVE, token), "");
    Answers answers;
    server_->AddLock(FileName("/a"), 1, LOCK_NORMAL, answers.Make("normal"));
    server_->RenameFile(FileName("/a"), FileName("/a"));
    ASSERT_TRUE(answers.WaitForTotal(1));
    EXPECT_EQ(answers.Text("normal"), "Lock is displaced by rename operation");
    // The running exclusive operation still counts: nothing is admitted beside it.
    std::shared_ptr<void> other;
    EXPECT_EQ(Admit("/a", LOCK_SHARED, other),
              "Failed to start LOCK_SHARED op. Conflicting ops are not yet completed.");
    token.reset();
    EXPECT_EQ(server_->GetFileCountForTest(), 0U);
    server_->RemoveLock(1);
  }
  {
    SCOPED_TRACE("onto a file with waiters");
    std::shared_ptr<void> on_a;
    std::shared_ptr<void> on_b;
    ASSERT_EQ(Admit("/a", LOCK_NORMAL, on_a), "");
    ASSERT_EQ(Admit("/b", LOCK_EXCLUSIVE, on_b), "");
    Answers answers;
    server_->AddLock(FileName("/b"), 3, LOCK_SHARED, answers.Make("on b"));
    Drain();
    ASSERT_EQ(answers.Total(), 0U);
    server_->RenameFile(FileName("/a"), FileName("/b"));
    Drain();
    EXPECT_EQ(answers.Text("on b"), "Lock is displaced by rename operation");
    EXPECT_EQ(Running("/b"), (std::vector<int>{0, 1, 0}));
    on_b.reset();
    on_a.reset();
    Drain();
    EXPECT_EQ(answers.Total(), 1U);
    EXPECT_EQ(server_->GetFileCountForTest(), 0U);
    server_->RemoveLock(3);
  }
}

TEST_F(LockTableTest, EntriesRecordTheFileTheyStandFor) {
  SetLocksTimeout(1min);
  ASSERT_EQ(Add("/n1", 1, LOCK_SHARED, 0x11), "");
  ASSERT_EQ(Add("/n9", 2, LOCK_SHARED), "");
  EXPECT_EQ(Entry(1)->name.Path(), "/n1");
  // A new handle brings its name; a renewal without one keeps the name.
  ASSERT_EQ(Add("/n2", 1, LOCK_SHARED, 0x12), "");
  EXPECT_EQ(Entry(1)->name.Path(), "/n2");
  ASSERT_EQ(Add("/n3", 1, LOCK_SHARED), "");
  EXPECT_EQ(Entry(1)->name.Path(), "/n2");
  server_->RenameFile(FileName("/n2"), FileName("/n4"));
  // The lock follows its file; the handle does not (the next request opens by name).
  EXPECT_EQ(Entry(1)->name.Path(), "/n4");
  EXPECT_EQ(Entry(1)->handle, 0U);
  EXPECT_EQ(Entry(2)->name.Path(), "/n9");
  server_->DeleteFile(FileName("/n4"));
  // The deleted file's handle reaches nothing any client can name: forgotten with the name.
  EXPECT_EQ(Entry(1)->name.Path(), "");
  EXPECT_EQ(Entry(1)->handle, 0U);
  EXPECT_EQ(Entry(2)->name.Path(), "/n9");
}

// ----- Swap -----------------------------------------------------------------------------------

// The swap exchanges the two locks' entries, and then every entry recorded under either name
// forgets its handle: each handle now reaches the other file. The handles close at once here,
// since no operation runs on them.
TEST_F(LockTableTest, ASwapExchangesTheLockEntriesAndForgetsTheHandlesOfBothNames) {
  SetLocksTimeout(1min);

  struct Lock {
    uint64_t id;
    uint64_t handle;  // 0: no entry before the swap
  };

  struct After {
    uint64_t id;
    bool present;
    uint64_t handle;
    const char* name;
    uint64_t from;  // the lock whose level and sequence the entry now holds
  };

  struct Row {
    const char* name;
    const char* name2;
    Lock lock1;
    Lock lock2;
    std::vector<After> after;
    std::vector<uint64_t> warned;
    std::vector<uint64_t> closed;
  };

  // Each row its own lock ids, so that each row's Warning line is its own.
  const Row rows[] = {
      {"equal names change nothing",
       "/x",
       {1, 0x11},
       {2, 0x22},
       {{1, true, 0x11, "/x", 1}, {2, true, 0x22, "/y", 2}},
       {},
       {}},
      {"both locks with handles",
       "/y",
       {3, 0x11},
       {4, 0x22},
       {{3, true, 0, "", 4}, {4, true, 0, "", 3}},
       {},
       {0x11, 0x22}},
      {"lock 2 without an entry",
       "/y",
       {5, 0x11},
       {6, 0},
       {{5, false, 0, "", 0}, {6, true, 0, "", 5}},
       {5},
       {0x11}},
      {"equal locks exchange nothing but forget",
       "/y",
       {7, 0x11},
       {7, 0x11},
       {{7, true, 0, "", 7}},
       {},
       {0x11}},
      {"lock 0 keeps no entry",
       "/y",
       {8, 0x11},
       {0, 0},
       {{8, false, 0, "", 0}, {0, false, 0, "", 0}},
       {8},
       {0x11}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t closes_before = Closed().size();
    // The entries are made under the names they stand for.
    ASSERT_EQ(Add("/x", row.lock1.id, LOCK_SHARED, row.lock1.handle), "");
    if (row.lock2.handle != 0 && row.lock2.id != row.lock1.id) {
      ASSERT_EQ(Add("/y", row.lock2.id, LOCK_EXCLUSIVE, row.lock2.handle), "");
    }
    // Kept without their closers, which would keep the handles open.
    const std::optional<Snapshot> before1 = Take(row.lock1.id);
    const std::optional<Snapshot> before2 = Take(row.lock2.id);
    server_->SwapFileAndLockInfo(FileName("/x"), FileName(row.name2), row.lock1.id, row.lock2.id);
    Drain();
    for (const After& after : row.after) {
      SCOPED_TRACE(after.id);
      const std::optional<FrontendServer::LockEntry> entry = Entry(after.id);
      ASSERT_EQ(entry.has_value(), after.present);
      if (!entry) {
        continue;
      }
      EXPECT_EQ(entry->handle, after.handle);
      EXPECT_EQ(entry->name.Path(), after.name);
      EXPECT_EQ(entry->closer != nullptr, after.handle != 0);
      // Level and sequence travel with the exchange.
      const auto& from = after.from == row.lock1.id ? before1 : before2;
      ASSERT_TRUE(from.has_value());
      EXPECT_EQ(entry->level, from->level);
      EXPECT_EQ(entry->sequence, from->sequence);
    }
    for (const uint64_t lock : row.warned) {
      std::ostringstream text;
      text << "SwapFileAndLockInfo: No handle for lock 0x" << std::hex << lock << ".";
      EXPECT_TRUE(Logged(text.str(), LoggingLib::kWarning)) << text.str();
      EXPECT_EQ(CountLogged(text.str()), 1U);
    }
    ASSERT_TRUE(fake_.WaitForCalls(closes_before + row.closed.size()));
    const std::vector<uint64_t> closed = Closed();
    EXPECT_EQ(std::vector<uint64_t>(closed.begin() + static_cast<std::ptrdiff_t>(closes_before),
                                    closed.end()),
              row.closed);
    server_->RemoveLock(row.lock1.id);
    server_->RemoveLock(row.lock2.id);
    Drain();
  }
  // The warned rows' lines are the only ones.
  EXPECT_EQ(CountLogged("SwapFileAndLockInfo: No handle for lock"), 2U);
  EXPECT_EQ(server_->GetLockCountForTest(), 0U);
}

// A third lock's entry under either name forgets its handle too, and an entry under another
// name keeps its own.
TEST_F(LockTableTest, ASwapForgetsTheHandlesOfEveryLockOnEitherName) {
  SetLocksTimeout(1min);
  ASSERT_EQ(Add("/x", 1, LOCK_NORMAL, 0x11), "");
  ASSERT_EQ(Add("/y", 2, LOCK_NORMAL, 0x22), "");
  ASSERT_EQ(Add("/z", 3, LOCK_NORMAL, 0x33), "");
  std::shared_ptr<void> running;
  uint64_t handle = 0;
  Answers answers;
  FrontendServer::Completion done = answers.Make("io");
  server_->StartLockedIO(FileName("/x"), 1, {.level = LOCK_NORMAL}, &handle, &running, done);
  ASSERT_TRUE(answers.WaitForTotal(1));
  ASSERT_EQ(answers.Text("io"), "");
  server_->SwapFileAndLockInfo(FileName("/x"), FileName("/y"), 0, 0);
  Drain();
  EXPECT_EQ(Entry(1)->handle, 0U);
  EXPECT_EQ(Entry(1)->name.Path(), "");
  EXPECT_EQ(Entry(2)->handle, 0U);
  EXPECT_EQ(Entry(3)->handle, 0x33U);
  EXPECT_EQ(Entry(3)->name.Path(), "/z");
  // The handle an operation runs on closes once it has ended, not under it.
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x22});
  running.reset();
  ASSERT_TRUE(fake_.WaitForCalls(2));
  EXPECT_EQ(Closed(), (std::vector<uint64_t>{0x22, 0x11}));
  for (const uint64_t lock : {1, 2, 3}) {
    server_->RemoveLock(lock);
  }
  Drain();
}

TEST_F(LockTableTest, ASwapExchangesTheRunningOperationsOfTheTwoNames) {
  std::shared_ptr<void> token;
  ASSERT_EQ(Admit("/x", LOCK_EXCLUSIVE, token), "");
  server_->SwapFileAndLockInfo(FileName("/x"), FileName("/y"), 0, 0);
  EXPECT_EQ(Running("/x"), std::vector<int>{});
  EXPECT_EQ(Running("/y"), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(server_->GetFileStateForTest(FileName("/y"))->name.Path(), "/y");
  std::shared_ptr<void> other;
  EXPECT_EQ(Admit("/x", LOCK_EXCLUSIVE, other), "");
  other.reset();
  token.reset();
  EXPECT_EQ(server_->GetFileCountForTest(), 0U);
}

TEST_F(LockTableTest, AnEntryASwapMakesExpiresLikeAnyOther) {
  ASSERT_EQ(Add("/x", 1, LOCK_SHARED, 0x11), "");
  server_->SwapFileAndLockInfo(FileName("/x"), FileName("/y"), 1, 2);
  ASSERT_TRUE(Entry(2).has_value());
  // Its handle is forgotten at once (it reaches the file now at /x); the entry itself expires.
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x11});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Entry(2).has_value() && std::chrono::steady_clock::now() < deadline) {
    Drain();
  }
  EXPECT_FALSE(Entry(2).has_value());
}

// A name change that began before another one moved its file (a lock-0 swap opens by name and
// swaps later; a delete or rename watches from before its own call) finds the file's entries
// where the watch followed them, or forgets rather than moves when it cannot be sure.
TEST_F(LockTableTest, ANameChangeFindsTheEntriesOfItsFileWhereverItsWatchFollowedThem) {
  SetLocksTimeout(1min);
  {
    SCOPED_TRACE("a swap after a rename of one of its files");
    ASSERT_EQ(Add("/x", 1, LOCK_EXCLUSIVE, 0x11), "");
    const auto on_y = server_->WatchName(FileName("/y"));
    const auto on_x = server_->WatchName(FileName("/x"));
    server_->RenameFile(FileName("/x"), FileName("/z"));
    EXPECT_EQ(Entry(1)->name.Path(), "/z");
    server_->SwapFileAndLockInfo(FileName("/y"), FileName("/x"), 0, 0, on_y, on_x);
    EXPECT_EQ(Entry(1)->handle, 0U);
    ASSERT_TRUE(fake_.WaitForCalls(1));
    EXPECT_EQ(Closed(), std::vector<uint64_t>{0x11});
  }
  {
    SCOPED_TRACE("a delete after a rename of its file");
    ASSERT_EQ(Add("/a", 2, LOCK_EXCLUSIVE, 0x21), "");
    const auto on_a = server_->WatchName(FileName("/a"));
    server_->RenameFile(FileName("/a"), FileName("/b"));
    server_->DeleteFile(FileName("/a"), on_a);
    EXPECT_EQ(Entry(2)->handle, 0U);
    ASSERT_TRUE(fake_.WaitForCalls(2));
    EXPECT_EQ(Closed(), (std::vector<uint64_t>{0x11, 0x21}));
  }
  {
    SCOPED_TRACE("a rename whose destination was deleted meanwhile");
    ASSERT_EQ(Add("/c", 3, LOCK_EXCLUSIVE, 0x31), "");
    const auto on_c = server_->WatchName(FileName("/c"));
    const auto on_d = server_->WatchName(FileName("/d"));
    server_->DeleteFile(FileName("/d"));
    server_->RenameFile(FileName("/c"), FileName("/d"), on_c, on_d);
    EXPECT_EQ(Entry(3)->handle, 0U);
    EXPECT_EQ(Entry(3)->name.Path(), "");
    ASSERT_TRUE(fake_.WaitForCalls(3));
  }
  {
    SCOPED_TRACE("a rename nothing overtook moves the entry, not its handle");
    ASSERT_EQ(Add("/e", 4, LOCK_EXCLUSIVE, 0x41), "");
    const auto on_e = server_->WatchName(FileName("/e"));
    const auto on_f = server_->WatchName(FileName("/f"));
    server_->RenameFile(FileName("/e"), FileName("/f"), on_e, on_f);
    EXPECT_EQ(Entry(4)->handle, 0U);
    EXPECT_EQ(Entry(4)->name.Path(), "/f");
    ASSERT_TRUE(fake_.WaitForCalls(4));
  }
  {
    // Two renames of one name whose re-keyings run in the other order than their calls: /h
    // went over /g first, then /g (by now the file from /h) went to /i, and /g -> /i re-keys
    // first, taking the entry of the file /h replaced with it.
    SCOPED_TRACE("a rename whose replaced file's entries an earlier re-keying moved away");
    ASSERT_EQ(Add("/g", 5, LOCK_EXCLUSIVE, 0x51), "");
    const auto on_h = server_->WatchName(FileName("/h"));
    const auto over_g = server_->WatchName(FileName("/g"));
    const auto on_g = server_->WatchName(FileName("/g"));
    const auto on_i = server_->WatchName(FileName("/i"));
    server_->RenameFile(FileName("/g"), FileName("/i"), on_g, on_i);
    EXPECT_EQ(Entry(5)->name.Path(), "/i");
    server_->RenameFile(FileName("/h"), FileName("/g"), on_h, over_g);
    EXPECT_EQ(Entry(5)->handle, 0U);
    ASSERT_TRUE(fake_.WaitForCalls(5));
    EXPECT_EQ(Closed(), (std::vector<uint64_t>{0x11, 0x21, 0x31, 0x41, 0x51}));
  }
  for (const uint64_t lock : {1, 2, 3, 4, 5}) {
    server_->RemoveLock(lock);
  }
  Drain();
}

// ----- The bounds on cached handles -----------------------------------------------------------

// Past its connection's bound the least recently used idle handle closes; its entry stays, with
// its level and name, and forgets only the handle. A handle that an operation holds is passed
// over, and so is the one just stored; other connections' handles are not touched.
TEST_F(LockTableTest, PastAConnectionsBoundItsLeastRecentlyUsedIdleHandleCloses) {
  SetLocksTimeout(1min);
  server_->SetCachedHandleBoundsForTest({.per_connection = 2, .total = 100});
  const int one = 0;
  const int other = 0;
  ASSERT_EQ(AddFor(&one, "/a", 1, 0x11), "");
  ASSERT_EQ(AddFor(&one, "/b", 2, 0x12), "");
  ASSERT_EQ(AddFor(&other, "/x", 9, 0x91), "");
  ASSERT_EQ(AddFor(&other, "/y", 8, 0x81), "");
  // A locked operation on /a makes its handle the most recently used of the connection.
  uint64_t handle = 0;
  std::shared_ptr<void> token;
  Answers answers;
  FrontendServer::Completion done = answers.Make("io");
  server_->StartLockedIO(FileName("/a"), 1, {.level = LOCK_NORMAL}, &handle, &token, done);
  ASSERT_TRUE(answers.WaitForTotal(1));
  ASSERT_EQ(answers.Text("io"), "");
  ASSERT_EQ(handle, 0x11U);
  token.reset();
  Drain();
  EXPECT_TRUE(Closed().empty());

  ASSERT_EQ(AddFor(&one, "/c", 3, 0x13), "");
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x12});
  const std::optional<FrontendServer::LockEntry> forgotten = Entry(2);
  ASSERT_TRUE(forgotten.has_value());
  EXPECT_EQ(forgotten->handle, 0U);
  EXPECT_EQ(forgotten->closer, nullptr);
  EXPECT_EQ(forgotten->level, LOCK_NORMAL);
  EXPECT_EQ(forgotten->name.Path(), "/b");
  EXPECT_EQ(server_->GetCachedHandleCountForTest(), 4U);

  // An operation holds /a's handle: the next store passes over it and closes /c's, whose
  // connection is still past its bound, and nothing more once only held handles are left.
  token = Entry(1)->closer;
  ASSERT_EQ(AddFor(&one, "/d", 4, 0x14), "");
  ASSERT_TRUE(fake_.WaitForCalls(2));
  EXPECT_EQ(Closed(), (std::vector<uint64_t>{0x12, 0x13}));
  EXPECT_EQ(Entry(1)->handle, 0x11U);
  EXPECT_EQ(Entry(4)->handle, 0x14U);
  // Let go, /a's handle is the oldest idle one of the three left to the connection.
  token.reset();
  ASSERT_EQ(AddFor(&one, "/e", 5, 0x15), "");
  ASSERT_TRUE(fake_.WaitForCalls(3));
  EXPECT_EQ(Closed(), (std::vector<uint64_t>{0x12, 0x13, 0x11}));
  EXPECT_EQ(Entry(9)->handle, 0x91U);
  EXPECT_EQ(Entry(8)->handle, 0x81U);

  for (const uint64_t lock : {1, 2, 3, 4, 5, 8, 9}) {
    server_->RemoveLock(lock);
  }
  ASSERT_TRUE(fake_.WaitForCalls(7));
}

// The server's bound counts the handles of every connection, and of locks no connection owns:
// the oldest idle handle closes, whoever stored it. Handles forgotten meanwhile by a name change
// or an expiry count no more.
TEST_F(LockTableTest, PastTheServersBoundTheOldestIdleHandleOfAnyConnectionCloses) {
  SetLocksTimeout(1min);
  server_->SetCachedHandleBoundsForTest({.per_connection = 100, .total = 3});
  const int one = 0;
  const int other = 0;
  ASSERT_EQ(AddFor(&one, "/a", 1, 0x11), "");
  ASSERT_EQ(AddFor(&other, "/b", 2, 0x21), "");
  ASSERT_EQ(AddFor(nullptr, "/c", 3, 0x31), "");
  Drain();
  EXPECT_TRUE(Closed().empty());
  ASSERT_EQ(AddFor(&other, "/d", 4, 0x41), "");
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x11});
  EXPECT_EQ(server_->GetCachedHandleCountForTest(), 3U);

  // A delete forgets /b's handle and a removal takes /c's: two places are free.
  server_->DeleteFile(FileName("/b"), nullptr);
  server_->RemoveLock(3);
  ASSERT_TRUE(fake_.WaitForCalls(3));
  ASSERT_EQ(AddFor(&one, "/e", 5, 0x51), "");
  ASSERT_EQ(AddFor(&one, "/f", 6, 0x61), "");
  Drain();
  EXPECT_EQ(fake_.Calls().size(), 3U);
  EXPECT_EQ(server_->GetCachedHandleCountForTest(), 3U);
  ASSERT_EQ(AddFor(&one, "/g", 7, 0x71), "");
  ASSERT_TRUE(fake_.WaitForCalls(4));
  EXPECT_EQ(Closed().back(), 0x41U);

  for (const uint64_t lock : {1, 2, 4, 5, 6, 7}) {
    server_->RemoveLock(lock);
  }
  ASSERT_TRUE(fake_.WaitForCalls(7));
}

// R2 renames the folder /d to /e (lock 0) and R1 renames /a to /d/b under lock 1. The plug-in
// runs R2 first and R1 makes /d again, so the file of lock 1 is at /d/b; the re-keyings run in
// the other order. Each row is one order of the two re-keyings: in no order may a request under
// lock 1 reach the cached handle through a name other than the one its file is at.
TEST_F(LockTableTest, AFolderRenameAndARenameIntoItNeverLeaveAHandleAtAWorkedOutName) {
  SetLocksTimeout(1min);

  struct Row {
    const char* name;
    bool folder_first;  // R2's re-keying before R1's
  };

  const Row rows[] = {{"the rename into the folder re-keyed first", false},
                      {"the folder's rename re-keyed first", true}};
  uint64_t closes = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Add("/a", 1, LOCK_EXCLUSIVE, 0x11), "");
    const auto on_a = server_->WatchName(FileName("/a"));
    const auto on_db = server_->WatchName(FileName("/d/b"));
    const auto on_d = server_->WatchName(FileName("/d"));
    const auto on_e = server_->WatchName(FileName("/e"));
    if (row.folder_first) {
      server_->RenameFile(FileName("/d"), FileName("/e"), on_d, on_e);
      server_->RenameFile(FileName("/a"), FileName("/d/b"), on_a, on_db);
    } else {
      server_->RenameFile(FileName("/a"), FileName("/d/b"), on_a, on_db);
      server_->RenameFile(FileName("/d"), FileName("/e"), on_d, on_e);
    }
    EXPECT_EQ(Entry(1)->handle, 0U);
    EXPECT_EQ(Entry(1)->level, LOCK_EXCLUSIVE);
    ASSERT_TRUE(fake_.WaitForCalls(++closes));
    EXPECT_EQ(Closed().back(), 0x11U);
    for (const char* name : {"/d/b", "/e/b"}) {
      SCOPED_TRACE(name);
      uint64_t handle = 0;
      std::shared_ptr<void> token;
      Answers answers;
      FrontendServer::Completion done = answers.Make("io");
      server_->StartLockedIO(FileName(name), 1, {.level = LOCK_NORMAL}, &handle, &token, done);
      ASSERT_TRUE(answers.WaitForTotal(1));
      // Without a cached handle the lock is asked about at the metadata server (none here).
      EXPECT_EQ(answers.Text("io"), "Metadata target server unknown.");
      EXPECT_EQ(handle, 0U);
    }
    server_->RemoveLock(1);
    Drain();
  }
}

// ----- Stop -----------------------------------------------------------------------------------

// The server over the stand-in plug-in, journaling every call.
class LockTableStopTest : public TestSupport::CapturedSyslogTest {
 protected:
  void SetUp() override {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    pool_ = std::make_unique<Testing::StartedThreadPool>(2);
    const char* directory = std::getenv("KESTROVA_BINARY_DIR");
    const std::string plugin =
        std::string(directory != nullptr ? directory : ".") + "/lib/libfesfs_standin.so";
    journal_ = scratch_.PathOf("journal");
    server_ = std::make_unique<FrontendServer>();
    server_->LoadConfiguration(*TestSupport::BuildSection(
        {"FrontEndServer",
         "",
         {{"FesfsPluginPath", plugin},
          {"FesfsParams", "root=" + scratch_.Path() + ";journal=" + journal_},
          {"LocksTimeout", "", {{"Minutes", "1"}}}}}));
    server_->Start();
  }

  void TearDown() override {
    server_.reset();
    pool_.reset();
    CapturedSyslogTest::TearDown();
  }

  // Creates `path` through the plug-in and returns its open handle.
  uint64_t Create(const std::string& path) {
    const fesfs_mount_t mount = server_->GetFesfs();
    uint64_t handle = 0;
    const Error error = Async::Synchronize([&](std::function<void(const Error&)>&& done) {
      CallFesfs(std::move(done), [&](fesfs_done_t function, void* context) {
        mount.ops->open(mount.fs, path.c_str(),
                        FESFS_OPEN_READ | FESFS_OPEN_WRITE | FESFS_OPEN_CREATE | FESFS_OPEN_ALWAYS,
                        &handle, function, context);
      });
    });
    EXPECT_EQ(error.GetCode(), 0U) << error.ToString();
    return handle;
  }

  std::vector<std::string> JournalOps() {
    std::ifstream file(journal_);
    std::vector<std::string> ops;
    std::string line;
    while (std::getline(file, line)) {
      std::istringstream words(line);
      std::string op;
      std::string path;
      std::string path2;
      std::string handle;
      words >> op >> path >> path2 >> handle;
      ops.push_back(op.substr(3) + (op == "op=close" ? " " + handle.substr(7) : ""));
    }
    return ops;
  }

  ScratchDir scratch_;
  std::string journal_;
  std::unique_ptr<Testing::StartedThreadPool> pool_;
  std::unique_ptr<FrontendServer> server_;
};

TEST_F(LockTableStopTest, StopClosesTheIdleHandlesBeforeTheUnmount) {
  const uint64_t first = Create("/a");
  const uint64_t second = Create("/b");
  const uint64_t held = Create("/c");
  Answers answers;
  server_->AddFile(FileName("/a"), 1, LOCK_SHARED, first, answers.Make("1"));
  server_->AddFile(FileName("/b"), 2, LOCK_EXCLUSIVE, second, answers.Make("2"));
  server_->AddFile(FileName("/c"), 3, LOCK_SHARED, held, answers.Make("3"));
  ASSERT_TRUE(answers.WaitForTotal(3));
  // An operation still runs on the third handle when the stop begins.
  std::shared_ptr<void> token = server_->GetLockEntryForTest(3)->closer;
  Answers admitted;
  server_->StartIO(FileName("/c"), LOCK_SHARED, &token, admitted.Make("io"));
  ASSERT_TRUE(admitted.WaitForTotal(1));

  server_->Stop();
  EXPECT_EQ(server_->GetLockCountForTest(), 0U);
  const std::vector<std::string> ops = JournalOps();
  const std::vector<std::string> tail(ops.end() - 3, ops.end());
  EXPECT_EQ(tail[2], "umount");
  std::vector<std::string> closes(tail.begin(), tail.begin() + 2);
  std::sort(closes.begin(), closes.end());
  std::vector<std::string> expected = {"close " + std::to_string(first),
                                       "close " + std::to_string(second)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(closes, expected);

  // The operation ends after the stop: its close meets the closed gate, and nothing reaches
  // the unmounted plug-in.
  token.reset();
  EXPECT_TRUE(TestSupport::SyslogCapture::Get()
                  .WaitForTextStarting("FileClosed: Error while closing handle 0x" + [&] {
                    std::ostringstream hex;
                    hex << std::hex << held;
                    return hex.str();
                  }() + ": {E:980009: "));
  EXPECT_EQ(JournalOps().size(), ops.size());
}

}  // namespace
}  // namespace Kestrova
