#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/funnel_queue.h"
#include "common/module.h"
#include "common/xmlloader.h"
#include "logging_lib/log_binary_file.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_filter.h"
#include "logging_lib/log_message.h"
#include "logging_lib/log_settings.h"

namespace Kestrova::LoggingLib {

// The module that owns logging: it reads "LoggingSettings", opens the system log, and runs the
// one writer thread that takes messages off a lock-free queue and hands each to every output
// whose filter accepts it. While it runs, Trace::Print goes to the log at Event and
// Trace::PrintError at Major; before Start and after Stop they go to the standard streams.
//
// Every message the writer thread handles takes the next value of one process-wide sequence
// number, which continues across a Stop and a new Start.
//
// Binary output: with a "Binary" output the writer thread also writes each accepted message
// as a binary record into a series of binary log files (see log_binary_file.h): a file is
// begun when a message waits and none is open, closed at its size limit or after a failed
// write or flush, flushed whenever the queue runs empty and closed when the thread ends. After
// each close, and once at configuration, retention trims the series. Failures are logged
// through the queue (a failed open, write, flush or close at Critical, once, then no new file
// for 60 seconds; retention failures at Major) and never stop the writer or the text outputs.
// Files hold whole records only and are removed when they hold none; records that the binary
// output could not keep are counted and reported at Major as the next file's first record
// ("Binary log writing resumed; %1% records lost."). A failure of the close at the thread's
// end, and records lost and still unreported then, go to standard error.
//
// Overload: before it takes each message the writer thread checks the queue; above
// `OverloadThreshold` messages (and above `HighLoadThreshold`) it deletes the oldest ones until
// `HighLoadThreshold` remain and writes the Major report 0x980095 "Log queue overflow. %1%
// messages dropped" at once, with the next sequence number. Producers never wait: a producer
// that finds more than twice `OverloadThreshold` messages queued drops its own message, and
// the next report counts it too, so the queue stays bounded however fast producers log.
//
// Lifecycle, main thread only: construct, LoadConfiguration (once), Start, Stop, and again
// Start and Stop as often as wanted, destroy (only when stopped: a running writer at
// destruction is an assertion failure). Enqueue from any thread at any time.
class LogWriter : public Module<LogWriter> {
 public:
  LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Clears the process-wide configured flag; messages still queued are deleted unwritten.
  ~LogWriter() override;

  // From the program's section: the syslog identity is the section's element name;
  // "LoggingSettings" is required (0x98001B) and its outputs and queue settings are read (any
  // error of theirs propagates and leaves the writer unconfigured). Colour follows whether the
  // standard streams are terminals now; text time stamps switch to local time. Then every
  // LoggingClass may compute its mask.
  void LoadConfiguration(const Xml::Section& section) override;

  // Opens the system log, starts the writer thread, queues "--- Logging system starting. ---"
  // (Raredump) and routes the Trace sinks into the log. A second Start without Stop is an
  // assertion failure; a thread that cannot be created leaves the writer stopped and throws.
  void Start();

  // Restores the standard-stream Trace sinks, queues "--- Logging system stopping. ---",
  // lets the writer thread write everything queued before, joins it and closes the system log.
  // Nothing happens when the writer is not running.
  void Stop() noexcept;

  // Queues `message` while the writer runs, else drops it. Any thread; lock-free, never blocks.
  void Enqueue(LogMessage&& message);

  // The severities that any output accepts for `context`. Any thread after LoadConfiguration.
  uint8_t LevelsFor(const std::shared_ptr<LogContextBase>& context) const;

  // Read only after LoadConfiguration.
  const LoggingSettings& GetSettings() const noexcept { return settings_; }

  const std::string& GetIdent() const noexcept { return ident_; }

  // Replaces the clock that holds back new binary log files for 60 seconds after a failure,
  // so that tests need not wait. Before Start only.
  void SetClockForTest(Clock::time_point (*now)()) noexcept { clock_ = now; }

  // Messages queued and not yet taken by the writer thread.
  uint64_t QueuedForTest() const noexcept { return queue_.Size(); }

 private:
  // The writer thread's loop: write what is queued, then poll every 10 ms until stopped.
  void WritingLogFile();

  // Queues a start or stop marker (Raredump, no context), whatever the queue's length.
  void QueueMarker(Trace::Text&& text);

  // Numbers the message and hands it to every output whose filter accepts it.
  void WriteMessage(const LogMessage& message, uint64_t& sequence);

  // Deletes the oldest messages while the queue is over its thresholds; the number deleted.
  uint64_t DropOverflow();

  // Binary log output. Each step runs only when a "Binary" output is configured: retention
  // once on the main thread at the end of LoadConfiguration, the others on the writer thread.

  // Retention of the binary log files; its failures are queued (and so dropped before Start).
  void ApplyBinaryRetention() noexcept;
  // Begins a new file when none is open, unless a file failed to open, write, flush or close
  // within the last 60 seconds. Its name is for a later millisecond than the previous file's,
  // so names keep the order in which the files were begun. Every static text is written again
  // once in the new file. A failure is queued at Critical. When records were lost since the
  // last file, the new file begins with a Major report of how many, numbered from `sequence`.
  void OpenBinaryFileIfClosed(uint64_t& sequence);
  // One record into the open file, or counted lost when none is open (opens held back after a
  // failure); the file is closed and retention applied when the write failed or the file
  // reached its size limit (the next message begins a new file).
  void WriteBinaryRecord(const LogMessage& message, uint64_t sequence);
  // Hands the buffered records to the system while the queue is idle; a failure closes the
  // file as a failed write does.
  void FlushBinaryFile();
  // Closes the file after a failure or at its size limit and applies retention.
  void RotateBinaryFile();
  // Closes the open file and counts its lost records. A failure of its writes or close is
  // logged once at Critical, or printed to standard error when the queue takes no more
  // messages (`at_stop`, or after Stop); new files then wait.
  void ReleaseBinaryFile(bool at_stop);
  // At the writer thread's end: closes the file if open and prints any records lost and not
  // yet reported to standard error; the next writer thread's first file will carry every
  // static text it uses.
  void CloseBinaryFile(uint64_t sequence);

  FunnelQueue<LogMessage> queue_;
  // Read by producers and the writer thread; Stop clears it before joining.
  std::atomic<bool> running_{false};
  std::string ident_;
  std::thread thread_;
  // Written by LoadConfiguration before Start, only read afterwards.
  LoggingSettings settings_;
  std::shared_ptr<Filters::Or> global_filter_;
  // Twice `OverloadThreshold`: a push that finds more messages queued drops its own.
  uint64_t producer_drop_threshold_ = std::numeric_limits<uint64_t>::max();
  // Messages that producers dropped since the writer's last overflow report.
  std::atomic<uint64_t> refused_{0};
  // The writer thread's binary log file (null while none is open) and the monotonic time of
  // its last failed open. Writer thread only.
  std::unique_ptr<BinaryLogFile> binary_file_;
  std::optional<Clock::time_point> binary_failed_at_;
  // Records the binary output took but could not keep, not yet reported; and the count that
  // the open file's first record reports, owed again should that record not stay.
  uint64_t binary_lost_ = 0;
  uint64_t binary_lost_in_report_ = 0;
  // The monotonic clock that spaces out binary file opens after a failure. Set before Start.
  Clock::time_point (*clock_)() = &Clock::now;
  // The text line being written, kept so that its memory serves the next one. Writer thread
  // only.
  std::string line_;
};

}  // namespace Kestrova::LoggingLib
