// The plug-in call bridge, the call gate and the file names.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/completion.h"
#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "fake_fesfs_helper.h"
#include "gateway/front_end_server.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/severity.h"
#include "logging_lib/syslog_capture_helper.h"

namespace Kestrova {
namespace {

using Testing::FakeFesfs;

// What a continuation saw when it ran.
struct Outcome {
  Error error;
  std::thread::id thread;
  bool call_returned = false;
};

// The process-wide pool with one worker, and the gate open, for the life of the test.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { GetFesfsCallGate().Open(); }

  void TearDown() override { GetFesfsCallGate().Close(); }

  // Runs a stat through the gate from a pool task and waits for its continuation. With one
  // worker, a continuation posted inside the call can only run once the task has returned.
  Outcome StatFromPool(FakeFesfs& fake, std::thread::id& worker) {
    Outcome outcome;
    Testing::CountDown finished(1);
    std::atomic<bool> returned{false};
    // The plug-in fills it from its own thread, possibly after the task below has returned: it
    // lives until the continuation has run.
    fesfs_stat_t stat{};
    ThreadPool::instance.load()->Post([&] {
      worker = std::this_thread::get_id();
      const fesfs_mount_t mount = fake.GetMount();
      CallFesfs(
          [&](const Error& error) {
            outcome.error = error;
            outcome.thread = std::this_thread::get_id();
            outcome.call_returned = returned.load();
            finished.Arrive();
          },
          [&](fesfs_done_t function, void* context) {
            mount.ops->stat(mount.fs, "/a", &stat, function, context);
          });
      returned = true;
    });
    EXPECT_TRUE(finished.Wait());
    return outcome;
  }

  Testing::StartedThreadPool pool_{1};
};

TEST_F(BridgeTest, MapsEveryStatusAndRunsTheContinuationOnAWorkerAfterTheCall) {
  struct Row {
    int32_t status;
    uint32_t code;
    const char* message;
  };

  const Row rows[] = {
      {0, 0, "Success"},
      {0x02850002, 0x980028, "fesfs error: No such file or directory"},
      {0x02850011, 0x98041A, "fesfs error: File exists"},
      {0x02850012, 0x988072, "fesfs error: Operation not supported"},
      {1, 0x980071, "fesfs error: 0x1"},
      {-1, 0x980071, "fesfs error: 0xFFFFFFFF"},
      // The plug-in's own failure kind: only the whole word is compared.
      {0x02860012, 0x980071, "fesfs error: 0x2860012"},
  };
  for (const FakeFesfs::Mode mode : {FakeFesfs::Mode::Inline, FakeFesfs::Mode::OtherThread}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message()
                   << "status " << row.status
                   << (mode == FakeFesfs::Mode::Inline ? " inline" : " on another thread"));
      FakeFesfs fake;
      FakeFesfs::Reply reply;
      reply.status = row.status;
      reply.mode = mode;
      fake.Script(FakeFesfs::Slot::Stat, reply);
      std::thread::id worker;
      const Outcome outcome = StatFromPool(fake, worker);
      EXPECT_EQ(outcome.error.GetCode(), row.code);
      const std::string text = outcome.error.ToString();
      EXPECT_TRUE(text.ends_with(row.message)) << text;
      if (row.code != 0) {
        EXPECT_TRUE(
            std::string(outcome.error.GetFile().GetText()).ends_with("gateway/front_end_server"));
        EXPECT_STREQ(outcome.error.GetFunction().GetText(), "operator()");
      }
      EXPECT_EQ(outcome.thread, worker);
      EXPECT_NE(outcome.thread, fake.GetThreadId());
      EXPECT_TRUE(outcome.call_returned);
      EXPECT_EQ(fake.Calls().size(), 1U);
      // The call is counted off right after its continuation was posted.
      GetFesfsCallGate().Close();
      EXPECT_EQ(GetFesfsCallGate().WaitForCalls(Clock::now() + std::chrono::seconds(30)), 0U);
      GetFesfsCallGate().Open();
    }
  }
}

// Runs `count` stats through the gate; each continuation's error goes to `errors`.
void StatThroughGate(const fesfs_mount_t& mount, std::size_t count, std::vector<Error>& errors,
                     std::mutex& mutex, Testing::CountDown& finished) {
  for (std::size_t i = 0; i < count; ++i) {
    auto stat = std::make_shared<fesfs_stat_t>();
    CallFesfs(
        [stat, &errors, &mutex, &finished](const Error& error) {
          {
            const std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(error);
          }
          finished.Arrive();
        },
        [&mount, stat](fesfs_done_t function, void* context) {
          mount.ops->stat(mount.fs, "/a", stat.get(), function, context);
        });
  }
}

TEST_F(BridgeTest, TheGateCountsCallsInThePluginAndAClosedOneCancelsWithoutCalling) {
  FakeFesfs fake;
  const fesfs_mount_t mount = fake.GetMount();
  FakeFesfs::Reply held;
  held.mode = FakeFesfs::Mode::Held;
  fake.SetDefault(FakeFesfs::Slot::Stat, held);
  std::mutex mutex;
  std::vector<Error> errors;
  Testing::CountDown first(2);
  StatThroughGate(mount, 2, errors, mutex, first);
  EXPECT_EQ(GetFesfsCallGate().GetCallsInPlugin(), 2U);

  GetFesfsCallGate().Close();
  // A wait that ends before the calls do reports them.
  EXPECT_EQ(GetFesfsCallGate().WaitForCalls(Clock::now() + std::chrono::milliseconds(1)), 2U);
  Testing::CountDown refused(1);
  std::vector<Error> refused_errors;
  StatThroughGate(mount, 1, refused_errors, mutex, refused);
  ASSERT_TRUE(refused.Wait());
  ASSERT_EQ(refused_errors.size(), 1U);
  EXPECT_EQ(refused_errors[0].GetCode(), 0x980009U);
  EXPECT_TRUE(refused_errors[0].ToString().ends_with("Canceled.")) << refused_errors[0].ToString();
  EXPECT_EQ(fake.Calls().size(), 2U);

  // The last call to end wakes a waiter that has no deadline to speak of.
  std::thread releaser([&fake] { fake.ReleaseHeld(); });
  EXPECT_EQ(GetFesfsCallGate().WaitForCalls(Clock::now() + std::chrono::seconds(60)), 0U);
  releaser.join();
  ASSERT_TRUE(first.Wait());
  for (const Error& error : errors) {
    EXPECT_EQ(error.GetCode(), 0U);
  }
}

TEST_F(BridgeTest, WrapCompletionCountsACallEvenThroughAClosedGate) {
  GetFesfsCallGate().Close();
  Testing::CountDown finished(1);
  Error delivered = KESTROVA_ERROR(0x980001, "not yet");
  const FesfsCompletionPair pair = WrapCompletion([&](const Error& error) {
    delivered = error;
    finished.Arrive();
  });
  EXPECT_EQ(pair.first, &FesfsCompletion);
  EXPECT_EQ(GetFesfsCallGate().GetCallsInPlugin(), 1U);
  pair.first(pair.second, 0x02850002);
  ASSERT_TRUE(finished.Wait());
  EXPECT_EQ(delivered.GetCode(), 0x980028U);
  EXPECT_EQ(GetFesfsCallGate().GetCallsInPlugin(), 0U);
}

// Plug-in threads report completions in bursts, many at once and at the same time: each runs
// exactly once with its own status, on the worker, never on a reporting thread, and those of
// one thread in the order that thread reported them; the gate counts every call off.
TEST_F(BridgeTest, BurstsOfCompletionsFromSeveralThreadsRunEachOnceInOrderOnTheWorker) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 3000;

  struct Ran {
    std::size_t producer;
    std::size_t index;
    uint32_t code;
    std::thread::id thread;
  };

  std::mutex mutex;
  std::vector<Ran> ran;
  Testing::CountDown finished(kThreads * kPerThread);
  std::vector<std::vector<FesfsCompletionPair>> pairs(kThreads);
  for (std::size_t producer = 0; producer < kThreads; ++producer) {
    for (std::size_t index = 0; index < kPerThread; ++index) {
      pairs[producer].push_back(WrapCompletion([&, producer, index](const Error& error) {
        {
          const std::lock_guard<std::mutex> lock(mutex);
          ran.push_back(Ran{producer, index, error.GetCode(), std::this_thread::get_id()});
        }
        finished.Arrive();
      }));
    }
  }
  std::vector<std::thread::id> producer_ids(kThreads);
  std::vector<std::thread> producers;
  for (std::size_t producer = 0; producer < kThreads; ++producer) {
    producers.emplace_back([&pairs, &producer_ids, producer] {
      producer_ids[producer] = std::this_thread::get_id();
      for (std::size_t index = 0; index < kPerThread; ++index) {
        const FesfsCompletionPair& pair = pairs[producer][index];
        // Every third call fails: each completion must get its own call's status.
        pair.first(pair.second, index % 3 == 0 ? 0x02850002 : 0);
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  ASSERT_TRUE(finished.Wait());
  GetFesfsCallGate().Close();
  EXPECT_EQ(GetFesfsCallGate().WaitForCalls(Clock::now() + std::chrono::seconds(30)), 0U);
  GetFesfsCallGate().Open();

  const std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(ran.size(), kThreads * kPerThread);
  std::vector<std::size_t> next(kThreads, 0);
  const std::set<std::thread::id> reporters(producer_ids.begin(), producer_ids.end());
  std::set<std::thread::id> runners;
  for (const Ran& entry : ran) {
    ASSERT_EQ(entry.index, next[entry.producer]) << "producer " << entry.producer;
    ++next[entry.producer];
    EXPECT_EQ(entry.code, entry.index % 3 == 0 ? 0x980028U : 0U);
    EXPECT_EQ(reporters.count(entry.thread), 0U);
    runners.insert(entry.thread);
  }
  EXPECT_EQ(runners.size(), 1U);
}

TEST_F(BridgeTest, TheFakeRecordsEveryArgumentAndWritesTheScriptedOutputs) {
  FakeFesfs fake;
  const fesfs_mount_t mount = fake.GetMount();
  FakeFesfs::Reply opened;
  opened.handle = 41;
  fake.Script(FakeFesfs::Slot::Open, opened);
  FakeFesfs::Reply read;
  read.data = "abc";
  read.value = 3;
  read.mode = FakeFesfs::Mode::OtherThread;
  fake.Script(FakeFesfs::Slot::Read, read);

  uint64_t handle = 0;
  char buffer[8] = {};
  uint64_t bytes = 0;
  Testing::CountDown finished(2);
  std::vector<uint32_t> codes(2, 1);
  CallFesfs(
      [&](const Error& error) {
        codes[0] = error.GetCode();
        finished.Arrive();
      },
      [&](fesfs_done_t function, void* context) {
        mount.ops->open(mount.fs, "/x/y", FESFS_OPEN_READ | FESFS_OPEN_ALWAYS, &handle, function,
                        context);
      });
  CallFesfs(
      [&](const Error& error) {
        codes[1] = error.GetCode();
        finished.Arrive();
      },
      [&](fesfs_done_t function, void* context) {
        mount.ops->read(mount.fs, 41, buffer, sizeof(buffer), 5, &bytes, function, context);
      });
  ASSERT_TRUE(finished.Wait());
  EXPECT_EQ(codes, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(handle, 41U);
  EXPECT_EQ(bytes, 3U);
  EXPECT_EQ(std::string(buffer), "abc");
  const std::vector<FakeFesfs::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].slot, FakeFesfs::Slot::Open);
  EXPECT_EQ(calls[0].path, "/x/y");
  EXPECT_EQ(calls[0].flags, FESFS_OPEN_READ | FESFS_OPEN_ALWAYS);
  EXPECT_EQ(calls[1].slot, FakeFesfs::Slot::Read);
  EXPECT_EQ(calls[1].handle, 41U);
  EXPECT_EQ(calls[1].size, sizeof(buffer));
  EXPECT_EQ(calls[1].offset, 5U);
  EXPECT_EQ(calls[1].fs, mount.fs);
}

// The refusals log through a writer that sends every severity to the captured system log.
class FileNameTest : public TestSupport::CapturedSyslogTest {};

TEST_F(FileNameTest, MakesPluginAndMetadataNamesAndRefusesParentComponents) {
  StartEverySeverityWriter();

  struct Row {
    const char* name;
    std::string internal;
    const char* fesfs;  // null: refused
    const char* mds;
  };

  const Row rows[] = {
      {"empty", "", "/", ""},
      {"two parts", "a::b", "/a/b", "a::b"},
      {"one colon", "a:b", "/a:b", "a:b"},
      {"three colons", ":::", "//:", ":::"},
      {"one part", "a", "/a", "a"},
      {"dot", ".", "/.", "."},
      {"three dots", "...", "/...", "..."},
      {"dots in a longer part", "a::..b", "/a/..b", "a::..b"},
      {"parent", "..", nullptr, nullptr},
      {"final parent", "a::..", nullptr, nullptr},
      {"inner parent", "a::..::b", nullptr, nullptr},
      {"leading parent with a slash", "../b", nullptr, nullptr},
      {"inner parent with slashes", "a/../b", nullptr, nullptr},
      // A C string ends at the NUL: the plug-in would read "/.." and "/a".
      {"parent before a NUL", std::string("..\0x", 4), nullptr, nullptr},
      {"NUL inside", std::string("a\0b", 3), nullptr, nullptr},
      {"slash", "/", "//", "::"},
  };
  std::size_t refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fesfs != nullptr) {
      const std::string path = MakeFesfsPath(row.internal);
      EXPECT_EQ(path, row.fesfs);
      EXPECT_EQ(MakeMdsPath(path), row.mds);
      continue;
    }
    ++refused;
    try {
      MakeFesfsPath(row.internal);
      ADD_FAILURE() << "not refused";
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), 0x98005CU);
      EXPECT_STREQ(error.GetFunction().GetText(), "MakeFesfsPath");
      EXPECT_TRUE(std::string(error.GetFile().GetText()).ends_with("gateway/front_end_server"));
      const std::string text = error.ToString();
      const std::string expected =
          "Path '" + row.internal + "' contains parent directory symbol ('..')";
      EXPECT_TRUE(text.ends_with(expected)) << text;
    }
  }
  // One Minor line per refusal, in order, the error alone followed by a full stop.
  const int minor = LoggingLib::StyleOf(LoggingLib::kMinor).syslog_priority;
  const auto count_lines = [&] {
    std::size_t lines = 0;
    for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
      lines += line.text.find("(MakeFesfsPath) Path '") != std::string::npos ? 1 : 0;
    }
    return lines;
  };
  ASSERT_TRUE(TestSupport::SyslogCapture::Get().WaitForTextStarting("E:98005C"));
  writer_->Stop();
  EXPECT_EQ(count_lines(), refused);
  std::size_t whole = 0;
  for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
    if (line.text.find("(MakeFesfsPath) Path '") == std::string::npos) {
      continue;
    }
    EXPECT_EQ(line.priority, minor) << line.text;
    EXPECT_TRUE(line.text.starts_with("E:98005C: ")) << line.text;
    EXPECT_NE(line.text.find("gateway/front_end_server:"), std::string::npos) << line.text;
    whole += line.text.ends_with("contains parent directory symbol ('..').") ? 1 : 0;
  }
  // The system log takes C strings: the lines of the two names with a NUL byte end there.
  EXPECT_EQ(whole, refused - 2);
}

TEST(FileNameHelpersTest, MetadataNamesOfShortPathsAreEmpty) {
  EXPECT_EQ(MakeMdsPath(""), "");
  EXPECT_EQ(MakeMdsPath("/"), "");
  EXPECT_EQ(MakeMdsPath("/a/b"), "a::b");
  EXPECT_EQ(MakeMdsPath(MakeFesfsPath("CN::a::b")), "CN::a::b");
  EXPECT_EQ(GetFesfsPathSeparator(), "/");
  EXPECT_EQ(&GetFesfsPathSeparator(), &GetFesfsPathSeparator());
}

// Every spelling the plug-in resolves to one file is one name: the tables, the plug-in and the
// metadata server all see that one. Names already in that form pass unchanged.
TEST(FileNameHelpersTest, EverySpellingOfAFileIsOneName) {
  const FesUserDataManager owner(
      Ssl::CertificateUserData{"o", "", "100", "user@example.org", "1F2E"}, "127.0.0.1");
  const FesUserDataManager grouped(
      Ssl::CertificateUserData{"o", "g", "100", "user@example.org", "1F2E"}, "127.0.0.1");
  const FesUserDataManager whole(
      Ssl::CertificateUserData{"Front End Server", "", "", "user@example.org", "1F2E"},
      "127.0.0.1");

  struct Row {
    const UserDataManager& user;
    const char* path;
    const char* sub;
    const char* name;  // null: refused with 0x98005C
  };

  const Row rows[] = {
      // One file, every spelling.
      {owner, "d/x", "", "/o/d/x"},
      {owner, "d//x", "", "/o/d/x"},
      {owner, "d/./x", "", "/o/d/x"},
      {owner, "/d/x", "", "/o/d/x"},
      {owner, "./d/x", "", "/o/d/x"},
      {owner, "d/x/", "", "/o/d/x"},
      {owner, "d::x", "", "/o/d/x"},
      {owner, "d::::x", "", "/o/d/x"},
      {owner, "//d///./x//", "", "/o/d/x"},
      // Three colons are a separator and a colon, as before.
      {owner, "d:::x", "", "/o/d/:x"},
      {owner, "d:x", "", "/o/d:x"},
      // Dots that are not a component of their own stay.
      {owner, "...", "", "/o/..."},
      {owner, ".x/x.", "", "/o/.x/x."},
      {owner, "d/..x", "", "/o/d/..x"},
      // The user's root itself, however written.
      {owner, "", "", "/o"},
      {owner, "/", "", "/o"},
      {owner, ".", "", "/o"},
      {owner, "::", "", "/o"},
      {owner, "/./", "", "/o"},
      {whole, "", "", "/"},
      {whole, "//", "", "/"},
      {whole, "./", "", "/"},
      {whole, "/d//x/", "", "/d/x"},
      // The second string and the second prefix join the same way.
      {owner, "d//x", "data", "/o/d/x/data"},
      {owner, "d", "./s/", "/o/d/s"},
      {grouped, "d/x/", "", "/o/d/x/g"},
      // A parent component stays refused, whatever surrounds it.
      {owner, "..", "", nullptr},
      {owner, "d/../x", "", nullptr},
      {owner, "d//..//x", "", nullptr},
      {owner, "d/./..", "", nullptr},
      {owner, "d", "..", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + "' '" + row.sub);
    if (row.name == nullptr) {
      try {
        MakeFileName(row.user, row.path, row.sub);
        ADD_FAILURE() << "not refused";
      } catch (const Error& error) {
        EXPECT_EQ(error.GetCode(), 0x98005CU);
      }
      continue;
    }
    const FileName name = MakeFileName(row.user, row.path, row.sub);
    EXPECT_EQ(name.Path(), row.name);
    // Made once: the name of a name is itself.
    EXPECT_EQ(FileName(name.Path()), name);
    EXPECT_EQ(MakeMdsPath(name.Path()), MakeMdsPath(row.name));
  }
}

TEST(FileNameHelpersTest, NamesCompareFoldersAndMoveWithARename) {
  EXPECT_TRUE(FileName("").IsEmpty());
  EXPECT_TRUE(FileName().IsEmpty());
  EXPECT_EQ(FileName("a//b/").Path(), "/a/b");
  EXPECT_EQ(FileName("/./.").Path(), "/");

  struct Row {
    const char* name;
    const char* folder;
    bool below;
    const char* to;     // where a rename of `folder` to `to` takes `name`
    const char* moved;  // when below
  };

  const Row rows[] = {
      {"/a/b", "/a", true, "/g", "/g/b"},  {"/a", "/a", true, "/g/h", "/g/h"},
      {"/ab", "/a", false, "", ""},        {"/a", "/a/b", false, "", ""},
      {"/a/b", "/", true, "/g", "/g/a/b"}, {"/", "/", true, "/g", "/g"},
      {"/a/b", "/a", true, "/", "/b"},     {"/a", "/a", true, "/", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " in " + row.folder);
    const FileName name(row.name);
    EXPECT_EQ(name.IsAtOrBelow(FileName(row.folder)), row.below);
    if (row.below) {
      EXPECT_EQ(name.Moved(FileName(row.folder), FileName(row.to)).Path(), row.moved);
    }
  }
  EXPECT_FALSE(FileName().IsAtOrBelow(FileName("/")));
  EXPECT_FALSE(FileName("/a").IsAtOrBelow(FileName()));
}

TEST(FileNameHelpersTest, SequenceNumbersAreUniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10'000;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  const uint64_t before = NextSequenceNumber();
  EXPECT_EQ(before, 1U);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < kEach; ++i) {
        taken[t].push_back(NextSequenceNumber());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<uint64_t> all;
  for (const std::vector<uint64_t>& numbers : taken) {
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      EXPECT_LT(numbers[i - 1], numbers[i]);
    }
    all.insert(numbers.begin(), numbers.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
  EXPECT_EQ(*all.begin(), before + 1);
  EXPECT_EQ(*all.rbegin(), before + std::size_t{kThreads} * kEach);
}

}  // namespace
}  // namespace Kestrova
