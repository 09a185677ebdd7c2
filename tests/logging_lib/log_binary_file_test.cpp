#include "logging_lib/log_binary_file.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process_helper.h"
#include "common/scratch_dir_helper.h"
#include "logging_lib/failing_disk_helper.h"
#include "logging_lib/log_message.h"
#include "logging_lib/log_settings.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {
namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
// 2017-03-03 14:41:17.042 UTC and some nanoseconds that names ignore.
constexpr int64_t kTime = 1488552077LL * 1'000'000'000 + 42 * kNanosecondsPerMillisecond + 999;

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteWhole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in `directory`, sorted.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BinaryLogFileNameTest, CarriesPrefixTimeStampAndMilliseconds) {
  struct Row {
    const char* name;
    const char* prefix;
    bool local;
    int64_t time;
    const char* want;
  };

  const Row rows[] = {
      {"UTC", "gw_", false, kTime, "gw_UTC_2017-03-03_14.41.17_042.blg"},
      {"local time, one hour east", "gw_", true, kTime, "gw_2017-03-03_15.41.17_042.blg"},
      {"directory part kept as it is", "logs/gw_", false, kTime,
       "logs/gw_UTC_2017-03-03_14.41.17_042.blg"},
      {"empty prefix, milliseconds padded", "", false, kTime - 40 * kNanosecondsPerMillisecond,
       "UTC_2017-03-03_14.41.17_002.blg"},
      {"last millisecond of a second", "a/b/", false,
       kTime + 957 * kNanosecondsPerMillisecond - 1000, "a/b/UTC_2017-03-03_14.41.17_998.blg"},
      {"before 1970, floor of the seconds", "p", false, -1, "pUTC_1969-12-31_23.59.59_999.blg"},
  };
  // In a child: the time zone is the process's, and this test must not change it for others.
  const std::string failure = Testing::RunInChild([&rows]() -> std::string {
    if (setenv("TZ", "XYZ-1", 1) != 0) {  // NOLINT(concurrency-mt-unsafe): a child, one thread
      return "setenv failed";
    }
    tzset();  // NOLINT(concurrency-mt-unsafe)
    std::ostringstream mismatches;
    for (const Row& row : rows) {
      const std::string name = MakeBinaryLogFileName(row.prefix, row.local, row.time);
      if (name != row.want) {
        mismatches << row.name << ": got '" << name << "', want '" << row.want << "'; ";
      }
    }
    return mismatches.str();
  });
  EXPECT_EQ(failure, "");
}

TEST(BinaryLogFileTest, NeverOverwritesAFileOfTheSameName) {
  ScratchDir scratch;
  const std::string prefix = scratch.PathOf("gw_");
  // A file of an earlier run (or of an earlier file in the same millisecond).
  const std::string taken = MakeBinaryLogFileName(prefix, false, kTime);
  WriteWhole(taken, "older records");

  std::string first_name;
  std::string second_name;
  int error = 0;
  std::unique_ptr<BinaryLogFile> first =
      BinaryLogFile::Create(prefix, false, kTime, first_name, error);
  std::unique_ptr<BinaryLogFile> second =
      BinaryLogFile::Create(prefix, false, kTime, second_name, error);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first_name, scratch.PathOf("gw_UTC_2017-03-03_14.41.17_043.blg"));
  EXPECT_EQ(second_name, scratch.PathOf("gw_UTC_2017-03-03_14.41.17_044.blg"));
  EXPECT_EQ(first->GetName(), first_name);
  EXPECT_EQ(first->GetNameTime(), kTime + kNanosecondsPerMillisecond);
  first->Write("one", 3);
  second->Write("two", 3);
  EXPECT_TRUE(first->Close());
  EXPECT_TRUE(second->Close());

  EXPECT_EQ(ReadWhole(taken), "older records");
  EXPECT_EQ(ReadWhole(first_name), "one");
  EXPECT_EQ(ReadWhole(second_name), "two");

  // The next free name carries into the next second and still sorts after the taken one.
  const int64_t last_millisecond = kTime + 957 * kNanosecondsPerMillisecond;
  WriteWhole(MakeBinaryLogFileName(prefix, true, last_millisecond), "");
  std::string carried;
  ASSERT_TRUE(BinaryLogFile::Create(prefix, true, last_millisecond, carried, error));
  EXPECT_EQ(carried, MakeBinaryLogFileName(prefix, true, last_millisecond + 1'000'000));
  EXPECT_LT(MakeBinaryLogFileName(prefix, true, last_millisecond), carried);
}

TEST(BinaryLogFileTest, CreateFailsInAMissingDirectoryWithTheNameItTried) {
  ScratchDir scratch;
  const std::string prefix = scratch.PathOf("missing/gw_");
  std::string name;
  int error = 0;
  EXPECT_FALSE(BinaryLogFile::Create(prefix, false, kTime, name, error));
  EXPECT_EQ(name, MakeBinaryLogFileName(prefix, false, kTime));
  EXPECT_EQ(error, ENOENT);
}

TEST(BinaryLogFileTest, PositionCountsEveryByteAndTheFileGetsThemInOrder) {
  ScratchDir scratch;
  std::string name;
  int error = 0;
  std::unique_ptr<BinaryLogFile> file =
      BinaryLogFile::Create(scratch.PathOf("p"), false, 0, name, error);
  ASSERT_TRUE(file);
  // Small pieces stay in the buffer, a piece larger than the buffer goes out at once behind
  // what was buffered.
  const std::string pieces[] = {"a", std::string(70000, 'b'), std::string(40000, 'c'),
                                std::string(40000, 'd'), "e"};
  std::string want;
  for (const std::string& piece : pieces) {
    file->Write(piece.data(), piece.size());
    want += piece;
    EXPECT_EQ(file->GetPosition(), want.size());
  }
  file->Flush();
  EXPECT_EQ(ReadWhole(name), want);
  file->Write("f", 1);
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(file->IsGood());
  EXPECT_EQ(ReadWhole(name), want + "f");
}

// The system takes part of a run and then runs out of space: what stays in the file is the
// records it took whole, the others count as lost, and a file left without a record is
// removed. Four records of 30000 bytes: the first write call carries the first two (the
// third does not fit the buffer beside them), the close writes the last two.
TEST(BinaryLogFileTest, AFailedWriteLeavesOnlyWholeRecords) {
  struct Row {
    const char* name;
    int failing_write;  // 0: none
    bool part_way;
    const char* kept;  // the records left in the file, by their letters
    uint64_t lost;
  };

  const Row rows[] = {
      {"no failure", 0, false, "abcd", 0},
      {"first run part-way", 1, true, "a", 2},
      {"first run, nothing taken", 1, false, "", 3},
      {"last run part-way", 2, true, "abc", 1},
      {"last run, nothing taken", 2, false, "ab", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir scratch;
    TestSupport::FailingDisk disk;
    if (row.failing_write != 0) {
      disk.FailWrites(row.failing_write, row.part_way);
    }
    std::string name;
    int error = 0;
    std::unique_ptr<BinaryLogFile> file =
        BinaryLogFile::Create(scratch.PathOf("p"), false, 0, name, error);
    ASSERT_TRUE(file);
    for (const char letter : std::string("abcd")) {
      const std::string record(30000, letter);
      file->Write(record.data(), record.size());
    }
    EXPECT_EQ(file->Close(), row.failing_write == 0);
    EXPECT_EQ(file->GetLostRecordCount(), row.lost);
    EXPECT_EQ(file->GetRecordCount(), std::string(row.kept).size());
    if (row.failing_write != 0) {
      EXPECT_EQ(file->GetFailure(), BinaryLogFile::Failure::Write);
      EXPECT_EQ(file->GetErrorNumber(), ENOSPC);
    }
    std::string want;
    for (const char letter : std::string(row.kept)) {
      want += std::string(30000, letter);
    }
    if (want.empty()) {
      EXPECT_FALSE(std::filesystem::exists(name));
    } else {
      EXPECT_EQ(ReadWhole(name), want);
    }
  }
}

// Retention over a scratch directory: the series' files, files of the other time mode, of
// other prefixes and others that merely look alike.
class RetentionTest : public ::testing::Test {
 protected:
  // A series file begun `millisecond` ms after kTime, `size` bytes long.
  std::string AddSeriesFile(const std::string& prefix, bool local, int millisecond,
                            std::size_t size) {
    const std::string path =
        MakeBinaryLogFileName(prefix, local, kTime + millisecond * kNanosecondsPerMillisecond);
    WriteWhole(path, std::string(size, 'r'));
    return std::filesystem::path(path).filename().string();
  }

  BinaryOutputSettings Settings(const std::string& prefix, uint64_t retention_size,
                                bool local = false) const {
    BinaryOutputSettings settings;
    settings.LogFilePrefix = prefix;
    settings.retention_size = retention_size;
    settings.UseLocalTime = local;
    return settings;
  }

  void Apply(const BinaryOutputSettings& settings) {
    ApplyRetentionPolicy(settings, [this](LogMessage&& message) {
      EXPECT_EQ(message.severity, kMajor);
      EXPECT_FALSE(message.context);
      const LogTextRecord record(message, 1);
      std::ostringstream text;
      record.PrintMessage(text);
      reports_.push_back(text.str());
    });
  }

  ScratchDir scratch_;
  std::vector<std::string> reports_;
};

TEST_F(RetentionTest, DeletesTheOldestOfTheSeriesDownToTheBoundAndNothingElse) {
  struct Row {
    const char* name;
    uint64_t retention;
    int kept;
    bool local;
  };

  const Row rows[] = {
      {"UTC series", 250, 2, false},           {"local-time series", 250, 2, true},
      {"exactly at the bound", 400, 4, false}, {"everything over", 99, 0, false},
      {"no retention", 0, 4, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string directory = scratch_.PathOf(std::to_string(&row - rows));
    std::filesystem::create_directory(directory);
    const std::string prefix = directory + "/gw_";
    std::vector<std::string> series;
    series.reserve(4);
    for (int k = 0; k < 4; ++k) {
      // Begun out of name order, so that only the names give the age.
      series.push_back(AddSeriesFile(prefix, row.local, 3 - k, 100));
    }
    std::sort(series.begin(), series.end());
    std::vector<std::string> others = {
        AddSeriesFile(prefix, !row.local, -5, 1000),
        AddSeriesFile(directory + "/xgw_", row.local, -5, 1000),
        AddSeriesFile(directory + "/g_", row.local, -5, 1000),
    };
    const std::string look_alike = series.front() + ".bak";
    WriteWhole(std::filesystem::path(directory) / look_alike, std::string(1000, 'x'));
    others.push_back(look_alike);

    Apply(Settings(prefix, row.retention, row.local));

    std::vector<std::string> want(series.end() - row.kept, series.end());
    want.insert(want.end(), others.begin(), others.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(directory), want);
    EXPECT_TRUE(reports_.empty());
  }
}

TEST_F(RetentionTest, StarAndQuestionMarkInThePrefixActAsWildcards) {
  struct Row {
    const char* name;
    const char* prefix;
    // Series whose files the pass counts, and so deletes under a bound of one byte.
    std::vector<std::string> deleted;
  };

  // Every row's directory holds one UTC file of each of these prefixes and one local-time
  // file of "gw_".
  const std::vector<std::string> prefixes = {"g_", "gw_", "gx_", "gwx_", "hw_", "g?*_"};
  const Row rows[] = {
      {"'?' takes exactly one character", "g?_", {"gw_", "gx_"}},
      {"'*' takes any run, an empty one too", "g*_", {"g_", "gw_", "gx_", "gwx_", "g?*_"}},
      {"both", "g?*_", {"gw_", "gx_", "gwx_", "g?*_"}},
      {"a lone star still needs the time stamp", "*", {"g_", "gw_", "gx_", "gwx_", "hw_", "g?*_"}},
      {"no wildcard", "gw_", {"gw_"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string directory = scratch_.PathOf(std::to_string(&row - rows));
    std::filesystem::create_directory(directory);
    const std::string in_directory = directory + "/";
    std::vector<std::string> want;
    for (const std::string& prefix : prefixes) {
      const std::string file = AddSeriesFile(in_directory + prefix, false, 0, 100);
      if (std::find(row.deleted.begin(), row.deleted.end(), prefix) == row.deleted.end()) {
        want.push_back(file);
      }
    }
    want.push_back(AddSeriesFile(directory + "/gw_", true, 0, 100));
    std::sort(want.begin(), want.end());

    Apply(Settings(in_directory + row.prefix, 1));

    EXPECT_EQ(Names(directory), want);
    EXPECT_TRUE(reports_.empty());
  }
}

TEST_F(RetentionTest, WithoutADirectoryPartPrunesTheWorkingDirectory) {
  AddSeriesFile(scratch_.PathOf("gw_"), false, 0, 100);
  const std::string newer = AddSeriesFile(scratch_.PathOf("gw_"), false, 1, 100);
  const std::string path = scratch_.Path();
  const std::string failure = Testing::RunInChild([this, &path]() -> std::string {
    if (chdir(path.c_str()) != 0) {
      return "chdir failed";
    }
    Apply(Settings("gw_", 150));
    return reports_.empty() ? "" : reports_.front();
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(Names(path), std::vector<std::string>{newer});
}

TEST_F(RetentionTest, AFileThatCannotBeDeletedIsReportedStillCountsAndThePassGoesOn) {
  const std::string prefix = scratch_.PathOf("gw_");
  // The oldest name is a directory: unlinking it fails.
  const std::string stuck = AddSeriesFile(prefix, false, 0, 0);
  std::filesystem::remove(scratch_.PathOf(stuck));
  std::filesystem::create_directory(scratch_.PathOf(stuck));
  AddSeriesFile(prefix, false, 1, 100);
  const std::string newest = AddSeriesFile(prefix, false, 2, 100);

  struct stat status {};

  ASSERT_EQ(::stat(scratch_.PathOf(stuck).c_str(), &status), 0);
  const auto stuck_size = static_cast<uint64_t>(status.st_size);
  ASSERT_GT(stuck_size, 0U);
  // Only with the stuck entry's size still in the total is the total above this bound after
  // its failed deletion; with it, deleting the next file brings the total down to the bound.
  const uint64_t bound = std::max<uint64_t>(stuck_size + 100, 200);

  Apply(Settings(prefix, bound));

  std::vector<std::string> want = {stuck, newest};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(scratch_.Path()), want);
  ASSERT_EQ(reports_.size(), 1U);
  const std::string head = "Failed to delete binary log file: '" + stuck + "'. E:98000B: ";
  EXPECT_EQ(reports_[0].rfind(head, 0), 0U) << reports_[0];
  EXPECT_NE(reports_[0].find("while deleting file '" + stuck + "'."), std::string::npos)
      << reports_[0];
}

// A link in the series counts with the size of the file it points to; deleting it removes the
// link alone.
TEST_F(RetentionTest, ALinkCountsWithTheSizeOfItsTarget) {
  const std::string prefix = scratch_.PathOf("gw_");
  WriteWhole(scratch_.PathOf("target"), std::string(1000, 't'));
  const std::string link = AddSeriesFile(prefix, false, 0, 0);
  std::filesystem::remove(scratch_.PathOf(link));
  std::filesystem::create_symlink("target", scratch_.PathOf(link));
  const std::string newer = AddSeriesFile(prefix, false, 1, 100);

  Apply(Settings(prefix, 1000));

  EXPECT_EQ(Names(scratch_.Path()), (std::vector<std::string>{newer, "target"}));
  EXPECT_EQ(ReadWhole(scratch_.PathOf("target")), std::string(1000, 't'));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(RetentionTest, AMissingDirectoryEndsThePassWithOneReport) {
  const std::string missing = scratch_.PathOf("missing");
  Apply(Settings(missing + "/gw_", 1));
  ASSERT_EQ(reports_.size(), 1U);
  EXPECT_EQ(reports_[0].rfind("Failed to apply log retention policy. E:980057: ", 0), 0U)
      << reports_[0];
  EXPECT_TRUE(reports_[0].ends_with("Directory '" + missing + "' doesn't exist")) << reports_[0];
}

}  // namespace
}  // namespace Kestrova::LoggingLib
