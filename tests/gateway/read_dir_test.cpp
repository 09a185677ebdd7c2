// The directory readers over the fake plug-in's scripted readdir batches: what they hand out,
// how they end, what they refuse of the plug-in's records, and that neither deepens the stack.
#include "gateway/read_dir.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dirent_batch_helper.h"
#include "lock_fixture_helper.h"

namespace Kestrova {
namespace {

using Testing::Batch;
using Testing::CountDown;
using Testing::EndMarker;
using Testing::Failure;
using Testing::FakeFesfs;
using Testing::OpenedAs;
using Testing::RawRecord;
using Testing::Record;

// How much of one worker's stack the owner's callbacks span: the lowest and highest address of
// a local seen on each thread.
class StackSpan {
 public:
  void Mark() {
    const char local = 0;
    const auto address = reinterpret_cast<uintptr_t>(&local);  // NOLINT
    const std::lock_guard<std::mutex> lock(mutex_);
    auto [at, fresh] = spans_.try_emplace(std::this_thread::get_id(), address, address);
    if (!fresh) {
      at->second.first = std::min(at->second.first, address);
      at->second.second = std::max(at->second.second, address);
    }
  }

  uintptr_t Widest() {
    const std::lock_guard<std::mutex> lock(mutex_);
    uintptr_t widest = 0;
    for (const auto& [thread, span] : spans_) {
      widest = std::max(widest, span.second - span.first);
    }
    return widest;
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::pair<uintptr_t, uintptr_t>> spans_;
};

// A span that a few nested frames stay within; one frame per entry would pass it long before
// thousands of entries.
constexpr uintptr_t kBoundedSpan = 64 * 1024;

// An owner that keeps the calling rules: it records each entry and asks for the next one from a
// posted task, holding the reader.
struct Owner {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<unsigned> types;
  std::size_t completions = 0;
  std::optional<Error> result;
  CountDown finished{1};
  StackSpan stack;
  // Set: CloseIfWhollyRead is called at the first entry; its answer and the closedirs made by
  // then are kept.
  bool close_at_first = false;
  std::optional<bool> closed_at_first;
  std::size_t closedirs_at_first = 0;

  std::vector<std::string> Names() {
    const std::lock_guard<std::mutex> lock(mutex);
    return names;
  }
};

class DirReaderTest : public Testing::LockFixture {
 protected:
  // Reads `path` to its end; the owner keeps what it was given.
  void Read(const std::string& path, Owner& owner) {
    auto weak = std::make_shared<std::weak_ptr<DirReader>>();
    GetExecutionPool()->Post([this, &owner, weak, path] {
      auto reader = std::make_shared<DirReader>(
          path,
          [this, &owner, weak](const fesfs_dirent_t& entry) {
            owner.stack.Mark();
            std::shared_ptr<DirReader> held(*weak);
            {
              const std::lock_guard<std::mutex> lock(owner.mutex);
              owner.names.emplace_back(fesfs_dirent_name(&entry));
              owner.types.push_back(entry.type);
              if (owner.close_at_first && owner.names.size() == 1) {
                owner.closed_at_first = held->CloseIfWhollyRead();
                owner.closedirs_at_first = CallsOf(FakeFesfs::Slot::Closedir).size();
              }
            }
            GetExecutionPool()->Post([held] { held->EntryRead(); });
          },
          [&owner](const Error& error) {
            {
              const std::lock_guard<std::mutex> lock(owner.mutex);
              ++owner.completions;
              owner.result = error;
            }
            owner.finished.Arrive();
          });
      *weak = reader;
      reader->Start();
    });
    ASSERT_TRUE(owner.finished.Wait());
    Drain();
  }

  std::vector<FakeFesfs::Call> CallsOf(FakeFesfs::Slot slot) {
    std::vector<FakeFesfs::Call> calls;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      if (call.slot == slot) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  // Waits (bounded) for the closedir that follows the owner's letting go.
  std::vector<FakeFesfs::Call> WaitForClosedir(std::size_t count) {
    for (int round = 0; round < 100 && CallsOf(FakeFesfs::Slot::Closedir).size() < count; ++round) {
      fake_.WaitForCalls(fake_.Calls().size() + 1);
    }
    return CallsOf(FakeFesfs::Slot::Closedir);
  }
};

TEST_F(DirReaderTest, HandsOutTheRecordsOfEveryBatchUpToTheEndMarker) {
  struct Row {
    const char* name;
    std::vector<std::string> batches;
    std::vector<std::string> want;
    std::vector<unsigned> types;
  };

  const Row rows[] = {
      {"an empty directory", {EndMarker()}, {}, {}},
      {"one batch", {Record("f", 1) + Record("d", 2) + EndMarker()}, {"f", "d"}, {1, 2}},
      {"a batch of 0 bytes is followed by another readdir",
       {"", Record("f", 1) + EndMarker()},
       {"f"},
       {1}},
      {"the end marker alone opens a later batch",
       {Record("a", 1) + Record("b", 1), EndMarker()},
       {"a", "b"},
       {1, 1}},
      {"records after the end marker are never handed out",
       {Record("a", 1) + EndMarker() + Record("late", 1) + EndMarker()},
       {"a"},
       {1}},
      {"types other than file and directory are handed out",
       {Record("zero", 0) + Record("three", 3) + EndMarker()},
       {"zero", "three"},
       {0, 3}},
      {"'.' and '..' are skipped",
       {Record(".", 2) + Record("..", 2) + Record("a", 2), Record("..", 2) + EndMarker()},
       {"a"},
       {2}},
      // A name whose NUL comes before the end of its field is read up to the NUL.
      {"a name field longer than its name",
       {RawRecord(5, 6, 1, std::string("ab\0xyz", 6)) + EndMarker()},
       {"ab"},
       {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(7));
    for (const std::string& batch : row.batches) {
      fake_.Script(FakeFesfs::Slot::Readdir, Batch(batch));
    }
    const std::size_t closed_before = CallsOf(FakeFesfs::Slot::Closedir).size();
    const std::size_t readdirs_before = CallsOf(FakeFesfs::Slot::Readdir).size();
    Owner owner;
    Read("/R", owner);
    EXPECT_EQ(owner.Names(), row.want);
    EXPECT_EQ(owner.types, row.types);
    EXPECT_EQ(owner.completions, 1U);
    ASSERT_TRUE(owner.result.has_value());
    EXPECT_EQ(owner.result->GetCode(), 0U) << owner.result->ToString();
    const std::vector<FakeFesfs::Call> readdirs = CallsOf(FakeFesfs::Slot::Readdir);
    EXPECT_EQ(readdirs.size() - readdirs_before, row.batches.size());
    for (std::size_t i = readdirs_before; i < readdirs.size(); ++i) {
      EXPECT_EQ(readdirs[i].size, 65552U);
      EXPECT_EQ(readdirs[i].handle, 7U);
    }
    // One closedir of the handle once the owner let go.
    const std::vector<FakeFesfs::Call> closed = WaitForClosedir(closed_before + 1);
    ASSERT_EQ(closed.size(), closed_before + 1);
    EXPECT_EQ(closed.back().handle, 7U);
  }
  EXPECT_EQ(CallsOf(FakeFesfs::Slot::Opendir).front().path, "/R");
  EXPECT_TRUE(Logged("Dir handle: 0x7.", LoggingLib::kInfo));
  EXPECT_EQ(Testing::CountLinesWith("Destroying."), std::size(rows));
}

TEST_F(DirReaderTest, AMalformedRecordFailsTheReaderWithoutReadingPastTheBatch) {
  struct Row {
    const char* name;
    std::string batch;
    std::optional<uint64_t> reported;
    // Entries handed out before the fault.
    std::vector<std::string> want;
    uint64_t byte;
  };

  const std::string good = Record("ok", 1);  // 14 bytes
  const Row rows[] = {
      {"a header cut by the batch's end",
       good + RawRecord(1, 3, 1, "").substr(0, 6),
       {},
       {"ok"},
       14},
      {"a name passing the batch's end", good + RawRecord(1, 9, 1, "abc"), {}, {"ok"}, 14},
      {"a name field as long as the batch says, then no more",
       RawRecord(1, 4, 1, std::string("abc\0", 4)) + RawRecord(1, 4, 1, "ab"),
       {},
       {"abc"},
       15},
      {"a reported size of 65,553", Record("a", 1) + EndMarker(), 65553, {}, 65552},
      {"a name without its NUL", good + RawRecord(1, 3, 1, "abc") + EndMarker(), {}, {"ok"}, 14},
      {"an empty name", RawRecord(1, 1, 1, std::string(1, '\0')) + EndMarker(), {}, {}, 0},
      {"a name holding '/'", good + Record("a/b", 1) + EndMarker(), {}, {"ok"}, 14},
      {"a name '../x'", Record("../x", 2) + EndMarker(), {}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(9));
    FakeFesfs::Reply reply = Batch(row.batch);
    reply.reported_size = row.reported;
    fake_.Script(FakeFesfs::Slot::Readdir, reply);
    const std::size_t closed_before = CallsOf(FakeFesfs::Slot::Closedir).size();
    Owner owner;
    Read("/H", owner);
    EXPECT_EQ(owner.Names(), row.want);
    EXPECT_EQ(owner.completions, 1U);
    ASSERT_TRUE(owner.result.has_value());
    EXPECT_EQ(owner.result->GetCode(), 0x980071U);
    const std::string expected =
        "Plug-in readdir reported a malformed entry at byte " + std::to_string(row.byte) + ".";
    EXPECT_TRUE(owner.result->ToString().ends_with(expected)) << owner.result->ToString();
    EXPECT_EQ(WaitForClosedir(closed_before + 1).size(), closed_before + 1);
  }
  EXPECT_TRUE(LoggedStarting("readdir error: {E:980071: ", LoggingLib::kMajor));
  EXPECT_EQ(Testing::CountLinesWith("readdir error: {E:980071: "), std::size(rows));
}

TEST_F(DirReaderTest, PlugInFailuresArePostedAndNoHandleIsClosedThatWasNotOpened) {
  // A failed opendir: its error, no readdir, and no closedir of what the field held.
  FakeFesfs::Reply refused = Failure(FESFS_STATUS_NO_ENTRY);
  refused.handle = 5;
  fake_.Script(FakeFesfs::Slot::Opendir, refused);
  Owner missing;
  Read("/missing", missing);
  ASSERT_TRUE(missing.result.has_value());
  EXPECT_EQ(missing.result->GetCode(), 0x980028U);
  EXPECT_TRUE(CallsOf(FakeFesfs::Slot::Readdir).empty());
  EXPECT_TRUE(LoggedStarting("Error while opening dir: {E:980028: ", LoggingLib::kWarning));

  // A readdir failure after a first batch: the entries handed out stay handed out.
  fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(3));
  fake_.Script(FakeFesfs::Slot::Readdir, Batch(Record("a", 1)));
  fake_.Script(FakeFesfs::Slot::Readdir, Failure(0x1234));
  Owner broken;
  Read("/broken", broken);
  EXPECT_EQ(broken.Names(), std::vector<std::string>{"a"});
  ASSERT_TRUE(broken.result.has_value());
  EXPECT_EQ(broken.result->GetCode(), 0x980071U);
  EXPECT_EQ(broken.completions, 1U);
  const std::vector<FakeFesfs::Call> closed = WaitForClosedir(1);
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed.front().handle, 3U);
}

TEST_F(DirReaderTest, ALongListingKeepsTheStackBounded) {
  // 50,000 entries in batches as full as the buffer allows.
  constexpr int kEntries = 50000;
  std::string batch;
  int batches = 0;
  for (int i = 0; i < kEntries; ++i) {
    const std::string record = Record("entry" + std::to_string(i), i % 3 == 0 ? 2 : 1);
    if (batch.size() + record.size() > DirReader::kBufferSize) {
      fake_.Script(FakeFesfs::Slot::Readdir, Batch(batch));
      ++batches;
      batch.clear();
    }
    batch += record;
  }
  fake_.Script(FakeFesfs::Slot::Readdir, Batch(batch + EndMarker()));
  fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(1));
  Owner owner;
  Read("/big", owner);
  EXPECT_GT(batches, 10);
  EXPECT_EQ(owner.Names().size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(owner.names.back(), "entry49999");
  ASSERT_TRUE(owner.result.has_value());
  EXPECT_EQ(owner.result->GetCode(), 0U);
  EXPECT_LT(owner.stack.Widest(), kBoundedSpan);
}

TEST_F(DirReaderTest, ADirectoryWhollyInTheBatchAtHandIsClosedAndItsRestStillHandedOut) {
  struct Row {
    const char* name;
    std::vector<std::string> batches;
    bool closed;
    std::vector<std::string> want;
    uint32_t code;
  };

  const Row rows[] = {
      {"the end marker is in the batch",
       {Record("a", 1) + Record("..", 2) + Record("b", 2) + Record("c", 1) + EndMarker()},
       true,
       {"a", "b", "c"},
       0},
      {"the end marker is in a later batch",
       {Record("a", 1) + Record("b", 1), Record("c", 1) + EndMarker()},
       false,
       {"a", "b", "c"},
       0},
      {"the first entry is the last", {Record("a", 1) + EndMarker()}, true, {"a"}, 0},
      // The search stops at the bad record, which fails the reader when it is reached, at
      // its place in the batch.
      {"a malformed record before the end marker",
       {Record("a", 1) + RawRecord(1, 9, 1, "abc")},
       false,
       {"a"},
       0x980071},
      {"a malformed record in the rest",
       {Record("a", 1) + Record("a/b", 1) + EndMarker()},
       true,
       {"a"},
       0x980071},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.Script(FakeFesfs::Slot::Opendir, OpenedAs(5));
    for (const std::string& batch : row.batches) {
      fake_.Script(FakeFesfs::Slot::Readdir, Batch(batch));
    }
    const std::size_t closed_before = CallsOf(FakeFesfs::Slot::Closedir).size();
    Owner owner;
    owner.close_at_first = true;
    Read("/W", owner);
    EXPECT_EQ(owner.Names(), row.want);
    ASSERT_TRUE(owner.result.has_value());
    EXPECT_EQ(owner.result->GetCode(), row.code);
    if (row.code != 0) {
      EXPECT_TRUE(owner.result->ToString().ends_with("at byte 13.")) << owner.result->ToString();
    }
    ASSERT_TRUE(owner.closed_at_first.has_value());
    EXPECT_EQ(*owner.closed_at_first, row.closed);
    // Closed at once, with entries still to hand out; never closed twice.
    EXPECT_EQ(owner.closedirs_at_first, closed_before + (row.closed ? 1 : 0));
    EXPECT_EQ(WaitForClosedir(closed_before + 1).size(), closed_before + 1);
  }
}

// ----- RecursiveDirReader ---------------------------------------------------------------------

struct WalkOwner {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::size_t completions = 0;
  std::optional<Error> result;
  CountDown finished{1};
  StackSpan stack;
  std::weak_ptr<RecursiveDirReader> walk;
  // The most levels the walk held open when it handed out an entry.
  std::size_t most_levels = 0;
};

class RecursiveDirReaderTest : public DirReaderTest {
 protected:
  // Walks from `root`; the owner asks for each next entry from a posted task, holding the
  // reference of LockRecursiveDirReader.
  void Walk(const std::string& root, WalkOwner& owner) {
    GetExecutionPool()->Post([&owner, root] {
      auto walk = std::make_shared<RecursiveDirReader>(
          root,
          [&owner](const fesfs_dirent_t& /*entry*/, const std::string& path) {
            owner.stack.Mark();
            {
              const std::lock_guard<std::mutex> lock(owner.mutex);
              owner.paths.push_back(path);
            }
            std::shared_ptr<RecursiveDirReader> held = LockRecursiveDirReader(owner.walk);
            {
              const std::lock_guard<std::mutex> lock(owner.mutex);
              owner.most_levels = std::max(owner.most_levels, held->Depth());
            }
            GetExecutionPool()->Post([held] { held->EntryRead(); });
          },
          [&owner](const Error& error) {
            {
              const std::lock_guard<std::mutex> lock(owner.mutex);
              ++owner.completions;
              owner.result = error;
            }
            owner.finished.Arrive();
          });
      owner.walk = walk;
      walk->Start();
    });
    ASSERT_TRUE(owner.finished.Wait());
    Drain();
  }

  // The most directories open at once, from the order of the opendirs (all succeeding) and
  // closedirs.
  std::size_t MostOpenAtOnce() {
    std::size_t open = 0;
    std::size_t most = 0;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      if (call.slot == FakeFesfs::Slot::Opendir) {
        most = std::max(most, ++open);
      } else if (call.slot == FakeFesfs::Slot::Closedir && open > 0) {
        --open;
      }
    }
    return most;
  }

  std::vector<std::string> OpenedPaths() {
    std::vector<std::string> paths;
    for (const FakeFesfs::Call& call : CallsOf(FakeFesfs::Slot::Opendir)) {
      paths.push_back(call.path);
    }
    return paths;
  }
};

TEST_F(RecursiveDirReaderTest, EntersEachDirectoryAsItIsListed) {
  // R lists a (directory), f (file), b (directory), t (type 3); a holds x (an empty
  // directory); b holds y. The readdirs come in the order the walk reads the directories.
  fake_.SetDefault(FakeFesfs::Slot::Opendir, OpenedAs(4));
  fake_.Script(FakeFesfs::Slot::Readdir, Batch(Record("a", 2) + Record("f", 1) + Record("b", 2) +
                                               Record("t", 3) + EndMarker()));
  fake_.Script(FakeFesfs::Slot::Readdir, Batch(Record("x", 2) + EndMarker()));
  fake_.Script(FakeFesfs::Slot::Readdir, Batch(EndMarker()));
  fake_.Script(FakeFesfs::Slot::Readdir, Batch(Record("y", 1) + EndMarker()));
  WalkOwner owner;
  Walk("/R", owner);
  EXPECT_EQ(owner.paths,
            (std::vector<std::string>{"/R/a", "/R/a/x", "/R/f", "/R/b", "/R/b/y", "/R/t"}));
  EXPECT_EQ(OpenedPaths(), (std::vector<std::string>{"/R", "/R/a", "/R/a/x", "/R/b"}));
  ASSERT_TRUE(owner.result.has_value());
  EXPECT_EQ(owner.result->GetCode(), 0U);
  EXPECT_EQ(owner.completions, 1U);
  // Handed out at depth 2 at most: x, the deepest directory, is empty.
  EXPECT_EQ(owner.most_levels, 2U);
  // Each directory was wholly in its first batch: it was closed as the walk left it.
  EXPECT_LE(MostOpenAtOnce(), 2U);
  // Every reader closed its directory once the walk had moved on.
  EXPECT_EQ(WaitForClosedir(4).size(), 4U);
  // The walk is over: nothing is left to lock.
  EXPECT_THROW(LockRecursiveDirReader(owner.walk), std::bad_weak_ptr);
}

TEST_F(RecursiveDirReaderTest, AWideDirectoryHoldsTwoLevelsAndNoListOfNames) {
  // 3,000 subdirectories of one folder, each holding one file: the walk holds the root and
  // the subdirectory it is in, never the names of the subdirectories still to read.
  constexpr int kFolders = 3000;
  fake_.SetDefault(FakeFesfs::Slot::Opendir, OpenedAs(8));
  std::vector<std::string> want;
  std::string batch;
  int in_batch = 0;
  const auto flush = [&](const std::string& tail) {
    fake_.Script(FakeFesfs::Slot::Readdir, Batch(batch + tail));
    for (int i = 0; i < in_batch; ++i) {
      fake_.Script(FakeFesfs::Slot::Readdir, Batch(Record("f", 1) + EndMarker()));
    }
    batch.clear();
    in_batch = 0;
  };
  for (int i = 0; i < kFolders; ++i) {
    const std::string name = "folder-with-a-long-name-" + std::to_string(i);
    const std::string record = Record(name, 2);
    if (batch.size() + record.size() + EndMarker().size() > DirReader::kBufferSize) {
      flush("");
    }
    batch += record;
    ++in_batch;
    want.push_back("/R/" + name);
    want.push_back("/R/" + name + "/f");
  }
  flush(EndMarker());
  WalkOwner owner;
  Walk("/R", owner);
  ASSERT_TRUE(owner.result.has_value());
  EXPECT_EQ(owner.result->GetCode(), 0U);
  EXPECT_EQ(owner.paths, want);
  EXPECT_EQ(owner.most_levels, 2U);
  // The root, read in many batches, stays open while the walk is in its subdirectories.
  EXPECT_LE(MostOpenAtOnce(), 3U);
  EXPECT_EQ(OpenedPaths().size(), static_cast<std::size_t>(kFolders + 1));
}

TEST_F(RecursiveDirReaderTest, ARemovedDirectoryIsSkippedAndAnyOtherFailureEndsTheWalk) {
  struct Row {
    const char* name;
    std::vector<FakeFesfs::Reply> opendirs;
    std::vector<FakeFesfs::Reply> readdirs;
    std::vector<std::string> want;
    uint32_t code;
  };

  const Row rows[] = {
      {"a subdirectory removed before its opendir is skipped",
       {OpenedAs(1), Failure(FESFS_STATUS_NO_ENTRY), OpenedAs(2)},
       {Batch(Record("a", 2) + Record("b", 2) + EndMarker()), Batch(Record("z", 1) + EndMarker())},
       {"/R/a", "/R/b", "/R/b/z"},
       0},
      {"a subdirectory removed before its readdir is skipped",
       {OpenedAs(1), OpenedAs(2)},
       {Batch(Record("a", 2) + Record("f", 1) + EndMarker()), Failure(FESFS_STATUS_NO_ENTRY)},
       {"/R/a", "/R/f"},
       0},
      {"an unreadable subdirectory ends the walk",
       {OpenedAs(1), Failure(0x77)},
       {Batch(Record("a", 2) + Record("b", 2) + EndMarker())},
       {"/R/a"},
       0x980071},
      {"a subdirectory whose readdir fails ends the walk",
       {OpenedAs(1), OpenedAs(2)},
       {Batch(Record("a", 2) + Record("f", 1) + EndMarker()), Failure(FESFS_STATUS_NOT_SUPPORTED)},
       {"/R/a"},
       0x988072},
      {"a malformed record of a subdirectory ends the walk",
       {OpenedAs(1), OpenedAs(2)},
       {Batch(Record("a", 2) + EndMarker()), Batch(Record("/", 1))},
       {"/R/a"},
       0x980071},
      {"a missing root: the opendir error, no entry",
       {Failure(FESFS_STATUS_NO_ENTRY)},
       {},
       {},
       0x980028},
      {"the root's readdir fails after some entries",
       {OpenedAs(1)},
       {Batch(Record("a", 1) + Record("f", 1)), Failure(FESFS_STATUS_NOT_SUPPORTED)},
       {"/R/a", "/R/f"},
       0x988072},
      {"a malformed record of the root",
       {OpenedAs(1)},
       {Batch(Record("..", 2) + Record("/", 2))},
       {},
       0x980071},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const FakeFesfs::Reply& reply : row.opendirs) {
      fake_.Script(FakeFesfs::Slot::Opendir, reply);
    }
    for (const FakeFesfs::Reply& reply : row.readdirs) {
      fake_.Script(FakeFesfs::Slot::Readdir, reply);
    }
    const std::size_t closed_before = CallsOf(FakeFesfs::Slot::Closedir).size();
    WalkOwner owner;
    Walk("/R", owner);
    EXPECT_EQ(owner.paths, row.want);
    ASSERT_TRUE(owner.result.has_value());
    EXPECT_EQ(owner.result->GetCode(), row.code);
    EXPECT_EQ(owner.completions, 1U);
    // A walk that ends below the root lets every level go: each directory opened is closed.
    std::size_t opened = 0;
    for (const FakeFesfs::Reply& reply : row.opendirs) {
      opened += reply.status == FESFS_STATUS_OK ? 1 : 0;
    }
    EXPECT_EQ(WaitForClosedir(closed_before + opened).size(), closed_before + opened);
  }
}

TEST_F(RecursiveDirReaderTest, ADeepTreeKeepsTheStackBounded) {
  // 2,000 levels, each holding one file and the next level.
  constexpr int kLevels = 2000;
  fake_.SetDefault(FakeFesfs::Slot::Opendir, OpenedAs(6));
  for (int level = 0; level < kLevels; ++level) {
    fake_.Script(FakeFesfs::Slot::Readdir, Batch(Record("f", 1) + Record("d", 2) + EndMarker()));
  }
  fake_.Script(FakeFesfs::Slot::Readdir, Batch(EndMarker()));
  WalkOwner owner;
  Walk("/R", owner);
  ASSERT_TRUE(owner.result.has_value());
  EXPECT_EQ(owner.result->GetCode(), 0U);
  ASSERT_EQ(owner.paths.size(), 2U * kLevels);
  std::string deepest = "/R";
  for (int level = 0; level < kLevels; ++level) {
    deepest += "/d";
  }
  EXPECT_EQ(owner.paths.back(), deepest);
  EXPECT_EQ(OpenedPaths().size(), static_cast<std::size_t>(kLevels + 1));
  // Every level was wholly in its one batch: the walk held its names, not its directory.
  EXPECT_LE(MostOpenAtOnce(), 2U);
  EXPECT_LT(owner.stack.Widest(), kBoundedSpan);
}

}  // namespace
}  // namespace Kestrova
