#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "logging_lib/log_message.h"
#include "logging_lib/log_settings.h"

namespace Kestrova::LoggingLib {

// Binary log files: a series of files of binary log records (see LogBinaryRecord), each named
// for the time it was begun, so that the names sort in the order the files were begun:
//   <LogFilePrefix>UTC_YYYY-MM-DD_hh.mm.ss_mmm.blg     (UTC)
//   <LogFilePrefix>YYYY-MM-DD_hh.mm.ss_mmm.blg         (with UseLocalTime)
// The prefix is used unchanged and may hold a directory part ("logs/gw_"). A file holds
// records from offset 0 and nothing else, and every file can be read on its own: its first
// use of each static text carries the text's bytes.

inline constexpr char kBinaryLogExtension[] = ".blg";

// The name of a file begun at `time` (nanoseconds since the Unix epoch, system clock): the
// prefix, the calendar time stamp in UTC or local time, three digits of milliseconds and
// ".blg". Thread-safe.
std::string MakeBinaryLogFileName(const std::string& prefix, bool use_local_time, int64_t time);

// One binary log file being written: created new, written through a buffer of its own, and
// closed. Used by the log writer thread alone. A failed write, flush or close leaves the file
// failed (IsGood false) for good; later writes do nothing.
class BinaryLogFile {
 public:
  // How many names after the first one Create tries: one second of milliseconds.
  static constexpr int kNameAttempts = 1000;

  // Creates the file named for `time` without ever touching an existing file: when that name
  // exists, the names of the following milliseconds are tried in turn (they match the same
  // retention pattern and sort after it). Returns null when no file could be created; `name`
  // is then the name that failed last, else the new file's name.
  static std::unique_ptr<BinaryLogFile> Create(const std::string& prefix, bool use_local_time,
                                               int64_t time, std::string& name);

  BinaryLogFile(const BinaryLogFile&) = delete;
  BinaryLogFile& operator=(const BinaryLogFile&) = delete;

  // Closes the file if Close was not called.
  ~BinaryLogFile();

  const std::string& GetName() const noexcept { return name_; }

  // The time (nanoseconds since the Unix epoch) the name was made from: the time given to
  // Create, or a later millisecond when that name was taken.
  int64_t GetNameTime() const noexcept { return name_time_; }

  bool IsGood() const noexcept { return good_; }

  // The bytes written so far, buffered ones included: where the next write begins.
  uint64_t GetPosition() const noexcept { return position_; }

  // Appends `length` bytes as one piece: the buffer takes them, or they go to the file
  // together with what is buffered.
  void Write(const char* data, std::size_t length);

  // Hands the buffered bytes to the system.
  void Flush();

  // Flushes and closes; returns whether everything reached the system without an error.
  // Further calls return the same and do nothing.
  bool Close();

 private:
  BinaryLogFile(int descriptor, std::string name, int64_t name_time,
                std::unique_ptr<char[]> buffer);

  // Writes the whole run, continuing after partial writes; marks the file failed on error.
  void WriteAll(const char* data, std::size_t length);

  static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

  int descriptor_;
  std::string name_;
  int64_t name_time_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  uint64_t position_ = 0;
  bool good_ = true;
};

// Where retention reports its failures: the log writer queues them.
using LogReport = std::function<void(LogMessage&&)>;

// Keeps the total size of this series' files at or below the retention size by deleting the
// oldest ones (ascending name order). Nothing happens for a retention size of 0. Only names
// made of the prefix's name part and a time stamp of the configured time mode are counted or
// deleted, a '*' or '?' in the name part matching as a wildcard (see MatchWildcard): files of
// the other time mode, of other prefixes and anything else in the directory are left alone. A file
// that cannot be deleted is reported at Major
// ("Failed to delete binary log file: '%1%'. %2%") and still counted, and the pass goes on;
// any other failure (such as a missing directory) ends the pass and is reported at Major
// ("Failed to apply log retention policy. %1%"). Must run while no file of the series is open.
void ApplyRetentionPolicy(const BinaryOutputSettings& settings, const LogReport& report);

}  // namespace Kestrova::LoggingLib
