// Mount, unmount and the completion rules of the stand-in module: the exported symbols, done
// exactly once (also inline), draining at unmount, refusal afterwards, injected failures and
// delays.

#include <dirent.h>
#include <errno.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "fesfs_standin/standin_harness_helper.h"

namespace Kestrova::Testing {
namespace {

// Checks when, where and how often calls into the module report their completion, from a mount
// through its operations to the unmount. A test mounts with a parameter string, starts a call with
// a probe as its callback context, waits on the probe and compares the status, often also the call
// count, the journal or the local folder behind the mount. The probe and the output variables are
// locals, so a test has to see the callback arrive before they go out of scope. The descriptor
// listing serves the unmount test, which compares one set taken before the mount with one taken
// after the unmount.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> descriptors;
  DIR* directory = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(directory)) {
    descriptors.insert(entry->d_name);
  }
  // The open listing has a descriptor of its own, which shows up in the folder it reads. Its
  // number is taken out while the stream is still open, because dirfd needs a live stream;
  // otherwise two listings could differ by their own descriptors.
  descriptors.erase(std::to_string(dirfd(directory)));
  closedir(directory);
  return descriptors;
}

TEST(StandinModuleTest, ExportsExactlyTheTwoEntryPoints) {
  const StandinModule& module = LoadStandinModule();
  ASSERT_NE(module.library, nullptr);
  EXPECT_NE(module.mount, nullptr);
  EXPECT_NE(module.umount, nullptr);
  const std::string command = "nm -D --defined-only " + StandinModulePath() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // The line end has to go first, since the name is found by searching back for the last blank.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    // From "0000000000001139 T fesfs_mount" the last blank is at 18, so the name starts at 19.
    // Without a blank, rfind gives npos, which wraps to 0 when 1 is added, and the whole line is
    // kept.
    symbols.insert(text.substr(text.rfind(' ') + 1));
  }
  // Only a failing command with no output at all counts as a lacking tool. A successful run that
  // lists nothing goes on to the comparison and fails there.
  if (pclose(pipe) != 0 && symbols.empty()) {
    GTEST_SKIP() << "nm is not available";
  }
  EXPECT_EQ(symbols, (std::set<std::string>{"fesfs_mount", "fesfs_umount"}));
}

TEST(StandinMountTest, BadParametersOrRootFailTheMountAndLeaveItUnmounted) {
  ScratchDir scratch;
  WriteLocalFile(scratch.PathOf("file"), "");

  struct Row {
    const char* name;
    std::string params;
    int32_t want;
  };

  // Each row breaks one thing only. The journal row has a usable root, so its status can come only
  // from opening the journal.
  const Row rows[] = {
      {"missing root", "root=" + scratch.PathOf("missing"), kNoEntry},
      {"root is a file", "root=" + scratch.PathOf("file"), ErrnoStatus(ENOTDIR)},
      {"unknown key", "root=" + scratch.Path() + ";colour=blue", ErrnoStatus(EINVAL)},
      {"no root", "threads=2", ErrnoStatus(EINVAL)},
      {"journal in a missing folder",
       "root=" + scratch.Path() + ";journal=" + scratch.PathOf("no/j"), kNoEntry},
  };
  const StandinModule& module = LoadStandinModule();
  ASSERT_NE(module.mount, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts zeroed, so the check for fs == 0 below shows that a failed mount handed out no
    // handle.
    fesfs_mount_t mount{};
    const char* text = row.params.c_str();
    DoneProbe probe;
    module.mount(&text, &mount, &DoneProbe::Done, &probe);
    EXPECT_EQ(probe.Wait(), row.want);
    EXPECT_EQ(probe.Calls(), 1);
    EXPECT_EQ(mount.fs, 0u);
  }
}

TEST(StandinMountTest, FillsEverySlotAndTheUnusedOnesAreNotSupported) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  EXPECT_NE(standin.Fs(), 0u);
  // Reads the table as a plain array of pointers, which holds only while each member of the struct
  // is one function pointer. The slot count comes from the struct's size, so an added operation is
  // checked without a change here.
  const auto* slots = reinterpret_cast<void* const*>(&standin.Ops());
  for (size_t slot = 0; slot < sizeof(fesfs_operations_t) / sizeof(void*); ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_NE(slots[slot], nullptr);
  }
  for (fesfs_unused_op_t unused : {standin.Ops().unused7, standin.Ops().unused9,
                                   standin.Ops().unused11, standin.Ops().unused13}) {
    DoneProbe probe;
    // An unused slot has to complete through its callback like other operations; a slot that
    // merely returned would leave Wait without a status.
    unused(standin.Fs(), &DoneProbe::Done, &probe);
    EXPECT_EQ(probe.Wait(), kNotSupported);
  }
  // A file-system handle that was never mounted is refused.
  DoneProbe probe;
  standin.Ops().fsync(standin.Fs() + 1000, 1, &DoneProbe::Done, &probe);
  EXPECT_EQ(probe.Wait(), ErrnoStatus(EBADF));
}

TEST(StandinMountTest, InlineCallsAreDoneOnceBeforeTheyReturn) {
  MountedStandin standin(";inline=1");
  ASSERT_EQ(standin.MountStatus(), 0);
  uint64_t handle = 0;
  {
    DoneProbe probe;
    standin.Ops().open(standin.Fs(), "/f", 0x193, &handle, &DoneProbe::Done, &probe);
    // Arrived is asked before Wait, because Wait would also accept a callback that came later and
    // so hide a call that was not inline.
    EXPECT_TRUE(probe.Arrived());
    EXPECT_EQ(probe.Wait(), 0);
    EXPECT_EQ(probe.Calls(), 1);
  }
  {
    DoneProbe probe;
    standin.Ops().open(standin.Fs(), "/missing", 0x101, &handle, &DoneProbe::Done, &probe);
    EXPECT_TRUE(probe.Arrived());
    EXPECT_EQ(probe.Wait(), kNoEntry);
    EXPECT_EQ(probe.Calls(), 1);
  }
  DoneProbe probe;
  standin.Ops().close(standin.Fs(), handle, &DoneProbe::Done, &probe);
  EXPECT_TRUE(probe.Arrived());
  EXPECT_EQ(probe.Calls(), 1);
}

// A done that notes the thread it ran on before it lets the test go on.
struct ThreadProbe {
  DoneProbe probe;
  std::thread::id thread;

  // The cast is unchecked, so this callback must be given the address of a ThreadProbe and not
  // that of the DoneProbe inside it.
  static void Done(void* ctx, int32_t status) {
    auto* self = static_cast<ThreadProbe*>(ctx);
    self->thread = std::this_thread::get_id();
    DoneProbe::Done(&self->probe, status);
  }
};

TEST(StandinMountTest, QuickCallsAreDoneOnTheCallerUnlessDelayedAndTheRestOnAWorker) {
  struct Row {
    const char* name;
    const char* extra;
    const char* op;
    bool on_caller;
    int32_t want;
  };

  // A delay rule moves stat and open off the caller even at 0 milliseconds. An injected failure
  // does not, and inline=1 brings fsync back onto the caller.
  const Row rows[] = {
      {"stat", "", "stat", true, 0},
      {"open", "", "open", true, 0},
      {"fstat", "", "fstat", true, 0},
      {"close", "", "close", true, 0},
      {"an injected stat failure", ";fail=stat:0x02860005:1", "stat", true, 0x02860005},
      {"a delayed stat", ";delay=stat:0", "stat", false, 0},
      {"a delayed open", ";delay=open:0", "open", false, 0},
      {"fsync", "", "fsync", false, 0},
      {"read", "", "read", false, 0},
      {"fsync with inline=1", ";inline=1", "fsync", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MountedStandin standin(std::string(";threads=2") + row.extra);
    ASSERT_EQ(standin.MountStatus(), 0);
    WriteLocalFile(standin.RootOf("f"), "data");
    uint64_t handle = 0;
    // The operations that work on a handle need a file opened beforehand. Open and stat take a
    // path, so for them the operation under test is the first call after the mount.
    if (std::string_view(row.op) != "open" && std::string_view(row.op) != "stat") {
      ASSERT_EQ(standin.Open("/f", 0x101, &handle), 0);
    }
    const fesfs_operations_t& ops = standin.Ops();
    ThreadProbe done;
    fesfs_stat_t stat{};
    char buffer[8];
    uint64_t got = 0;
    const std::string_view op = row.op;
    if (op == "stat") {
      ops.stat(standin.Fs(), "/f", &stat, &ThreadProbe::Done, &done);
    } else if (op == "open") {
      ops.open(standin.Fs(), "/f", 0x101, &handle, &ThreadProbe::Done, &done);
    } else if (op == "fstat") {
      ops.fstat(standin.Fs(), handle, &stat, &ThreadProbe::Done, &done);
    } else if (op == "close") {
      ops.close(standin.Fs(), handle, &ThreadProbe::Done, &done);
    } else if (op == "fsync") {
      ops.fsync(standin.Fs(), handle, &ThreadProbe::Done, &done);
    } else {
      ops.read(standin.Fs(), handle, buffer, sizeof buffer, 0, &got, &ThreadProbe::Done, &done);
    }
    // The opposite is not asserted for worker rows, since a fast worker may already be done at
    // this point. The thread comparison below settles those rows.
    if (row.on_caller) {
      EXPECT_TRUE(done.probe.Arrived());  // before the call returned
    }
    EXPECT_EQ(done.probe.Wait(), row.want);
    EXPECT_EQ(done.probe.Calls(), 1);
    EXPECT_EQ(done.thread == std::this_thread::get_id(), row.on_caller);
    if (op == "stat" && row.want == 0) {
      EXPECT_EQ(stat.size, 4u);
    }
    // The journal line is written before done, wherever the call ran.
    const std::vector<JournalLine> journal = standin.Journal();
    ASSERT_FALSE(journal.empty());
    // The call under test is the last one made, so its line is the last even in rows that opened a
    // file first.
    EXPECT_EQ(journal.back().at("op"), row.op);
  }
}

TEST(StandinUmountTest, WaitsForADelayedCallAndRefusesCallsAfterItBegan) {
  // The three seconds keep the fsync pending, and with it the unmount, long enough for the loop
  // below to meet a mount that is shutting down.
  MountedStandin standin(";delay=fsync:3000");
  ASSERT_EQ(standin.MountStatus(), 0);
  uint64_t handle = 0;
  ASSERT_EQ(standin.Open("/f", 0x193, &handle), 0);
  DoneProbe delayed;
  standin.Ops().fsync(standin.Fs(), handle, &DoneProbe::Done, &delayed);
  // A copy made before the second thread starts, so the loop and the late call can use the old
  // handle and table without asking the harness while it unmounts.
  const fesfs_mount_t mount = standin.Mount();
  // The unmount waits for the delayed call, so it needs its own thread while this one keeps
  // calling.
  std::thread unmounter([&] { EXPECT_EQ(standin.Umount(), 0); });
  // Calls made once the unmount has begun are refused at once; the delayed one still runs.
  int32_t refused = 0;
  // Calls that get in before the unmount begins still return 0 and are simply repeated. The first
  // other status ends the loop, and the limit on attempts keeps it from running forever if no
  // refusal comes.
  for (int attempt = 0; attempt < 1'000'000 && refused == 0; ++attempt) {
    DoneProbe probe;
    fesfs_stat_t stat{};
    mount.ops->stat(mount.fs, "/f", &stat, &DoneProbe::Done, &probe);
    const int32_t status = probe.Wait();
    if (status != 0) {
      refused = status;
    }
  }
  EXPECT_EQ(refused, ErrnoStatus(ESHUTDOWN));
  unmounter.join();
  // Checked without waiting: once the unmount has returned, the delayed callback must already have
  // run.
  EXPECT_TRUE(delayed.Arrived());
  EXPECT_EQ(delayed.Wait(), 0);
  EXPECT_EQ(delayed.Calls(), 1);
  // The journal shows the delayed call done before the unmount's own line.
  const std::vector<JournalLine> journal = standin.Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().at("op"), "umount");
  bool fsync_seen = false;
  for (const JournalLine& line : journal) {
    fsync_seen = fsync_seen || line.at("op") == "fsync";
  }
  EXPECT_TRUE(fsync_seen);
  // After the unmount the handle names no mount at all.
  DoneProbe late;
  mount.ops->fsync(mount.fs, handle, &DoneProbe::Done, &late);
  EXPECT_EQ(late.Wait(), ErrnoStatus(EBADF));
}

TEST(StandinUmountTest, ClosesEveryDescriptorItOpened) {
  // Taken before the mount, so whatever the mount opens and keeps shows up as a difference.
  const std::set<std::string> before = OpenDescriptors();
  {
    MountedStandin standin(";threads=3");
    ASSERT_EQ(standin.MountStatus(), 0);
    uint64_t handle = 0;
    ASSERT_EQ(standin.Open("/f", 0x193, &handle), 0);
    fesfs_append_result_t out{};
    ASSERT_EQ(standin.Append(handle, "data", &out), 0);  // makes the append description
    uint64_t directory = 0;
    ASSERT_EQ(standin.Opendir("/", &directory), 0);
    // Proves that the mount holds descriptors at this point; without it the equality after the
    // unmount could pass for nothing.
    EXPECT_GT(OpenDescriptors().size(), before.size());
    ASSERT_EQ(standin.Umount(), 0);  // with the file and the folder still open
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// The context of a done that unmounts its own mount from inside the callback.
struct UnmountFromDone {
  // Borrowed from the test, which must keep it alive until both probes have been waited for. The
  // order of the fields matters too, because the test fills the struct by position.
  fesfs_mount_t* mount;
  fesfs_umount_fn umount;
  DoneProbe inner;
  DoneProbe outer;

  static void Done(void* ctx, int32_t status) {
    auto* self = static_cast<UnmountFromDone*>(ctx);
    // The unmount is attempted before the outer probe is signalled, so a test that has waited for
    // the outer probe knows the attempt was made.
    self->umount(self->mount, &DoneProbe::Done, &self->inner);
    DoneProbe::Done(&self->outer, status);
  }
};

TEST(StandinUmountTest, AnUnmountFromInsideADoneOfTheMountIsRefused) {
  MountedStandin standin;
  ASSERT_EQ(standin.MountStatus(), 0);
  fesfs_mount_t mount = standin.Mount();
  // fsync's done runs on a worker, fstat's on this thread inside the call.
  for (const bool on_caller : {false, true}) {
    SCOPED_TRACE(on_caller ? "fstat" : "fsync");
    // An unmount drains the running calls, so one started inside a callback would wait for itself;
    // it gets EDEADLK instead. The handle 12345 was never opened, which gives the outer call EBADF
    // but still a callback to unmount from.
    UnmountFromDone context{&mount, LoadStandinModule().umount, {}, {}};
    fesfs_stat_t stat{};
    if (on_caller) {
      standin.Ops().fstat(standin.Fs(), 12345, &stat, &UnmountFromDone::Done, &context);
    } else {
      standin.Ops().fsync(standin.Fs(), 12345, &UnmountFromDone::Done, &context);
    }
    EXPECT_EQ(context.outer.Wait(), ErrnoStatus(EBADF));
    EXPECT_EQ(context.inner.Wait(), ErrnoStatus(EDEADLK));
    // The refusal leaves the handle in place, which the second pass needs as it hands the same
    // struct to the unmount again.
    EXPECT_NE(mount.fs, 0u);
  }
}

TEST(StandinFaultTest, FailureRulesCountCallsAndDoNothing) {
  // The numbers after the status are the count and the calls to let through first. With 2:1, /d1
  // passes, /d2 and /d3 fail and /d4 passes again.
  MountedStandin standin(";fail=mkdir:0x02860005:2:1;fail=unlink:0x02850012");
  ASSERT_EQ(standin.MountStatus(), 0);
  EXPECT_EQ(standin.Mkdir("/d1"), 0);
  EXPECT_EQ(standin.Mkdir("/d2"), 0x02860005);
  EXPECT_EQ(standin.Mkdir("/d3"), 0x02860005);
  EXPECT_EQ(standin.Mkdir("/d4"), 0);
  // The local folder shows that an injected failure replaces the operation: /d2 and /d3 were never
  // created.
  EXPECT_TRUE(std::filesystem::exists(standin.RootOf("d1")));
  EXPECT_FALSE(std::filesystem::exists(standin.RootOf("d2")));
  EXPECT_FALSE(std::filesystem::exists(standin.RootOf("d3")));
  EXPECT_TRUE(std::filesystem::exists(standin.RootOf("d4")));
  WriteLocalFile(standin.RootOf("f"), "x");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(standin.Unlink("/f"), kNotSupported);  // without a count every call fails
  }
  EXPECT_TRUE(std::filesystem::exists(standin.RootOf("f")));
  const std::vector<JournalLine> journal = standin.Journal();
  int failed_mkdirs = 0;
  for (const JournalLine& line : journal) {
    // The journal holds the status as text, so it is compared with the eight-digit hex form and
    // not with a number.
    failed_mkdirs += line.at("op") == "mkdir" && line.at("status") == "0x02860005" ? 1 : 0;
  }
  EXPECT_EQ(failed_mkdirs, 2);
}

TEST(StandinFaultTest, DelayedCallsRunNoSoonerThanTheirDelay) {
  MountedStandin standin(";delay=stat:300");
  ASSERT_EQ(standin.MountStatus(), 0);
  const auto start = std::chrono::steady_clock::now();
  fesfs_stat_t stat{};
  EXPECT_EQ(standin.Stat("/", &stat), 0);
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace Kestrova::Testing
