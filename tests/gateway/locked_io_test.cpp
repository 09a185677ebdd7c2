// The parent directories made for a create, and the locked I/O entry points against the
// stand-in metadata server's lock table (served in this process) and the fake plug-in.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/scratch_dir_helper.h"
#include "connection_manager/client_connection_manager.h"
#include "lock_fixture_helper.h"
#include "mds_catcher/mds_catcher.h"
#include "mds_catcher/mds_requests.h"
#include "tools/mds_standin/mds_standin.h"

namespace Kestrova {
namespace {

using namespace std::chrono_literals;
using Testing::Answers;
using Testing::FakeFesfs;

constexpr int32_t kNoEntry = FESFS_STATUS_NO_ENTRY;
constexpr int32_t kExists = FESFS_STATUS_EXISTS;

// The client side of the RPC layer, answering the metadata-server requests with the stand-in's
// service in this process: its lock table, its journal, its injected failures. Answers are
// posted, as the real client side's are.
class InProcessMds : public ClientConnectionManagerImpl {
 public:
  // Makes itself the current connection manager, so it has to exist before the catcher starts and
  // outlive it; SetUp and TearDown keep that order.
  explicit InProcessMds(MdsStandin::Settings settings) : service_(std::move(settings)) {
    SetCurrent(this);
  }

  using ClientConnectionManagerImpl::ExecuteClientRequest;

  // Picks the service call by the request's dynamic type. The endpoint is ignored, so no socket is
  // involved. `request` is copied into `finish` rather than moved, which keeps both `raw` and the
  // request valid until the answer has been delivered.
  void ExecuteClientRequest(const Network::EndPoint& /*endpoint*/,
                            std::shared_ptr<BasicRequest>&& request,
                            Completion&& completion) override {
    BasicRequest* const raw = request.get();
    // Runs when the service has decided the outcome, and only posts the rest to the execution
    // pool. The caller therefore doesn't get its completion from inside its own
    // ExecuteClientRequest call, and must be ready for it on another thread.
    BasicRequest::Completion finish = [request, completion](const Error& outcome) {
      GetExecutionPool()->Post([request, completion, outcome] {
        // The handler is taken only on success. After an injected failure, or when the request has
        // no handler, the completion gets the outcome as it is.
        BasicRequest::Handler handler = outcome ? nullptr : request->TakeHandler();
        if (!handler) {
          completion(outcome);
          return;
        }
        // From here the handler owns the duty to call the completion; calling it here as well
        // would answer the request twice.
        handler(completion);
      });
    };
    if (auto* state = dynamic_cast<MdsRequests::GetState*>(raw)) {
      service_.Serve(*state, std::move(finish));
    } else if (auto* info = dynamic_cast<MdsRequests::GetLockInfo*>(raw)) {
      service_.Serve(*info, std::move(finish));
    } else if (auto* lock = dynamic_cast<MdsRequests::LockFile*>(raw)) {
      service_.Serve(*lock, std::move(finish));
    } else if (auto* unlock = dynamic_cast<MdsRequests::UnlockFile*>(raw)) {
      service_.Serve(*unlock, std::move(finish));
    } else {
      // A request type without a branch above is still answered, with an error, so a test that
      // sends one fails on its text instead of waiting for the timeout.
      PostCompletion(std::move(completion), KESTROVA_ERROR(0x980002, "Not served here."));
    }
  }

 private:
  MdsStandin::Service service_;
};

// Joins three parts for the tests below: the base fixture's server and fake plug-in, the
// in-process metadata service, and the catcher that sends requests to it. Tests check both ends,
// the plug-in's calls through CallsOf and the service's requests through MdsJournal.
class LockedIoTest : public Testing::LockFixture {
 protected:
  // The order matters: the in-process service must be current before the catcher is started, as
  // the catcher's requests go through it.
  void SetUp() override {
    LockFixture::SetUp();
    MdsStandin::Settings settings;
    settings.journal = scratch_.PathOf("mds.log");
    mds_ = std::make_unique<InProcessMds>(std::move(settings));
    catcher_ = std::make_unique<MdsCatcher>();
    // The address only has to be present in the configuration, since ExecuteClientRequest above
    // never uses the endpoint it is given.
    catcher_->LoadConfiguration(
        *TestSupport::BuildSection({"FrontEndServer",
                                    "",
                                    {{"MetadataServers", "", {{"Item", "127.0.0.1:9"}}},
                                     {"MdsCatchingPeriod", "", {{"Minutes", "10"}}}}}));
    catcher_->Start();
    // An open without a scripted answer succeeds with handle 0x500. A test that sees 0x500 knows
    // the handle came from an open of the fake, while 0x61 and 0x62 are handles the tests register
    // themselves.
    FakeFesfs::Reply opened;
    opened.handle = 0x500;
    fake_.SetDefault(FakeFesfs::Slot::Open, opened);
  }

  // Takes things down in reverse. The catcher is stopped first, then posted answers are drained
  // while the objects they may refer to still exist, and the service goes only after the catcher
  // that uses it.
  void TearDown() override {
    catcher_->Stop();
    Drain();
    catcher_.reset();
    mds_.reset();
    LockFixture::TearDown();
  }

  // Takes a lock on `name` (a plug-in path) at the stand-in; its id.
  uint64_t TakeAtMds(const std::string& name, unsigned char level) {
    // Written by the request's handler through a reference, so the wait below must come before the
    // return. It stays 0 if the lock is not granted.
    uint64_t granted = 0;
    Answers answers;
    catcher_->ExecuteRequest(
        std::make_shared<MdsRequests::LockFile>(MakeMdsPath(name), 0, level,
                                                [&granted](unsigned long id) { granted = id; }),
        answers.Make("a"));
    EXPECT_TRUE(answers.WaitForTotal(1));
    EXPECT_EQ(answers.Text("a"), "");
    return granted;
  }

  // Reads the whole journal again at each call, so the result counts from the start of the test
  // and callers compare with a size taken earlier. A journal that does not exist yet gives an
  // empty list.
  std::vector<std::string> MdsJournal(const std::string& type) const {
    std::ifstream file(scratch_.PathOf("mds.log"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line)) {
      // A prefix test; the added space keeps one type from matching another whose name merely
      // begins with it.
      if (line.rfind(type + " ", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The calls of the fake of `slot`, as "path flags" for opens and paths for the rest.
  std::vector<std::string> CallsOf(FakeFesfs::Slot slot) {
    std::vector<std::string> calls;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      if (call.slot != slot) {
        continue;
      }
      std::ostringstream text;
      text << call.path;
      if (slot == FakeFesfs::Slot::Open) {
        text << " 0x" << std::hex << call.flags;
      }
      calls.push_back(text.str());
    }
    return calls;
  }

  // A scripted open that succeeds returns handle 0 unless one is passed here; the 0x500 of SetUp
  // belongs to the default reply only.
  static FakeFesfs::Reply Status(int32_t status, uint64_t handle = 0) {
    FakeFesfs::Reply reply;
    reply.status = status;
    reply.handle = handle;
    return reply;
  }

  ScratchDir scratch_;
  std::unique_ptr<InProcessMds> mds_;
  std::unique_ptr<MdsCatcher> catcher_;
};

// ----- Parent directories ---------------------------------------------------------------------

TEST_F(LockedIoTest, ACreateMakesTheMissingParentsAndRunsAtMostTwice) {
  struct Row {
    const char* name;
    std::string path;
    std::vector<int32_t> opens;   // the open's answers, in order
    std::vector<int32_t> mkdirs;  // the mkdir's answers, in order
    std::vector<std::string> mkdir_calls;
    std::size_t open_calls;
    // The text of the final error; empty means success.
    std::string result;
  };

  // In the second row the open says missing, mkdir of /a/b says missing, /a is made, /a/b is made,
  // and the open succeeds: three mkdirs, two opens. An "exists" answer from mkdir counts as made.
  // In the last row the parent of /x is the empty path, which has no parent to fall back on, so
  // the create is not run again.
  const Row rows[] = {
      {"/a exists: one mkdir of /a/b, then the create again",
       "/a/b/c",
       {kNoEntry, 0},
       {0},
       {"/a/b"},
       2,
       ""},
      {"neither exists: /a/b, /a, /a/b again, then the create",
       "/a/b/c",
       {kNoEntry, 0},
       {kNoEntry, 0, 0},
       {"/a/b", "/a", "/a/b"},
       2,
       ""},
      {"the parent made meanwhile by another request: the create runs again",
       "/a/b/c",
       {kNoEntry, 0},
       {kExists},
       {"/a/b"},
       2,
       ""},
      {"neither exists, and /a/b made meanwhile before its second mkdir",
       "/a/b/c",
       {kNoEntry, 0},
       {kNoEntry, 0, kExists},
       {"/a/b", "/a", "/a/b"},
       2,
       ""},
      {"the parent exists yet the create says missing twice: the second answer",
       "/a/b/c",
       {kNoEntry, kNoEntry},
       {kExists},
       {"/a/b"},
       2,
       "fesfs error: No such file or directory"},
      {"a parent the plug-in cannot make: the mkdir's error",
       "/a/b/c",
       {kNoEntry},
       {0x0BAD},
       {"/a/b"},
       1,
       "fesfs error: 0xBAD"},
      {"an existing file is not retried",
       "/a/b/c",
       {kExists},
       {},
       {},
       1,
       "fesfs error: File exists"},
      {"a second missing answer is returned",
       "/a/b/c",
       {kNoEntry, kNoEntry},
       {0},
       {"/a/b"},
       2,
       "fesfs error: No such file or directory"},
      {"the parent's mkdir fails again after its own parent was made",
       "/a/b/c",
       {kNoEntry},
       {kNoEntry, 0, kNoEntry},
       {"/a/b", "/a", "/a/b"},
       1,
       "fesfs error: No such file or directory"},
      {"a one-component path whose root mkdir says missing",
       "/x",
       {kNoEntry},
       {kNoEntry},
       {""},
       1,
       "Wrong path given"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Once a row's script is used up, further calls fail with 0xBAD. An open or mkdir too many
    // thus changes the result text as well as the counts.
    fake_.SetDefault(FakeFesfs::Slot::Open, Status(0x0BAD));
    fake_.SetDefault(FakeFesfs::Slot::Mkdir, Status(0x0BAD));
    for (const int32_t status : row.opens) {
      fake_.Script(FakeFesfs::Slot::Open, Status(status, 0x77));
    }
    for (const int32_t status : row.mkdirs) {
      fake_.Script(FakeFesfs::Slot::Mkdir, Status(status));
    }
    // The fake's record is not cleared between rows, so these sizes mark where this row's calls
    // begin.
    const std::size_t opens_before = CallsOf(FakeFesfs::Slot::Open).size();
    const std::size_t mkdirs_before = CallsOf(FakeFesfs::Slot::Mkdir).size();
    const fesfs_mount_t fesfs = fake_.GetMount();
    const std::string path = row.path;
    uint64_t handle = 0;
    // The operation must be able to run twice, so it keeps its own copies of the mount and the
    // path. `handle` is taken by reference and has to outlive the final answer, which the wait
    // below ensures.
    const FesfsOperation open = [fesfs, path, &handle](std::function<void(const Error&)>&& done) {
      CallFesfs(std::move(done), [&](fesfs_done_t function, void* context) {
        fesfs.ops->open(fesfs.fs, path.c_str(), 0x192, &handle, function, context);
      });
    };
    Answers answers;
    CreateWithParentDirRetry(open, path, answers.Make("a"));
    ASSERT_TRUE(answers.WaitForTotal(1));
    // Lets posted work finish before counting, so that a stray call made after the answer would
    // show up too.
    Drain();
    EXPECT_EQ(answers.Text("a"), row.result);
    std::vector<std::string> opens = CallsOf(FakeFesfs::Slot::Open);
    std::vector<std::string> mkdirs = CallsOf(FakeFesfs::Slot::Mkdir);
    opens.erase(opens.begin(), opens.begin() + static_cast<std::ptrdiff_t>(opens_before));
    mkdirs.erase(mkdirs.begin(), mkdirs.begin() + static_cast<std::ptrdiff_t>(mkdirs_before));
    EXPECT_EQ(opens.size(), row.open_calls);
    EXPECT_EQ(mkdirs, row.mkdir_calls);
  }
  // The lines go out in the context "Make parent dir for '%1%'", which the system log drops.
  EXPECT_TRUE(LoggedStarting("mkdir error: {E:980071", LoggingLib::kMajor));
  EXPECT_TRUE(LoggedStarting("mkdir retry error: {E:980028", LoggingLib::kMajor));
  EXPECT_TRUE(LoggedStarting("E:988075", LoggingLib::kMajor));
}

// ----- The locked entry points ----------------------------------------------------------------

// The open a locked request makes: reading or writing by the level the metadata server holds
// the lock at, creating only for requests that add data.
TEST(LockedOpenChoiceTest, ReadsOrWritesByTheHeldLevelAndCreatesOnlyWhenAsked) {
  using Open = FrontendServer::LockedOpen;

  struct Row {
    const char* name;
    Open open;
    LockLevel held;
    // Compared only when `refused` is 0; the 0 in refused rows is a filler.
    uint32_t flags;
    uint32_t refused;
  };

  // The held level decides between reading and writing, not the level asked for: a clone's source
  // asks for shared, yet opens with 0x182 under an exclusive lock. Creating turns 0x182 into
  // 0x192, but has no effect under a shared lock, where the flags stay 0x101. Truncation never
  // shows in the flags; it only requires the held level to be exclusive.
  const Row rows[] = {
      {"a read under a shared lock", {.level = LOCK_SHARED}, LOCK_SHARED, 0x101, 0},
      {"a create under a shared lock only reads",
       {.level = LOCK_NORMAL, .create = true},
       LOCK_SHARED,
       0x101,
       0},
      {"a create under a normal lock",
       {.level = LOCK_NORMAL, .create = true},
       LOCK_NORMAL,
       0x192,
       0},
      {"an append under an exclusive lock",
       {.level = LOCK_NORMAL, .create = true},
       LOCK_EXCLUSIVE,
       0x192,
       0},
      {"a rename, delete, swap, truncate or sparse under a normal lock",
       {.level = LOCK_EXCLUSIVE},
       LOCK_NORMAL,
       0x182,
       0},
      {"the same under an exclusive lock", {.level = LOCK_EXCLUSIVE}, LOCK_EXCLUSIVE, 0x182, 0},
      {"a clone's source under an exclusive lock",
       {.level = LOCK_SHARED},
       LOCK_EXCLUSIVE,
       0x182,
       0},
      // Emptied once admitted, not by the open.
      {"a replace under an exclusive lock",
       {.level = LOCK_EXCLUSIVE, .create = true, .truncate = true},
       LOCK_EXCLUSIVE,
       0x192,
       0},
      {"a replace under a normal lock",
       {.level = LOCK_EXCLUSIVE, .create = true, .truncate = true},
       LOCK_NORMAL,
       0,
       0x988070},
      {"a replace under a shared lock",
       {.level = LOCK_EXCLUSIVE, .create = true, .truncate = true},
       LOCK_SHARED,
       0,
       0x988070},
      {"a level above exclusive",
       {.level = LOCK_NORMAL, .create = true},
       LOCK_UNDETERMINED,
       0,
       0x980000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FrontendServer::LockedOpenChoice choice =
        FrontendServer::ChooseLockedOpen(row.open, row.held);
    EXPECT_EQ(choice.refused.GetCode(), row.refused);
    if (row.refused == 0) {
      EXPECT_EQ(choice.flags, row.flags);
    }
  }
}

// Runs the same choice through the real entry points. The server has no entry for the lock yet, so
// it must ask the metadata server for the level, open the file, register the handle and then admit
// the operation.
TEST_F(LockedIoTest, EntryPointsOpenAtTheLevelTheMetadataServerHolds) {
  struct Row {
    const char* name;
    unsigned char mds_level;
    FrontendServer::LockedOpen open;
    std::vector<int32_t> opens;  // scripted answers of the open, then the default
    std::string result;
    std::vector<std::string> open_calls;  // "flags" of each open
    std::size_t mkdirs;
  };

  // In the normal row the first open, 0x182, finds nothing. After admission 0x192 is tried and
  // also says missing, so the parent is made and 0x192 runs again, now with the default answer:
  // three opens and one mkdir. In the shared row the same missing answer is final after one open.
  const Row rows[] = {
      {"a shared answer reads, without the retry",
       0,
       {.level = LOCK_NORMAL, .create = true},
       {kNoEntry},
       "fesfs error: No such file or directory",
       {"0x101"},
       0},
      {"a shared answer", 0, {.level = LOCK_SHARED}, {}, "", {"0x101"}, 0},
      // The file is looked for first; made only once the request is admitted.
      {"a normal answer writes, and creates a missing file with the retry",
       1,
       {.level = LOCK_NORMAL, .create = true},
       {kNoEntry, kNoEntry},
       "",
       {"0x182", "0x192", "0x192"},
       1},
      {"a missing file is not made for a request that does not create",
       1,
       {.level = LOCK_EXCLUSIVE},
       {kNoEntry},
       "fesfs error: No such file or directory",
       {"0x182"},
       0},
      {"an exclusive answer", 2, {.level = LOCK_NORMAL, .create = true}, {}, "", {"0x182"}, 0},
      {"an exclusive answer without create", 2, {.level = LOCK_EXCLUSIVE}, {}, "", {"0x182"}, 0},
      // Opened without truncation: the file is emptied only once the replace is admitted.
      {"truncating under an exclusive lock",
       2,
       {.level = LOCK_EXCLUSIVE, .create = true, .truncate = true},
       {},
       "",
       {"0x182"},
       0},
      {"truncating under a shared lock",
       0,
       {.level = LOCK_EXCLUSIVE, .create = true, .truncate = true},
       {},
       "Truncation requires exclusive lock",
       {},
       0},
      {"an answer above exclusive", 7, {.level = LOCK_SHARED}, {}, "Wrong lock type", {}, 0},
  };
  int file = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A name of its own for each row, such as /u/d1/f and /u/d2/f, keeps locks and file state left
    // from one row out of the next.
    const std::string name = "/u/d" + std::to_string(++file) + "/f";
    const uint64_t lock = TakeAtMds(name, row.mds_level);
    for (const int32_t status : row.opens) {
      fake_.Script(FakeFesfs::Slot::Open, Status(status));
    }
    const std::size_t opens_before = CallsOf(FakeFesfs::Slot::Open).size();
    const std::size_t mkdirs_before = CallsOf(FakeFesfs::Slot::Mkdir).size();
    const std::size_t asked_before = MdsJournal("GetLockInfo").size();
    const std::size_t truncates_before = CallsOf(FakeFesfs::Slot::Ftruncate).size();
    uint64_t handle = 0;
    std::shared_ptr<void> token;
    Answers answers;
    FrontendServer::Completion done = answers.Make("a");
    // StartTruncatingIO takes no open description, so for these rows `row.open` only tells the
    // test what level to expect below.
    if (row.open.truncate) {
      server_->StartTruncatingIO(FileName(name), lock, &handle, &token, done);
    } else {
      server_->StartLockedIO(FileName(name), lock, row.open, &handle, &token, done);
    }
    // The entry point takes the completion out of the caller's variable, so `done` must be filled
    // again before another start.
    EXPECT_FALSE(done);
    ASSERT_TRUE(answers.WaitForTotal(1));
    EXPECT_EQ(answers.Text("a"), row.result);
    // Exactly one question per start, in the refused rows as well: the refusal depends on the
    // level that comes back.
    EXPECT_EQ(MdsJournal("GetLockInfo").size(), asked_before + 1);
    std::vector<std::string> opens;
    for (const std::string& call : CallsOf(FakeFesfs::Slot::Open)) {
      // Keeps what follows the space, so "/u/d3/f 0x182" becomes "0x182" and rows need not know
      // their file's number.
      opens.push_back(call.substr(call.find(' ') + 1));
    }
    opens.erase(opens.begin(), opens.begin() + static_cast<std::ptrdiff_t>(opens_before));
    EXPECT_EQ(opens, row.open_calls);
    EXPECT_EQ(CallsOf(FakeFesfs::Slot::Mkdir).size() - mkdirs_before, row.mkdirs);
    // The emptying is a separate call after admission: one for a replace that succeeds, none for a
    // refused replace or for other requests.
    EXPECT_EQ(CallsOf(FakeFesfs::Slot::Ftruncate).size() - truncates_before,
              row.open.truncate && row.result.empty() ? 1U : 0U);
    if (row.result.empty()) {
      EXPECT_EQ(handle, 0x500U);
      const auto entry = server_->GetLockEntryForTest(lock);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->handle, 0x500U);
      // The entry stores the level the metadata server gave, while the running operation is
      // counted at the level it asked for. A normal request under an exclusive lock gives an entry
      // at 2 and a count at index 1.
      EXPECT_EQ(entry->level, static_cast<LockLevel>(row.mds_level));
      EXPECT_EQ(Running(name)[row.open.level], 1);
      // Releasing the token ends the operation. The drain is needed before the check, as the end
      // may be processed by posted work.
      token.reset();
      Drain();
      EXPECT_TRUE(Running(name).empty());
    } else {
      // A failed start must leave no token behind, or the caller would hold an operation that was
      // never admitted.
      EXPECT_EQ(token, nullptr);
    }
    server_->RemoveLock(lock);
  }
}

// A request that may create, refused because another operation runs on its name, leaves no
// file behind: a rename running there would move an empty file over its destination.
TEST_F(LockedIoTest, AMissingFileIsMadeOnlyOnceTheRequestIsAdmitted) {
  // Long enough that no entry expires in the middle of the test and changes what is being tested.
  SetLocksTimeout(1min);

  struct Row {
    const char* name;
    bool truncate;
  };

  const Row rows[] = {{"a replace", true}, {"a create", false}};
  int file = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "/u/m" + std::to_string(++file) + "/f";
    const uint64_t lock = TakeAtMds(name, LOCK_EXCLUSIVE);
    Answers registered;
    // Registers the lock without a handle, so the start still has to open the file and can meet a
    // missing one.
    server_->AddLock(FileName(name), lock, LOCK_EXCLUSIVE, registered.Make("lock"));
    ASSERT_TRUE(registered.WaitForTotal(1));
    ASSERT_EQ(registered.Text("lock"), "");
    // Starts the row's kind of request and waits for its text. The wait is inside because
    // `answers` lives only as long as this call; the handle and token belong to the caller.
    const auto start = [&](uint64_t* handle, std::shared_ptr<void>* token) {
      Answers answers;
      FrontendServer::Completion done = answers.Make("a");
      if (row.truncate) {
        server_->StartTruncatingIO(FileName(name), lock, handle, token, done);
      } else {
        server_->StartLockedIO(FileName(name), lock, {.level = LOCK_NORMAL, .create = true}, handle,
                               token, done);
      }
      EXPECT_TRUE(answers.WaitForTotal(1));
      return answers.Text("a");
    };
    const auto opens_since = [&](std::size_t before) {
      std::vector<std::string> opens;
      for (const std::string& call : CallsOf(FakeFesfs::Slot::Open)) {
        opens.push_back(call.substr(call.find(' ') + 1));
      }
      opens.erase(opens.begin(), opens.begin() + static_cast<std::ptrdiff_t>(before));
      return opens;
    };

    std::shared_ptr<void> running;
    // Occupies the name with an exclusive operation, so the first start below cannot be admitted.
    ASSERT_EQ(Admit(name, LOCK_EXCLUSIVE, running), "");
    // Answers the first look for the file, 0x182. A 0x192 after it would succeed by default and be
    // recorded, which is how a file made too early would be noticed.
    fake_.Script(FakeFesfs::Slot::Open, Status(kNoEntry));
    std::size_t before = CallsOf(FakeFesfs::Slot::Open).size();
    uint64_t handle = 0;
    std::shared_ptr<void> token;
    EXPECT_THAT(start(&handle, &token), ::testing::StartsWith("Failed to start LOCK_"));
    EXPECT_EQ(opens_since(before), std::vector<std::string>{"0x182"});
    EXPECT_EQ(token, nullptr);
    // Ends the blocking operation, so the same request can be admitted the second time.
    running.reset();

    // Admitted, the file is made, and the operation runs on the handle of the one admission.
    fake_.Script(FakeFesfs::Slot::Open, Status(kNoEntry));
    before = CallsOf(FakeFesfs::Slot::Open).size();
    ASSERT_EQ(start(&handle, &token), "");
    EXPECT_EQ(opens_since(before), (std::vector<std::string>{"0x182", "0x192"}));
    EXPECT_EQ(handle, 0x500U);
    // The handle given to the caller and the one in the lock's entry must agree, or later requests
    // under this lock would use another handle than the running one.
    EXPECT_EQ(server_->GetLockEntryForTest(lock)->handle, 0x500U);
    // Counts are indexed by lock level: a replace runs as exclusive, {0, 0, 1}, and a create as
    // normal, {0, 1, 0}.
    EXPECT_EQ(Running(name),
              (row.truncate ? std::vector<int>{0, 0, 1} : std::vector<int>{0, 1, 0}));
    token.reset();
    Drain();
    EXPECT_TRUE(Running(name).empty());
    server_->RemoveLock(lock);
    Drain();
  }
}

// A lock id alone is not enough to use a cached handle; the file name has to match the one it was
// registered for. Otherwise a request naming /u/a with the lock of /u/b would work on the wrong
// file.
TEST_F(LockedIoTest, ACachedHandleIsUsedOnlyForItsOwnFile) {
  SetLocksTimeout(1min);
  const uint64_t lock = TakeAtMds("/u/a", LOCK_EXCLUSIVE);
  Answers added;
  server_->AddFile(FileName("/u/a"), lock, LOCK_EXCLUSIVE, 0x61, added.Make("a"));
  ASSERT_TRUE(added.WaitForTotal(1));

  // The file the lock was taken on: admitted through the cached handle, nobody asked.
  uint64_t handle = 0;
  std::shared_ptr<void> token;
  Answers answers;
  FrontendServer::Completion done = answers.Make("own");
  server_->StartLockedIO(FileName("/u/a"), lock, {.level = LOCK_EXCLUSIVE}, &handle, &token, done);
  ASSERT_TRUE(answers.WaitForTotal(1));
  EXPECT_EQ(answers.Text("own"), "");
  EXPECT_EQ(handle, 0x61U);
  EXPECT_EQ(Running("/u/a")[LOCK_EXCLUSIVE], 1);
  EXPECT_TRUE(MdsJournal("GetLockInfo").empty());
  // The lock goes; the handle stays open while the operation holds it.
  server_->RemoveLock(lock);
  Drain();
  EXPECT_TRUE(Closed().empty());
  // The token is the last holder of handle 0x61, so the close follows its release. The close is
  // the first call the fake receives in this test, hence the wait for one.
  token.reset();
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x61});

  // Another file named with a lock id: the metadata server says whose lock it is.
  const uint64_t other = TakeAtMds("/u/b", LOCK_EXCLUSIVE);
  server_->AddFile(FileName("/u/b"), other, LOCK_EXCLUSIVE, 0x62, added.Make("b"));
  ASSERT_TRUE(added.WaitForTotal(2));
  handle = 0;
  done = answers.Make("foreign");
  // The lock of /u/b with the name /u/a. The cached handle 0x62 is passed over, the metadata
  // server is asked once, and the mismatch ends the request before an open.
  server_->StartLockedIO(FileName("/u/a"), other, {.level = LOCK_EXCLUSIVE}, &handle, &token, done);
  ASSERT_TRUE(answers.WaitForTotal(2));
  EXPECT_EQ(answers.Of("foreign").at(0).GetCode(), 0x9800A1U);
  EXPECT_EQ(handle, 0U);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(MdsJournal("GetLockInfo").size(), 1U);
  EXPECT_TRUE(CallsOf(FakeFesfs::Slot::Open).empty());
  // The refused request must not leave an entry for the file it named.
  EXPECT_FALSE(server_->GetFileStateForTest(FileName("/u/a")).has_value());
}

TEST_F(LockedIoTest, AReadOnlyHandleUnderAWritingLockIsOpenedAnewForTheFirstWrite) {
  SetLocksTimeout(1min);
  const uint64_t lock = TakeAtMds("/u/r", LOCK_EXCLUSIVE);
  // As an extended open that replaces locks registers its handle: read-only, exclusive.
  Answers added;
  // The final argument marks the handle as read-only, although the lock itself is exclusive. A
  // write therefore cannot use 0x61, even though the lock would allow it.
  server_->AddFile(FileName("/u/r"), lock, LOCK_EXCLUSIVE, 0x61, added.Make("a"), nullptr, true);
  ASSERT_TRUE(added.WaitForTotal(1));
  ASSERT_EQ(added.Text("a"), "");
  EXPECT_EQ(server_->GetLockEntryForTest(lock)->handle, 0x61U);

  uint64_t handle = 0;
  std::shared_ptr<void> token;
  Answers answers;
  FrontendServer::Completion done = answers.Make("first");
  server_->StartLockedIO(FileName("/u/r"), lock, {.level = LOCK_NORMAL, .create = true}, &handle,
                         &token, done);
  ASSERT_TRUE(answers.WaitForTotal(1));
  EXPECT_EQ(answers.Text("first"), "");
  EXPECT_EQ(handle, 0x500U);
  // The file is there: found without creating, in one open.
  EXPECT_EQ(CallsOf(FakeFesfs::Slot::Open), std::vector<std::string>{"/u/r 0x182"});
  EXPECT_EQ(MdsJournal("GetLockInfo").size(), 1U);
  token.reset();
  // Two calls in all: the open that gave 0x500 and the close of 0x61, which the new handle
  // replaced.
  ASSERT_TRUE(fake_.WaitForCalls(2));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x61});

  // The write handle serves the next write as it is.
  handle = 0;
  done = answers.Make("second");
  server_->StartLockedIO(FileName("/u/r"), lock, {.level = LOCK_NORMAL, .create = true}, &handle,
                         &token, done);
  ASSERT_TRUE(answers.WaitForTotal(2));
  EXPECT_EQ(answers.Text("second"), "");
  EXPECT_EQ(handle, 0x500U);
  // Still one, from the first write: the cached handle can write now, so neither the metadata
  // server nor the plug-in's open is needed.
  EXPECT_EQ(MdsJournal("GetLockInfo").size(), 1U);
  token.reset();
  server_->RemoveLock(lock);
}

// A handle closed past its connection's bound is opened anew, by name, for the next request
// under its lock, at the level the metadata server holds; that handle then counts in its turn.
TEST_F(LockedIoTest, AHandleForgottenPastTheBoundIsOpenedAnewByName) {
  SetLocksTimeout(1min);
  // With one handle allowed per connection, the second registration below goes past the bound and
  // pushes out the first; the total of 100 plays no part.
  server_->SetCachedHandleBoundsForTest({.per_connection = 1, .total = 100});
  // Only its address is passed, as the mark of the connection; the value is not used.
  const int connection = 0;
  const uint64_t first = TakeAtMds("/u/a", LOCK_EXCLUSIVE);
  const uint64_t second = TakeAtMds("/u/b", LOCK_NORMAL);
  Answers added;
  server_->AddFile(FileName("/u/a"), first, LOCK_EXCLUSIVE, 0x61, added.Make("a"), nullptr, false,
                   &connection);
  server_->AddFile(FileName("/u/b"), second, LOCK_NORMAL, 0x62, added.Make("b"), nullptr, false,
                   &connection);
  ASSERT_TRUE(added.WaitForTotal(2));
  ASSERT_TRUE(fake_.WaitForCalls(1));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x61});

  uint64_t handle = 0;
  std::shared_ptr<void> token;
  Answers answers;
  FrontendServer::Completion done = answers.Make("write");
  server_->StartLockedIO(FileName("/u/a"), first, {.level = LOCK_NORMAL, .create = true}, &handle,
                         &token, done);
  ASSERT_TRUE(answers.WaitForTotal(1));
  EXPECT_EQ(answers.Text("write"), "");
  EXPECT_EQ(handle, 0x500U);
  // The file is there: opened without create, which is the only open.
  EXPECT_EQ(CallsOf(FakeFesfs::Slot::Open), std::vector<std::string>{"/u/a 0x182"});
  EXPECT_EQ(MdsJournal("GetLockInfo").size(), 1U);
  // Counted as normal, the level asked for, though the lock is exclusive.
  EXPECT_EQ(Running("/u/a")[LOCK_NORMAL], 1);
  // The new handle belongs to the connection that owns the lock: the other one's closes.
  ASSERT_TRUE(fake_.WaitForCalls(3));
  EXPECT_EQ(Closed(), (std::vector<uint64_t>{0x61, 0x62}));
  EXPECT_EQ(server_->GetLockEntryForTest(first)->handle, 0x500U);
  token.reset();
  server_->RemoveLock(first);
  server_->RemoveLock(second);
}

TEST_F(LockedIoTest, WithoutAskingAMissingEntryIsALockThatDisappeared) {
  uint64_t handle = 0;
  std::shared_ptr<void> token;
  Answers answers;
  FrontendServer::Completion done = answers.Make("a");
  // The `false` forbids asking the metadata server. Lock 0x33 was never registered, so without
  // that question the request can only fail.
  server_->StartIOInternal(Error(), FileName("/u/a"), 0x33, {.level = LOCK_SHARED}, false, &handle,
                           &token, done);
  ASSERT_TRUE(answers.WaitForTotal(1));
  EXPECT_EQ(answers.Of("a").at(0).GetCode(), 0x980411U);
  EXPECT_EQ(answers.Text("a"), "Lock disappeared");
  // Ties the error to the function that found the entry missing, beyond its code and text.
  EXPECT_STREQ(answers.Of("a").at(0).GetFunction().GetText(), "StartIOInternal");
  EXPECT_TRUE(MdsJournal("GetLockInfo").empty());
}

TEST_F(LockedIoTest, AnEntryThatExpiresWhileItsGrantWaitsIsAnsweredAndItsHandleClosed) {
  // Long enough for the entry to be seen before it expires.
  SetLocksTimeout(200ms);
  const uint64_t lock = TakeAtMds("/u/a", LOCK_NORMAL);
  std::shared_ptr<void> held;
  // An exclusive operation on the name, admitted without the lock's entry, holds back the grant of
  // the request below.
  ASSERT_EQ(Admit("/u/a", LOCK_EXCLUSIVE, held), "");
  uint64_t handle = 0;
  std::shared_ptr<void> token;
  Answers answers;
  FrontendServer::Completion done = answers.Make("a");
  server_->StartLockedIO(FileName("/u/a"), lock, {.level = LOCK_NORMAL, .create = true}, &handle,
                         &token, done);
  // Opened and registered; the grant waits behind the exclusive operation, and the entry's
  // 50 ms pass without a use.
  const auto deadline = std::chrono::steady_clock::now() + Testing::kEventTimeout;
  const auto wait_for_count = [&](std::size_t count) {
    while (server_->GetLockCountForTest() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    return server_->GetLockCountForTest() == count;
  };
  // The entry must be seen at 1 before 0 means anything: the count is also 0 before the file is
  // registered, which would pass for an expiry.
  ASSERT_TRUE(wait_for_count(1));
  ASSERT_TRUE(wait_for_count(0));
  ASSERT_EQ(server_->GetLockCountForTest(), 0U);
  // The expiry alone does not answer the request; it is still waiting for its grant.
  EXPECT_EQ(answers.Total(), 0U);
  // Lets the grant come through. The request then finds its entry gone and fails, instead of
  // running under a lock the server no longer keeps.
  held.reset();
  ASSERT_TRUE(answers.WaitForTotal(1));
  EXPECT_EQ(answers.Of("a").at(0).GetCode(), 0x980410U);
  // The message carries the lock id in uppercase hex without padding, so an id of 26 would read
  // "Lock 0x1A disappeared".
  EXPECT_EQ(
      answers.Text("a"), "Lock 0x" + [&] {
        std::ostringstream hex;
        hex << std::uppercase << std::hex << lock;
        return hex.str();
      }() + " disappeared");
  // The open and the close of its handle. The request that opened 0x500 never got to use it, so it
  // must be closed here or it would leak.
  ASSERT_TRUE(fake_.WaitForCalls(2));
  EXPECT_EQ(Closed(), std::vector<uint64_t>{0x500});
  EXPECT_EQ(token, nullptr);
}

}  // namespace
}  // namespace Kestrova
