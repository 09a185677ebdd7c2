#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process_helper.h"
#include "common/scratch_dir_helper.h"
#include "common/trace.h"
#include "logging_lib/binary_log_decoder_helper.h"
#include "logging_lib/log_binary_file.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/section_builder_helper.h"
#include "logging_lib/severity.h"
#include "logging_lib/syslog_capture_helper.h"

namespace Kestrova::LoggingLib {
namespace {

using TestSupport::BuildSection;
using TestSupport::DecodedRecord;
using TestSupport::Element;
using TestSupport::SyslogCapture;
using TestSupport::SyslogLine;

constexpr char kStarting[] = "--- Logging system starting. ---";
constexpr char kStopping[] = "--- Logging system stopping. ---";

// The binary log files of `directory` in name order, with their decoded records.
struct LogFile {
  std::string name;
  std::vector<DecodedRecord> records;
};

std::vector<LogFile> ReadSeries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<LogFile> files;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Every file is decoded with a table of its own: it must be readable alone.
    files.push_back({name, TestSupport::DecodeBinaryLogFile(
                               (std::filesystem::path(directory) / name).string())});
  }
  return files;
}

uint64_t SizeOfSeries(const std::string& directory) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    total += entry.file_size();
  }
  return total;
}

// A writer with a binary output into a scratch directory and the captured system log as its
// text output (header on, every severity), so that a test can watch the writer's own reports.
class LogWriterBinaryTest : public TestSupport::CapturedSyslogTest {
 protected:
  // `size_limit` and `retention` in MiB; an empty retention leaves retention off. The binary
  // output takes every severity unless `binary_filter` says otherwise.
  LogWriter& MakeWriter(const std::string& prefix, const std::string& size_limit,
                        const std::string& retention = "",
                        const std::optional<Element>& binary_filter = std::nullopt) {
    const Element all_severities = {
        "Filter", "", {{"Severity", "", {{"Normal", "Debug"}, {"Errors", "Warning"}}}}};
    std::vector<Element> binary = {{"LogFilePrefix", prefix},
                                   {"LogFileSizeLimit", size_limit},
                                   binary_filter.value_or(all_severities)};
    if (!retention.empty()) {
      binary.push_back({"RetentionPolicy", "", {{"Limits", "", {{"Size", retention}}}}});
    }
    writer_ = std::make_unique<LogWriter>();
    writer_->LoadConfiguration(
        *BuildSection({"FrontEndServer",
                       "",
                       {{"LoggingSettings",
                         "",
                         {{"Syslog", "", {{"WithHeader", "1"}, all_severities}},
                          {"Binary", "", std::move(binary)}}}}}));
    return *writer_;
  }

  static std::vector<SyslogLine> Captured() { return SyslogCapture::Get().Lines(); }

  ScratchDir scratch_;
  Log logger_;
};

// With a size limit of 0 every record closes its file. Many files are begun within one
// millisecond; none may replace another, and each must be readable on its own.
TEST_F(LogWriterBinaryTest, OneRecordPerFileAndEveryFileStandsAlone) {
  constexpr int kMessages = 200;
  const std::string directory = scratch_.PathOf("logs");
  std::filesystem::create_directory(directory);
  LogWriter& writer = MakeWriter(directory + "/gw_", "0");
  writer.Start();
  for (int k = 0; k < kMessages; ++k) {
    KESTROVA_LOG(logger_, kEvent, "Message %1% of %2%", k, std::string("run"));
  }
  writer.Stop();

  const std::vector<LogFile> files = ReadSeries(directory);
  ASSERT_EQ(files.size(), std::size_t{kMessages} + 2);
  const std::vector<SyslogLine> lines = Captured();
  ASSERT_EQ(lines.size(), files.size());
  for (std::size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(files[k].name);
    EXPECT_TRUE(files[k].name.starts_with("gw_UTC_")) << files[k].name;
    ASSERT_EQ(files[k].records.size(), 1U);
    const DecodedRecord& record = files[k].records[0];
    EXPECT_TRUE(record.message.text.follows);
    EXPECT_FALSE(record.truncated);
    // Name order is the order of the records; text and binary outputs number alike.
    EXPECT_EQ(record.sequence, lines[k].sequence);
    EXPECT_EQ(TestSupport::RenderMessage(record), lines[k].text);
  }
  EXPECT_EQ(TestSupport::RenderMessage(files.front().records[0]), kStarting);
  EXPECT_EQ(TestSupport::RenderMessage(files[1].records[0]), "Message 0 of run");
  EXPECT_EQ(TestSupport::RenderMessage(files.back().records[0]), kStopping);
}

// The first file is begun when the first message waits, whether or not the binary filter
// takes that message: here it takes none, so the one file of the run stays empty.
TEST_F(LogWriterBinaryTest, TheFirstFileIsBegunEvenWhenTheFilterTakesNoMessage) {
  const std::string directory = scratch_.Path();
  const Element critical_only = {"Filter", "", {{"Severity", "", {{"Errors", "Critical"}}}}};
  LogWriter& writer = MakeWriter(directory + "/gw_", "0", "", critical_only);
  writer.Start();
  KESTROVA_LOG(logger_, kInfo, "Not for the binary output");
  writer.Stop();

  const std::vector<LogFile> files = ReadSeries(directory);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_TRUE(files[0].name.starts_with("gw_UTC_")) << files[0].name;
  EXPECT_TRUE(files[0].records.empty());
  EXPECT_EQ(SizeOfSeries(directory), 0U);
}

// Loading the configuration already prunes the series, before any writer thread runs; a
// failure of that pass (here a missing directory) has nowhere to be logged and is dropped.
TEST_F(LogWriterBinaryTest, ConfigurationPrunesTheSeriesBeforeTheWriterStarts) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const std::string prefix = scratch_.PathOf("gw_");
  std::vector<std::string> series;
  for (int k = 0; k < 3; ++k) {
    const std::string name =
        MakeBinaryLogFileName(prefix, false, (int64_t{1488552077} + k) * 1'000'000'000);
    // Sparse: retention counts the apparent size.
    { std::ofstream created(name, std::ios::binary); }
    std::filesystem::resize_file(name, kMiB);
    series.push_back(std::filesystem::path(name).filename().string());
  }
  const std::string other_mode =
      std::filesystem::path(MakeBinaryLogFileName(prefix, true, 0)).filename().string();
  { std::ofstream created(scratch_.PathOf(other_mode), std::ios::binary); }
  std::filesystem::resize_file(scratch_.PathOf(other_mode), 4 * kMiB);

  MakeWriter(prefix, "1", "2");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.Path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {series[1], series[2], other_mode};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  writer_.reset();
  EXPECT_NO_THROW(MakeWriter(scratch_.PathOf("missing/gw_"), "1", "2"));
  EXPECT_FALSE(std::filesystem::exists(scratch_.PathOf("missing")));
}

// Within one file a static text comes once; the next run's file carries it again.
TEST_F(LogWriterBinaryTest, EachFileCarriesItsStaticTextsOnce) {
  const std::string directory = scratch_.Path();
  LogWriter& writer = MakeWriter(directory + "/gw_", "128");
  for (int run = 0; run < 2; ++run) {
    writer.Start();
    for (int k = 0; k < 3; ++k) {
      KESTROVA_LOG(logger_, kInfo, "Repeated %1%", k);
    }
    writer.Stop();
  }

  const std::vector<LogFile> files = ReadSeries(directory);
  ASSERT_EQ(files.size(), 2U);
  for (const LogFile& file : files) {
    SCOPED_TRACE(file.name);
    ASSERT_EQ(file.records.size(), 5U);
    std::vector<bool> follows;
    std::vector<std::string> rendered;
    for (const DecodedRecord& record : file.records) {
      follows.push_back(record.message.text.follows);
      rendered.push_back(TestSupport::RenderMessage(record));
    }
    EXPECT_EQ(follows, (std::vector<bool>{true, true, false, false, true}));
    EXPECT_EQ(rendered, (std::vector<std::string>{kStarting, "Repeated 0", "Repeated 1",
                                                  "Repeated 2", kStopping}));
    for (std::size_t k = 1; k < file.records.size(); ++k) {
      EXPECT_EQ(file.records[k].sequence, file.records[k - 1].sequence + 1);
    }
  }
  EXPECT_EQ(files[1].records[0].sequence, files[0].records.back().sequence + 1);
}

// Rotation keeps the series at or below the retention size, deleting the oldest files. The
// files are begun faster than one per millisecond, so their names run ahead of the clock while
// retention frees the oldest names: a freed name taken again would sort a new file before
// older ones and leave a gap among the survivors.
TEST_F(LogWriterBinaryTest, RetentionAfterEachRotationKeepsTheNewestFiles) {
  constexpr int kMessages = 100;
  constexpr uint64_t kRetention = uint64_t{1} << 20;
  const std::string directory = scratch_.Path();
  LogWriter& writer = MakeWriter(directory + "/gw_", "0", "1");
  writer.Start();
  const std::string filler(50000, 'f');
  for (int k = 0; k < kMessages; ++k) {
    KESTROVA_LOG(logger_, kInfo, "Big %1% %2%", k, filler);
  }
  writer.Stop();

  const std::vector<LogFile> files = ReadSeries(directory);
  EXPECT_LE(SizeOfSeries(directory), kRetention);
  // About 20 files of 50 KB fit; the survivors are the newest, without a gap.
  ASSERT_GE(files.size(), 15U);
  EXPECT_LT(files.size(), std::size_t{kMessages});
  EXPECT_EQ(TestSupport::RenderMessage(files.back().records[0]), kStopping);
  for (std::size_t k = 1; k < files.size(); ++k) {
    ASSERT_EQ(files[k].records.size(), 1U);
    EXPECT_EQ(files[k].records[0].sequence, files[k - 1].records[0].sequence + 1);
  }
  for (const SyslogLine& line : Captured()) {
    EXPECT_NE(line.priority, LOG_CRIT) << line.text;
  }
}

// A write that fails (here: the file size limit of the process) closes the file; the next
// message begins a new file, which is readable on its own.
TEST_F(LogWriterBinaryTest, AFailedWriteClosesTheFileAndTheNextMessageBeginsANewOne) {
  constexpr rlim_t kFileSizeCap = 150000;
  const std::string directory = scratch_.Path();
  const std::string filler(60000, 'f');
  // In a child: the size limit holds for the whole process.
  const std::string failure = Testing::RunInChild([&]() -> std::string {
    // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {  // NOLINT(cert-err33-c)
      return "signal failed";
    }
    const rlimit cap{kFileSizeCap, kFileSizeCap};
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0) {
      return "setrlimit failed";
    }
    LogWriter& writer = MakeWriter(directory + "/gw_", "128");
    writer.Start();
    for (int k = 0; k < 4; ++k) {
      KESTROVA_LOG(logger_, kInfo, "Big %1% %2%", k, filler);
    }
    writer.Stop();
    writer_.reset();
    return "";
  });
  ASSERT_EQ(failure, "");

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The first file was cut at the limit; what follows went into a new file.
  ASSERT_GE(names.size(), 2U);
  EXPECT_LE(std::filesystem::file_size(std::filesystem::path(directory) / names[0]), kFileSizeCap);
  uint64_t previous = 0;
  for (std::size_t k = 1; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    const std::vector<DecodedRecord> records =
        TestSupport::DecodeBinaryLogFile((std::filesystem::path(directory) / names[k]).string());
    ASSERT_FALSE(records.empty());
    for (const DecodedRecord& record : records) {
      EXPECT_FALSE(record.truncated);
      EXPECT_GT(record.sequence, previous);
      previous = record.sequence;
    }
    if (k + 1 == names.size()) {
      EXPECT_EQ(TestSupport::RenderMessage(records.back()), kStopping);
    }
  }
}

// The open fails: the writer reports it once at Critical and does not try again within a
// minute, while the text outputs go on.
TEST_F(LogWriterBinaryTest, AFailedOpenIsReportedOnceAndNotRetriedAtOnce) {
  const std::string prefix = scratch_.PathOf("missing/gw_");
  LogWriter& writer = MakeWriter(prefix, "0");
  writer.Start();
  ASSERT_TRUE(SyslogCapture::Get().WaitForText(kStarting));
  for (int k = 0; k < 3; ++k) {
    KESTROVA_LOG(logger_, kInfo, "After %1%", k);
    ASSERT_TRUE(SyslogCapture::Get().WaitForText("After " + std::to_string(k)));
  }
  writer.Stop();

  std::vector<SyslogLine> failures;
  for (const SyslogLine& line : Captured()) {
    if (line.text.starts_with("Failed to open binary log file: ")) {
      failures.push_back(line);
    }
  }
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].priority, LOG_ALERT);  // Critical
  const std::string& text = failures[0].text;
  EXPECT_TRUE(text.starts_with("Failed to open binary log file: '" + prefix + "UTC_")) << text;
  EXPECT_TRUE(text.ends_with(".blg'.")) << text;
  EXPECT_FALSE(std::filesystem::exists(scratch_.PathOf("missing")));
}

// The directory goes away under an open file: records go on into it until the size limit,
// then retention reports the missing directory and the next open fails.
TEST_F(LogWriterBinaryTest, ADirectoryRemovedUnderTheOpenFileIsReported) {
  const std::string directory = scratch_.PathOf("logs");
  std::filesystem::create_directory(directory);
  LogWriter& writer = MakeWriter(directory + "/gw_", "1", "2");
  SyslogCapture::Get().CloseGate();
  writer.Start();
  // The writer stands still after it wrote the start marker into its new file.
  ASSERT_TRUE(SyslogCapture::Get().WaitUntilHeld());
  std::filesystem::remove_all(directory);
  const std::string filler(60000, 'f');
  for (int k = 0; k < 20; ++k) {
    KESTROVA_LOG(logger_, kInfo, "Big %1% %2%", k, filler);
  }
  KESTROVA_LOG(logger_, kInfo, "last");
  SyslogCapture::Get().OpenGate();
  ASSERT_TRUE(SyslogCapture::Get().WaitForText("last"));
  writer.Stop();

  std::vector<SyslogLine> reports;
  for (const SyslogLine& line : Captured()) {
    if (line.text.starts_with("Failed to")) {
      reports.push_back(line);
    }
  }
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_TRUE(reports[0].text.starts_with("Failed to apply log retention policy. E:980057: "))
      << reports[0].text;
  EXPECT_EQ(reports[0].priority, LOG_CRIT);  // Major
  EXPECT_TRUE(reports[1].text.starts_with("Failed to open binary log file: '" + directory))
      << reports[1].text;
  EXPECT_EQ(reports[1].priority, LOG_ALERT);  // Critical
}

}  // namespace
}  // namespace Kestrova::LoggingLib
