#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The system calls through which a binary log file's bytes leave the process. Tests put in
// their own to play a full or failing disk.
struct BinaryLogFileCalls {
  ssize_t (*write)(int descriptor, const void* data, std::size_t length);
  int (*close)(int descriptor);
};

// Replaces the calls and returns the previous ones; a null member restores the system's own
// call. Call it while no binary log file is open.
BinaryLogFileCalls SetBinaryLogFileCallsForTest(BinaryLogFileCalls calls) noexcept;

// One binary log file being written: created new, written through a buffer of its own, and
// closed. Used by the log writer thread alone. The file only ever holds whole records: when
// the system takes part of the bytes and then fails, the file is cut back to the end of the
// last record it holds whole, and the records after it count as lost. A failed write, flush or
// close leaves the file failed (IsGood false) for good; later writes do nothing. A file that
// holds no record when it is closed is removed.
class BinaryLogFile {
 public:
  // How many names after the first one Create tries: one second of milliseconds.
  static constexpr int kNameAttempts = 1000;

  // What made the file fail.
  enum class Failure {
    None,
    Write,
    Close
  };

  // Creates the file named for `time` without ever touching an existing file: when that name
  // exists, the names of the following milliseconds are tried in turn (they match the same
  // retention pattern and sort after it). Returns null when no file could be created; `name`
  // is then the name that failed last and `error` the system's error number, else `name` is
  // the new file's name and `error` 0.
  static std::unique_ptr<BinaryLogFile> Create(const std::string& prefix, bool use_local_time,
                                               int64_t time, std::string& name, int& error);

  BinaryLogFile(const BinaryLogFile&) = delete;
  BinaryLogFile& operator=(const BinaryLogFile&) = delete;

  // Closes the file if Close was not called.
  ~BinaryLogFile();

  const std::string& GetName() const noexcept { return name_; }

  // The time (nanoseconds since the Unix epoch) the name was made from: the time given to
  // Create, or a later millisecond when that name was taken.
  int64_t GetNameTime() const noexcept { return name_time_; }

  bool IsGood() const noexcept { return good_; }

  // Which call failed first and the system's error number (None and 0 while good).
  Failure GetFailure() const noexcept { return failure_; }

  int GetErrorNumber() const noexcept { return error_number_; }

  // The bytes written so far, buffered ones included: where the next write begins.
  uint64_t GetPosition() const noexcept { return position_; }

  // Records taken and not lost: in the file or in its buffer.
  uint64_t GetRecordCount() const noexcept { return records_; }

  // Records taken whose bytes did not all reach the file.
  uint64_t GetLostRecordCount() const noexcept { return lost_; }

  // Appends one whole record of `length` bytes: the buffer takes it, or it goes to the file
  // together with what is buffered. Throws std::bad_alloc before taking anything.
  void Write(const char* data, std::size_t length);

  // Hands the buffered records to the system.
  void Flush();

  // Flushes and closes, and removes the file when it holds no record; returns whether
  // everything reached the system without an error. Further calls return the same and do
  // nothing.
  bool Close();

 private:
  BinaryLogFile(int descriptor, std::string name, int64_t name_time, std::unique_ptr<char[]> buffer,
                std::vector<uint64_t> record_ends);

  // Writes the whole run, continuing after partial writes; on error cuts the file back and
  // marks it failed.
  void WriteAll(const char* data, std::size_t length);

  // After a failed write: cuts the file back to its last whole record and counts the records
  // after it as lost.
  void CutBackToLastWholeRecord(int error_number);

  static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

  int descriptor_;
  std::string name_;
  int64_t name_time_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  uint64_t position_ = 0;
  // Bytes that reached the system, and the end of the last record among them held whole.
  uint64_t written_ = 0;
  uint64_t whole_ = 0;
  // The end positions of the records taken since `whole_`, ascending.
  std::vector<uint64_t> record_ends_;
  uint64_t records_ = 0;
  uint64_t lost_ = 0;
  bool good_ = true;
  Failure failure_ = Failure::None;
  int error_number_ = 0;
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
