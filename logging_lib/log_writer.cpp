#include "logging_lib/log_writer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/exception.h"
#include "common/trace.h"
#include "logging_lib/log_binary_record.h"
#include "logging_lib/log_text_record.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
// The text line's memory is kept from one message to the next up to this size.
constexpr std::size_t kKeptLineCapacity = std::size_t{64} * 1024;
// After a failed open of a binary log file, no new file is tried for this long.
constexpr auto kOpenRetryDelay = std::chrono::seconds(60);

// Binary log file names carry the wall-clock time, not the monotonic one.
int64_t SystemTimeNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The last sequence number of the previous writer thread, so that numbering continues across
// a stop and a new start. The join of one thread orders it before the start of the next.
std::atomic<uint64_t> saved_sequence{0};

constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

// The time the latest binary log file's name was made from; none yet at its lowest value.
// A later file is named for a later millisecond even when the clock has not moved on: when
// files are begun faster than one per millisecond their names run ahead of the clock, and
// retention may meanwhile delete the oldest of them; taking such a freed name again would
// give the newest file a name that sorts before older ones, so that retention would delete it
// first. Kept across a stop and a new start like the sequence number; the join of one writer
// thread orders it before the next.
std::atomic<int64_t> last_binary_file_time{std::numeric_limits<int64_t>::min()};

// Logs on behalf of the Trace sinks. Function-static so that a sink running during static
// initialisation or at exit finds it built.
LoggingClass& StaticLogger() {
  static LoggingClass logger;
  return logger;
}

// The static logger outlives every writer, so its context must be added once, not at every
// start. Main thread only.
bool low_level_context_added = false;

// The Trace sinks reach the writer through the module pointer rather than a captured `this`:
// a copy of a sink may still run on another thread after Stop replaced it.
void ForwardToLog(uint8_t severity, Trace::Text&& text, Trace::ParamsFeeder&& params) {
  const LoggingClass& logger = StaticLogger();
  if (!logger.IsEnabled(severity)) {
    return;
  }
  if (LogWriter* writer = Module<LogWriter>::instance.load(std::memory_order_acquire)) {
    writer->Enqueue(LogMessage(severity, std::move(text), logger.GetContext(), std::move(params)));
  }
}

bool HaveSameSwitches(const TextOutputSettings& first, const TextOutputSettings& second) {
  return first.WithHeader == second.WithHeader && first.WithContexts == second.WithContexts &&
         first.WithTimestamp == second.WithTimestamp && first.colour == second.colour;
}

// A line to standard error from the writer thread as it ends, when the log is no longer read.
void ReportAtStop(const std::string& text) noexcept {
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  written = ::write(STDERR_FILENO, "\n", 1);
}

// The writer thread has nowhere else to report its own failure; this must not throw.
void ReportLostMessage() noexcept {
  static constexpr char kLine[] = "Log writer: a message could not be written and is lost.\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
}

}  // namespace

namespace detail {

void EnqueueMessage(LogMessage&& message) {
  if (LogWriter* writer = Module<LogWriter>::instance.load(std::memory_order_acquire)) {
    writer->Enqueue(std::move(message));
  }
}

}  // namespace detail

LogWriter::LogWriter() = default;

LogWriter::~LogWriter() {
  // Joining here instead would hide a module list that forgot to stop the writer.
  KESTROVA_ASSERT(!thread_.joinable());
  detail::WithdrawLogConfiguration();
}

void LogWriter::LoadConfiguration(const Xml::Section& section) {
  // Loaded aside so that a failing key leaves the writer as it was.
  LoggingSettings settings;
  settings.Load(section);
  settings.DetectTerminals();
  ident_ = section.GetName();
  settings_ = std::move(settings);
  LogTextRecord::SetLocalTime(true);
  global_filter_ = settings_.CombinedFilter();
  const uint64_t overload = settings_.queue.OverloadThreshold;
  producer_drop_threshold_ = overload > std::numeric_limits<uint64_t>::max() / 2
                                 ? std::numeric_limits<uint64_t>::max()
                                 : overload * 2;
  if (settings_.binary.filter) {
    ApplyBinaryRetention();
  }
  detail::PublishLogConfiguration(global_filter_->LevelsFor(nullptr));
}

void LogWriter::Start() {
  KESTROVA_ASSERT(!thread_.joinable());
  OpenSyslog(ident_);
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&LogWriter::WritingLogFile, this);
  } catch (...) {
    running_.store(false, std::memory_order_release);
    CloseSyslog();
    throw;
  }
  try {
    QueueMarker(KESTROVA_TEXT("--- Logging system starting. ---"));

    LoggingClass& logger = StaticLogger();
    if (!low_level_context_added) {
      logger.AddContext(std::make_shared<LogContext>(KESTROVA_TEXT("Low Level"), nullptr));
      low_level_context_added = true;
    } else {
      // The mask it kept may come from an earlier writer's configuration.
      logger.UpdateLevels();
    }
  } catch (...) {
    // A failed start is not stopped by the application, so the thread is joined here: a
    // joinable thread at destruction would end the process.
    running_.store(false, std::memory_order_release);
    thread_.join();
    CloseSyslog();
    throw;
  }

  Trace::SetOutputSinks(
      [](Trace::Text&& text, Trace::ParamsFeeder&& params) {
        ForwardToLog(kEvent, std::move(text), std::move(params));
      },
      [](Trace::Text&& text, Trace::ParamsFeeder&& params) {
        ForwardToLog(kMajor, std::move(text), std::move(params));
      });
}

void LogWriter::Stop() noexcept {
  if (!thread_.joinable()) {
    return;
  }
  Trace::SetOutputSinks(nullptr, nullptr);
  // Queued while running is still set, so it is written before the thread ends.
  QueueMarker(KESTROVA_TEXT("--- Logging system stopping. ---"));
  running_.store(false, std::memory_order_release);
  thread_.join();
  CloseSyslog();
}

void LogWriter::Enqueue(LogMessage&& message) {
  if (!running_.load(std::memory_order_acquire)) {
    return;
  }
  // The writer thread trims the queue only between two messages it writes; producers that
  // outrun it would grow the queue without bound. Past twice the overload threshold a
  // producer drops its own message instead, and the writer's next overflow report counts it.
  if (queue_.Size() > producer_drop_threshold_) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.Push(std::move(message));
}

void LogWriter::QueueMarker(Trace::Text&& text) {
  // Past the producers' bound too: the markers frame the run, and two per start and stop
  // cannot make the queue grow.
  queue_.Push(LogMessage(kRaredump, std::move(text), nullptr, nullptr));
}

uint8_t LogWriter::LevelsFor(const std::shared_ptr<LogContextBase>& context) const {
  return global_filter_ ? global_filter_->LevelsFor(context) : 0;
}

void LogWriter::WritingLogFile() {
  uint64_t sequence = saved_sequence.load(std::memory_order_relaxed);
  const bool binary = settings_.binary.filter != nullptr;
  // A new thread may try a file at once, whatever an earlier one met.
  binary_failed_at_.reset();
  binary_lost_ = 0;
  for (;;) {
    // Read before the drain, not after: whatever was queued before Stop cleared the flag
    // (the stop marker above all) is then visible to this drain and cannot be left behind.
    const bool stopping = !running_.load(std::memory_order_acquire);
    // Messages dropped by their producers are reported even when nothing follows them.
    while (queue_.HasHead() || refused_.load(std::memory_order_relaxed) > 0) {
      try {
        if (binary) {
          OpenBinaryFileIfClosed(sequence);
        }
        if (const uint64_t dropped =
                DropOverflow() + refused_.exchange(0, std::memory_order_relaxed);
            dropped > 0) {
          // Written directly: the report must not wait behind, or be dropped with, the flood.
          const LogMessage report(
              kMajor, KESTROVA_TEXT("%1%."), nullptr,
              Trace::MakeFeeder(
                  KESTROVA_ERROR(0x980095, "Log queue overflow. %1% messages dropped", dropped)));
          WriteMessage(report, sequence);
          continue;
        }
        std::optional<LogMessage> message = queue_.Pop();
        if (message) {
          WriteMessage(*message, sequence);
        }
      } catch (...) {
        // A throwing parameter or a full memory costs this message, never the writer thread.
        ReportLostMessage();
      }
    }
    if (stopping) {
      // A push that has taken its place in the queue but not yet put its message there holds
      // back every message behind it, the stop marker among them: wait for it rather than leave
      // them unwritten. A push, once begun, always finishes, and no new one begins once the
      // producers see `running_` cleared, so this ends.
      if (queue_.Size() == 0) {
        break;
      }
      std::this_thread::yield();
      continue;
    }
    if (binary) {
      FlushBinaryFile();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (binary) {
    try {
      CloseBinaryFile(sequence);
    } catch (...) {
      // Only a full memory gets here, composing the report of a failed close.
      ReportLostMessage();
    }
  }
  saved_sequence.store(sequence, std::memory_order_relaxed);
}

void LogWriter::WriteMessage(const LogMessage& message, uint64_t& sequence) {
  // Every message handled takes a number, written or not, so that text and binary outputs
  // show the same numbers.
  const uint64_t number = ++sequence;
  if (settings_.binary.filter && settings_.binary.filter->Check(message)) {
    WriteBinaryRecord(message, number);
  }

  const bool to_clog = settings_.clog.filter && settings_.clog.filter->Check(message);
  const bool to_cout = settings_.cout.filter && settings_.cout.filter->Check(message);
  const bool to_cerr = settings_.cerr.filter && settings_.cerr.filter->Check(message);
  const bool to_syslog = settings_.syslog.filter && settings_.syslog.filter->Check(message);
  if (!to_clog && !to_cout && !to_cerr && !to_syslog) {
    return;
  }
  const LogTextRecord record(message, number);
  // Outputs with the same switches show the same line, so it is composed once for all of them.
  const TextOutputSettings* composed_for = nullptr;
  const auto write_line = [this, &record, &composed_for](std::ostream& stream,
                                                         const TextOutputSettings& output) {
    if (composed_for == nullptr || !HaveSameSwitches(*composed_for, output)) {
      line_.clear();
      record.ComposeLine(line_, output.WithHeader, output.WithContexts, output.WithTimestamp,
                         output.colour);
      composed_for = &output;
    }
    stream << line_;
    stream.flush();
  };
  if (to_clog) {
    write_line(std::clog, settings_.clog);
  }
  if (to_cout) {
    write_line(std::cout, settings_.cout);
  }
  if (to_cerr) {
    write_line(std::cerr, settings_.cerr);
  }
  // One exceptional line does not keep its memory for the rest of the run.
  if (line_.capacity() > kKeptLineCapacity) {
    line_ = std::string();
  }
  if (to_syslog) {
    record.WriteToSyslog(settings_.syslog.WithHeader, settings_.syslog.WithContexts);
  }
}

uint64_t LogWriter::DropOverflow() {
  const uint64_t count = queue_.Size();
  const uint64_t high_load = settings_.queue.HighLoadThreshold;
  if (count <= settings_.queue.OverloadThreshold || count <= high_load) {
    return 0;
  }
  uint64_t dropped = 0;
  while (queue_.Size() > high_load) {
    // A producer may have taken the tail without linking yet; the count already includes
    // it, so wait for the link rather than stop short.
    if (queue_.PopAndDestroy()) {
      ++dropped;
    }
  }
  return dropped;
}

void LogWriter::ApplyBinaryRetention() noexcept {
  try {
    ApplyRetentionPolicy(settings_.binary,
                         [this](LogMessage&& message) { Enqueue(std::move(message)); });
  } catch (...) {
    // Only a full memory gets here; retention is tried again after the next rotation.
    ReportLostMessage();
  }
}

void LogWriter::OpenBinaryFileIfClosed(uint64_t& sequence) {
  // Twice at most: the loss report may fill the first file up to its size limit.
  while (!binary_file_) {
    const Clock::time_point now = clock_();
    if (binary_failed_at_ && now - *binary_failed_at_ <= kOpenRetryDelay) {
      return;
    }
    LogBinaryRecord::SetFileGeneration(sequence);
    const BinaryOutputSettings& binary = settings_.binary;
    std::string name;
    int error_number = 0;
    int64_t time = SystemTimeNanoseconds();
    if (const int64_t last = last_binary_file_time.load(std::memory_order_relaxed);
        last != std::numeric_limits<int64_t>::min()) {
      time = std::max(time, last + kNanosecondsPerMillisecond);
    }
    try {
      binary_file_ = BinaryLogFile::Create(binary.LogFilePrefix, binary.UseLocalTime, time, name,
                                           error_number);
    } catch (...) {
      // Only a full memory gets here. Counted as a failed open, so that it is tried again
      // after the delay and not before every message.
      binary_file_.reset();
      error_number = ENOMEM;
    }
    if (!binary_file_) {
      // Kept after a later success too: it only spaces out the opens that follow a failure.
      binary_failed_at_ = now;
      Enqueue(LogMessage(kCritical, KESTROVA_TEXT("Failed to open binary log file: '%1%'. %2%"),
                         nullptr, Trace::MakeFeeder(name, KESTROVA_POSIX_ERROR(error_number))));
      return;
    }
    last_binary_file_time.store(binary_file_->GetNameTime(), std::memory_order_relaxed);
    binary_lost_in_report_ = 0;
    if (binary_lost_ == 0) {
      return;
    }
    // The first record of the new file, so that a reader of the series finds the gap
    // explained where it ends.
    const uint64_t lost = std::exchange(binary_lost_, 0);
    binary_lost_in_report_ = lost;
    const LogMessage report(kMajor, KESTROVA_TEXT("Binary log writing resumed; %1% records lost."),
                            nullptr, Trace::MakeFeeder(lost));
    WriteMessage(report, sequence);
  }
}

void LogWriter::WriteBinaryRecord(const LogMessage& message, uint64_t sequence) {
  if (!binary_file_) {
    // Only while opens are held back after a failure: otherwise a file was opened before the
    // message was taken.
    ++binary_lost_;
    return;
  }
  const LogBinaryRecord record(message, sequence);
  binary_file_->Write(record.GetData(), record.GetLength());
  if (!binary_file_->IsGood() || binary_file_->GetPosition() >= settings_.binary.LogFileSizeLimit) {
    RotateBinaryFile();
  }
}

void LogWriter::FlushBinaryFile() {
  if (!binary_file_) {
    return;
  }
  binary_file_->Flush();
  if (!binary_file_->IsGood()) {
    RotateBinaryFile();
  }
}

void LogWriter::RotateBinaryFile() {
  ReleaseBinaryFile(false);
  ApplyBinaryRetention();
}

void LogWriter::ReleaseBinaryFile(bool at_stop) {
  BinaryLogFile& file = *binary_file_;
  const bool closed = file.Close();
  binary_lost_ += file.GetLostRecordCount();
  if (file.GetRecordCount() == 0) {
    // The loss report was this file's first record and did not stay: it is owed again.
    binary_lost_ += binary_lost_in_report_;
  }
  binary_lost_in_report_ = 0;
  if (!closed) {
    // A file that cannot be written is treated like one that cannot be opened: on a full disk
    // trying a new file for every message would only make and remove files.
    binary_failed_at_ = clock_();
    const Trace::Text text = file.GetFailure() == BinaryLogFile::Failure::Close
                                 ? KESTROVA_TEXT("Failed to close binary log file: '%1%'. %2%")
                                 : KESTROVA_TEXT("Failed to write binary log file: '%1%'. %2%");
    const PosixError error = KESTROVA_POSIX_ERROR(file.GetErrorNumber());
    if (at_stop || !running_.load(std::memory_order_acquire)) {
      // Nothing will write the queue any more, or, while the last messages are written after
      // Stop, it no longer takes new ones.
      ReportAtStop(Trace::Render(text, Trace::MakeFeeder(file.GetName(), error)));
    } else {
      Enqueue(LogMessage(kCritical, Trace::Text(text), nullptr,
                         Trace::MakeFeeder(file.GetName(), error)));
    }
  }
  binary_file_.reset();
}

void LogWriter::CloseBinaryFile(uint64_t sequence) {
  if (binary_file_) {
    ReleaseBinaryFile(true);
  }
  if (binary_lost_ > 0) {
    ReportAtStop("Binary log writing stopped; " + std::to_string(binary_lost_) + " records lost.");
    binary_lost_ = 0;
  }
  LogBinaryRecord::SetFileGeneration(sequence);
}

}  // namespace Kestrova::LoggingLib
