#include "common/dir_lx.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/file.h"
#include "common/scratch_dir_helper.h"

namespace Kestrova {
namespace {

// The system's text for an error number, as the error values carry it.
std::string SystemText(int number) {
  return std::generic_category().message(number);
}

std::string MessageOf(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

std::set<std::string> Entries(Dir& dir) {
  std::set<std::string> names;
  dir.EnumEntries([&](const std::string& name) { names.insert(name); });
  return names;
}

// The number of descriptors this process has open.
int OpenDescriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<int>(std::distance(begin(entries), end(entries)));
}

bool Exists(const std::string& path) {
  struct stat status = {};
  return stat(path.c_str(), &status) == 0;
}

class LinuxDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = Dir::Make(scratch_.Path(), false); }

  void Touch(const std::string& name) { dir_->OpenFile(name, O_RDWR | O_CREAT); }

  ScratchDir scratch_;
  std::shared_ptr<Dir> dir_;
};

TEST_F(LinuxDirTest, MakeOpensCreatesOrRefuses) {
  const std::string missing = scratch_.PathOf("logs");
  const Error refused = InvokeCatchingError([&] { Dir::Make(missing, false); });
  EXPECT_EQ(refused.GetCode(), 0x980057U);
  EXPECT_STREQ(refused.GetFunction().GetText(), "Make");
  EXPECT_EQ(MessageOf(refused), "Directory '" + missing + "' doesn't exist");
  EXPECT_FALSE(Exists(missing));

  const mode_t mask = umask(0022);
  const auto created = Dir::Make(missing, true);
  umask(mask);
  struct stat status = {};
  ASSERT_EQ(stat(missing.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0750U);  // 0770 under the umask
  EXPECT_EQ(Entries(*created), (std::set<std::string>{".", ".."}));

  // An existing directory opens the same with or without creation.
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create);
    const auto again = Dir::Make(missing, create);
    struct stat opened = {};
    ASSERT_EQ(fstat(again->GetPlatformHandle(), &opened), 0);
    EXPECT_EQ(opened.st_ino, status.st_ino);
  }
}

TEST_F(LinuxDirTest, MakeFailuresNameThePath) {
  Touch("plain");

  struct Row {
    const char* name;
    std::string path;
    bool create;
    uint32_t want_code;
    std::string want_start;
    int want_errno;
  };

  const std::string orphan = scratch_.PathOf("no/such");
  const std::string plain = scratch_.PathOf("plain");
  const Row rows[] = {
      {"missing parent", orphan, true, 0x98000D, "Error '", ENOENT},
      {"not a directory", plain, false, 0x980010, "Error '", ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error error = InvokeCatchingError([&] { Dir::Make(row.path, row.create); });
    EXPECT_EQ(error.GetCode(), row.want_code);
    const std::string message = MessageOf(error);
    EXPECT_EQ(message.find(row.want_start), 0U) << message;
    EXPECT_NE(message.find(SystemText(row.want_errno)), std::string::npos) << message;
    EXPECT_NE(message.find("directory '" + row.path + "'."), std::string::npos) << message;
  }
}

TEST_F(LinuxDirTest, EnumerationSeesEveryEntryEachTime) {
  EXPECT_EQ(Entries(*dir_), (std::set<std::string>{".", ".."}));
  Touch("a");
  Touch("b");
  const std::set<std::string> want = {".", "..", "a", "b"};
  EXPECT_EQ(Entries(*dir_), want);
  EXPECT_EQ(Entries(*dir_), want);
}

TEST_F(LinuxDirTest, ThrowingCallbackStopsTheEnumerationWithoutLeaking) {
  Touch("a");
  const int before = OpenDescriptors();
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(dir_->EnumEntries([&](const std::string& /*name*/) {
      ++calls;
      throw std::logic_error("stop");
    }),
                 std::logic_error);
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_THROW(dir_->EnumEntries({}), std::bad_function_call);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(LinuxDirTest, OpenFileErrorsChooseTheirCode) {
  Touch("exists");

  struct Row {
    const char* name;
    const char* file;
    int flags;
    uint32_t want_code;
    std::string want_message;
  };

  const Row rows[] = {
      {"exclusive create of an existing name", "exists", O_RDWR | O_CREAT | O_EXCL, 0x98009E,
       "} while opening file 'exists' with flags 0xC2"},
      {"missing without create", "absent", O_RDONLY, 0x980001,
       "} while opening file 'absent' with flags 0x0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error error = InvokeCatchingError([&] { dir_->OpenFile(row.file, row.flags); });
    EXPECT_EQ(error.GetCode(), row.want_code);
    EXPECT_STREQ(error.GetFunction().GetText(), "OpenFile");
    const std::string message = MessageOf(error);
    EXPECT_EQ(message.find("Error {"), 0U) << message;
    EXPECT_NE(message.find(row.want_message), std::string::npos) << message;
  }
}

TEST_F(LinuxDirTest, OutOfDescriptorsOpenFileIsResourceShortageAndListingFails) {
  Touch("exists");
  // Runs in a child so that the low descriptor limit cannot disturb the other tests.
  auto open_without_descriptors = [&] {
    // Only the soft limit is lowered, and raised again before anything else runs: the
    // sanitizers' runtimes need descriptors of their own to check and report. One listing
    // first lets the undefined-behaviour checker learn the directory's type while it still
    // can open what it needs for that.
    Entries(*dir_);
    struct rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const struct rlimit none = {0, limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &none);
    const Error opening = InvokeCatchingError([&] { dir_->OpenFile("exists", O_RDONLY); });
    // An enumeration needs a descriptor of its own too.
    const Error listing = InvokeCatchingError([&] { Entries(*dir_); });
    setrlimit(RLIMIT_NOFILE, &limit);
    const std::string listing_message = MessageOf(listing);
    const std::string listing_tail = " while opening directory.";
    const bool right = opening.GetCode() == 0x980003U &&
                       MessageOf(opening).find(SystemText(EMFILE)) != std::string::npos &&
                       listing.GetCode() == 0x980001U && listing_message.find("Error ") == 0 &&
                       listing_message.find(SystemText(EMFILE)) != std::string::npos &&
                       listing_message.size() > listing_tail.size() &&
                       listing_message.compare(listing_message.size() - listing_tail.size(),
                                               listing_tail.size(), listing_tail) == 0;
    if (!right) {
      fprintf(stderr, "%s\n%s\n", opening.ToString().c_str(), listing.ToString().c_str());
    }
    _exit(right ? 0 : 1);
  };
  EXPECT_EXIT(open_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LinuxDirTest, OpenedFileIsRelativeToTheDirectory) {
  const auto file = dir_->OpenFile("data", O_RDWR | O_CREAT);
  const std::string text = "relative";
  ASSERT_EQ(file->Write(0, ConstBuffer(text.data(), text.size())), text.size());
  EXPECT_TRUE(Exists(scratch_.PathOf("data")));
  struct stat status = {};
  ASSERT_EQ(fstat(file->GetPlatformHandle(), &status), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0600U & ~mask);
  EXPECT_EQ(fcntl(file->GetPlatformHandle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(LinuxDirTest, RenameWithinAndAcrossDirectories) {
  Touch("first");
  dir_->Rename("first", "second", nullptr);
  EXPECT_FALSE(Exists(scratch_.PathOf("first")));
  EXPECT_TRUE(Exists(scratch_.PathOf("second")));

  const auto other = Dir::Make(scratch_.PathOf("other"), true);
  dir_->Rename("second", "moved", other);
  EXPECT_TRUE(Exists(scratch_.PathOf("other/moved")));

  const Error error = InvokeCatchingError([&] { dir_->Rename("absent", "x", nullptr); });
  EXPECT_EQ(error.GetCode(), 0x980013U);
  const std::string message = MessageOf(error);
  EXPECT_NE(message.find("' while renaming file 'absent' to 'x'."), std::string::npos) << message;
}

TEST_F(LinuxDirTest, DeleteFileIgnoresAMissingNameButNotOtherFailures) {
  Touch("doomed");
  dir_->DeleteFile("doomed");
  EXPECT_FALSE(Exists(scratch_.PathOf("doomed")));
  dir_->DeleteFile("doomed");
  dir_->DeleteFile("never-was");

  Dir::Make(scratch_.PathOf("sub"), true);
  const Error error = InvokeCatchingError([&] { dir_->DeleteFile("sub"); });
  EXPECT_EQ(error.GetCode(), 0x98000BU);
  EXPECT_NE(MessageOf(error).find("' while deleting file 'sub'."), std::string::npos);
  EXPECT_TRUE(Exists(scratch_.PathOf("sub")));
}

TEST_F(LinuxDirTest, LinkMakesASecondNameAndRefusesAnExistingOne) {
  Touch("original");
  dir_->Link("alias", "original", nullptr);
  const auto other = Dir::Make(scratch_.PathOf("other"), true);
  other->Link("remote", "original", dir_);
  FileStat stat;
  dir_->OpenFile("alias", O_RDONLY)->GetFileStat(stat);
  EXPECT_EQ(stat.link_count, 3U);

  const Error exists = InvokeCatchingError([&] { dir_->Link("alias", "original", nullptr); });
  EXPECT_EQ(exists.GetCode(), 0x98009EU);
  EXPECT_STREQ(exists.GetFunction().GetText(), "Link");
  EXPECT_EQ(MessageOf(exists),
            "Can't link file 'original' to 'alias. Destination path already exists");

  const Error missing = InvokeCatchingError([&] { dir_->Link("new", "absent", nullptr); });
  EXPECT_EQ(missing.GetCode(), 0x980013U);
  const std::string message = MessageOf(missing);
  EXPECT_NE(message.find("' while linking file 'absent' to 'new'."), std::string::npos) << message;
}

TEST_F(LinuxDirTest, FileSystemStatisticsAndFlush) {
  FSStatistics statistics;
  dir_->GetFSStatistics(statistics);
  struct statvfs status = {};
  ASSERT_EQ(statvfs(scratch_.Path().c_str(), &status), 0);
  EXPECT_EQ(statistics.total, static_cast<uint64_t>(status.f_frsize) * status.f_blocks);
  EXPECT_GT(statistics.total, 0U);
  EXPECT_LE(statistics.available, statistics.total);
  dir_->Flush();
}

TEST(SplitPathTest, SplitsAtTheLastSlash) {
  struct Row {
    const char* path;
    const char* want_directory;
    const char* want_file;
  };

  const Row rows[] = {
      {"/var/log/app", "/var/log", "app"},
      {"/app", "/", "app"},
      {"app", "", "app"},
      {"dir/", "dir", ""},
      {"a//b", "a/", "b"},
      {"", "", ""},
      {"/", "/", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(SplitPath(row.path),
              std::make_pair(std::string(row.want_directory), std::string(row.want_file)));
    EXPECT_EQ(GetDirectoryPart(row.path), row.want_directory);
    EXPECT_EQ(GetFileNamePart(row.path), row.want_file);
  }
}

TEST(MatchWildcardTest, MatchesTheWholeName) {
  struct Row {
    const char* pattern;
    const char* name;
    bool want;
  };

  const Row rows[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ABC", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*.blg", ".blg", true},
      {"*.blg", "x.blg", true},
      {"*.blg", "x.blg.blg", true},
      {"*.blg", "x.blgx", false},
      {R"(????-??)", "2017-03", true},
      {R"(????-??)", "2017-3", false},
      {"*x", "abx", true},
      {"*?x", "abx", false},
      {"app_*_*.blg", "app_2017-03-03_14.41.17_123.blg", true},
      {"app_*_*.blg", "app_2017.blg", false},
      {"a*", "b", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"**", "x", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " ~ " + row.name);
    EXPECT_EQ(MatchWildcard(WildcardMask(row.pattern), row.name), row.want);
  }
}

// The plain recursive walk the matcher must agree with: at a literal under a pending star it
// tries every later place of that character, leftmost first.
bool ReferenceMatch(const std::string& pattern, std::size_t pattern_at, const std::string& name,
                    std::size_t name_at) {
  bool star = false;
  for (; pattern_at < pattern.size(); ++pattern_at) {
    const char c = pattern[pattern_at];
    if (c == '*') {
      star = true;
      continue;
    }
    if (c == '?') {
      if (name_at >= name.size()) {
        return false;
      }
      ++name_at;
      star = false;
      continue;
    }
    if (star) {
      for (auto at = name.find(c, name_at); at != std::string::npos; at = name.find(c, at + 1)) {
        if (ReferenceMatch(pattern, pattern_at, name, at)) {
          return true;
        }
      }
      return false;
    }
    if (name_at >= name.size() || name[name_at] != c) {
      return false;
    }
    ++name_at;
  }
  return star || name_at == name.size();
}

TEST(MatchWildcardTest, AgreesWithTheRecursiveWalkOnRandomPatterns) {
  // A small alphabet makes stars, '?' and literals meet often; names stay short enough for the
  // reference walk to finish.
  std::mt19937 random(20261212);
  std::uniform_int_distribution<int> pattern_length(0, 12);
  std::uniform_int_distribution<int> name_length(0, 10);
  std::uniform_int_distribution<int> pattern_char(0, 5);
  std::uniform_int_distribution<int> name_char(0, 2);
  const char pattern_chars[] = {'*', '*', '?', 'a', 'b', 'c'};
  const char name_chars[] = {'a', 'b', 'c'};
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    for (int n = pattern_length(random); n > 0; --n) {
      pattern += pattern_chars[pattern_char(random)];
    }
    std::string name;
    for (int n = name_length(random); n > 0; --n) {
      name += name_chars[name_char(random)];
    }
    const bool want = ReferenceMatch(pattern, 0, name, 0);
    ASSERT_EQ(MatchWildcard(WildcardMask(pattern), name), want)
        << "'" << pattern << "' ~ '" << name << "'";
    matched += want ? 1 : 0;
  }
  // Both outcomes must have been tried, or the table proves little.
  EXPECT_GT(matched, 1000);
  EXPECT_LT(matched, 19000);
}

TEST(MatchWildcardTest, ManyStarsFinish) {
  // Each of these took the recursive walk from seconds to years; no bound on time is asserted,
  // the test just has to end.
  const std::string as(40, 'a');
  EXPECT_FALSE(MatchWildcard(WildcardMask("*a*a*a*a*a*a*a*a*a*a*b"), as));
  EXPECT_TRUE(MatchWildcard(WildcardMask("*a*a*a*a*a*a*a*a*a*a*a"), as));
  std::string thirty_stars;
  for (int n = 0; n < 30; ++n) {
    thirty_stars += "*a";
  }
  const std::string long_name(4000, 'a');
  EXPECT_FALSE(MatchWildcard(WildcardMask(thirty_stars + "b"), long_name));
  EXPECT_TRUE(MatchWildcard(WildcardMask(thirty_stars), long_name));
  EXPECT_FALSE(MatchWildcard(WildcardMask(thirty_stars), std::string(29, 'a')));
}

}  // namespace
}  // namespace Kestrova
