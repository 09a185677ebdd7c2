#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/xmlloader.h"
#include "filter_config_helper.h"
#include "statistics/statistic.h"

namespace Kestrova::StatisticLib::Testing {

// Generous: a dump falls due every second at most, but sanitizers and a loaded machine slow
// everything down.
inline constexpr std::chrono::seconds kDumpBound{60};

// A fresh directory under the working directory for dump files, removed with everything in it
// at the end. It is watched from construction on, so a test waits on the renames and removals
// that the statistics thread makes in it instead of on a clock.
class DumpDirectory {
 public:
  DumpDirectory();
  DumpDirectory(const DumpDirectory&) = delete;
  DumpDirectory& operator=(const DumpDirectory&) = delete;
  ~DumpDirectory();

  const std::string& Path() const { return path_; }

  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

  // Waits until a file has been renamed onto `name` once more than the waits so far have
  // consumed; false after `bound`.
  bool WaitForRenameOnto(const std::string& name, std::chrono::seconds bound = kDumpBound);

  // As WaitForRenameOnto, for `name` being unlinked.
  bool WaitForRemoval(const std::string& name, std::chrono::seconds bound = kDumpBound);

  // Waits for dumps renamed onto `name` until one holds `lines` besides its "Timestamp" line
  // and returns its text. After kDumpBound in all (a dump arrives every period, so the bound
  // is on the whole wait, not on each dump) it adds a test failure and returns the last dump.
  std::string WaitForDumpWith(const std::string& name, const std::string& lines);

 private:
  bool WaitFor(uint32_t mask, const std::string& name,
               std::chrono::steady_clock::time_point deadline);

  std::string path_;
  int watch_fd_ = -1;
  // Events seen and not yet consumed, by event kind and file name.
  std::map<std::pair<uint32_t, std::string>, int> pending_;
};

// The file's whole content; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A dump split into its "Timestamp" value (-1 when there is no such line) and the other lines.
struct Dump {
  int64_t timestamp = -1;
  std::string other_lines;
};

Dump ParseDump(const std::string& content);

// A "Statistic" element with its dump file, a period in whole seconds and `more` children
// after them (typically a "Filter").
Filters::ConfigNode StatisticElement(const std::string& dump_file, int period_seconds,
                                     std::vector<Filters::ConfigNode> more = {});

// The program section holding `children`.
std::shared_ptr<Xml::Section> ProgramSection(std::vector<Filters::ConfigNode> children);

// The module, stopped when the test leaves by any path (destroying a running module is an
// assertion failure).
class StatisticUnderTest : public Statistic {
 public:
  StatisticUnderTest() = default;
  StatisticUnderTest(const StatisticUnderTest&) = delete;
  StatisticUnderTest& operator=(const StatisticUnderTest&) = delete;

  ~StatisticUnderTest() override { Stop(); }
};

// Milliseconds since the Unix epoch now.
int64_t WallClockMilliseconds();

}  // namespace Kestrova::StatisticLib::Testing
