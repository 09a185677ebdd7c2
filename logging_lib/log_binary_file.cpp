#include "logging_lib/log_binary_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "common/dir.h"
#include "common/dir_lx.h"
#include "common/exception.h"
#include "common/trace.h"
#include "logging_lib/severity.h"

namespace Kestrova::LoggingLib {
namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
// Room for the end positions of the records one buffer holds, reserved before a file is made.
constexpr std::size_t kReservedRecordEnds = 1024;

std::atomic<ssize_t (*)(int, const void*, std::size_t)> file_write{&::write};
std::atomic<int (*)(int)> file_close{&::close};

// What follows the prefix in a file name, with one '?' per character of the time stamp.
std::string StampPattern(bool use_local_time) {
  // "????-??-??_??.??.??_???", split so that no "??-" trigraph is spelled out.
  return std::string(use_local_time ? "" : "UTC_") +
         "????"
         "-??"
         "-??"
         "_??.??.??_???" +
         kBinaryLogExtension;
}

}  // namespace

std::string MakeBinaryLogFileName(const std::string& prefix, bool use_local_time, int64_t time) {
  const Trace::EpochTime split = Trace::SplitEpochNanoseconds(time);

  struct tm calendar {};

  Trace::ToCalendarTime(use_local_time, &split.seconds, &calendar);
  char stamp[64];
  const std::size_t stamp_length =
      std::strftime(stamp, sizeof(stamp),
                    use_local_time ? "%Y-%m-%d_%H.%M.%S_" : "UTC_%Y-%m-%d_%H.%M.%S_", &calendar);
  char milliseconds[8];
  std::snprintf(milliseconds, sizeof(milliseconds), "%03d",
                static_cast<int>(split.nanoseconds / kNanosecondsPerMillisecond));

  std::string name = prefix;
  name.append(stamp, stamp_length);
  name += milliseconds;
  name += kBinaryLogExtension;
  return name;
}

BinaryLogFileCalls SetBinaryLogFileCallsForTest(BinaryLogFileCalls calls) noexcept {
  const BinaryLogFileCalls previous = {file_write.load(), file_close.load()};
  file_write.store(calls.write != nullptr ? calls.write : &::write);
  file_close.store(calls.close != nullptr ? calls.close : &::close);
  return previous;
}

std::unique_ptr<BinaryLogFile> BinaryLogFile::Create(const std::string& prefix, bool use_local_time,
                                                     int64_t time, std::string& name, int& error) {
  // Allocated before any file is created, so that a full memory never leaves an empty file.
  auto buffer = std::make_unique<char[]>(kBufferSize);
  std::vector<uint64_t> record_ends;
  record_ends.reserve(kReservedRecordEnds);
  error = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const int64_t name_time = time + attempt * kNanosecondsPerMillisecond;
    name = MakeBinaryLogFileName(prefix, use_local_time, name_time);
    // O_EXCL: a file of the same name (begun in the same millisecond, or left by an earlier
    // run) is never truncated; its records stay and the next millisecond's name is taken.
    // 0666 under the umask, as a standard file stream would create it.
    const int descriptor =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (descriptor >= 0) {
      try {
        return std::unique_ptr<BinaryLogFile>(new BinaryLogFile(
            descriptor, name, name_time, std::move(buffer), std::move(record_ends)));
      } catch (...) {
        ::close(descriptor);
        ::unlink(name.c_str());
        throw;
      }
    }
    error = errno;
    if (error != EEXIST) {
      return nullptr;
    }
  }
  return nullptr;
}

BinaryLogFile::BinaryLogFile(int descriptor, std::string name, int64_t name_time,
                             std::unique_ptr<char[]> buffer, std::vector<uint64_t> record_ends)
    : descriptor_(descriptor),
      name_(std::move(name)),
      name_time_(name_time),
      buffer_(std::move(buffer)),
      record_ends_(std::move(record_ends)) {}

BinaryLogFile::~BinaryLogFile() {
  Close();
}

void BinaryLogFile::Write(const char* data, std::size_t length) {
  if (!good_) {
    return;
  }
  // First, so that a full memory leaves everything as it was.
  record_ends_.push_back(position_ + length);
  ++records_;
  position_ += length;
  if (length <= kBufferSize - buffered_) {
    std::memcpy(buffer_.get() + buffered_, data, length);
    buffered_ += length;
    return;
  }
  Flush();
  if (!good_) {
    return;
  }
  if (length < kBufferSize) {
    std::memcpy(buffer_.get(), data, length);
    buffered_ = length;
    return;
  }
  WriteAll(data, length);
}

void BinaryLogFile::Flush() {
  if (buffered_ == 0 || !good_) {
    return;
  }
  WriteAll(buffer_.get(), buffered_);
  buffered_ = 0;
}

bool BinaryLogFile::Close() {
  if (descriptor_ < 0) {
    return good_;
  }
  Flush();
  if (file_close.load(std::memory_order_relaxed)(descriptor_) != 0 && good_) {
    good_ = false;
    failure_ = Failure::Close;
    error_number_ = errno;
  }
  descriptor_ = -1;
  // A file without a record tells a reader nothing, and on a full disk a new one would be
  // left behind at every try.
  if (written_ == 0) {
    ::unlink(name_.c_str());
  }
  return good_;
}

void BinaryLogFile::WriteAll(const char* data, std::size_t length) {
  const auto write = file_write.load(std::memory_order_relaxed);
  while (length > 0) {
    const ssize_t written = write(descriptor_, data, length);
    if (written < 0) {
      // Signals are blocked in this process's threads; an interruption is still not a failure.
      if (errno == EINTR) {
        continue;
      }
      CutBackToLastWholeRecord(errno);
      return;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
    written_ += static_cast<uint64_t>(written);
  }
  // Every run ends at the end of a record; those now in the file are whole.
  const auto in_file = std::upper_bound(record_ends_.begin(), record_ends_.end(), written_);
  if (in_file != record_ends_.begin()) {
    whole_ = *(in_file - 1);
    record_ends_.erase(record_ends_.begin(), in_file);
  }
}

void BinaryLogFile::CutBackToLastWholeRecord(int error_number) {
  good_ = false;
  failure_ = Failure::Write;
  error_number_ = error_number;
  uint64_t cut = whole_;
  uint64_t lost = 0;
  for (const uint64_t end : record_ends_) {
    if (end <= written_) {
      cut = end;
    } else {
      ++lost;
    }
  }
  records_ -= lost;
  lost_ += lost;
  record_ends_.clear();
  buffered_ = 0;
  // Cutting gives space back, so it works on a full disk. Should it fail all the same, the
  // reader still finds every whole record before the cut-off one.
  if (written_ > cut && ::ftruncate(descriptor_, static_cast<off_t>(cut)) == 0) {
    written_ = cut;
  }
  whole_ = cut;
  position_ = written_;
}

void ApplyRetentionPolicy(const BinaryOutputSettings& settings, const LogReport& report) {
  if (settings.retention_size == 0) {
    return;
  }
  try {
    const std::string directory_part = GetDirectoryPart(settings.LogFilePrefix);
    const std::string prefix_name = GetFileNamePart(settings.LogFilePrefix);
    // A '*' or '?' in the prefix's name part acts as a wildcard, so that one pass may keep
    // several series together; the prefix's own files always match, each such character
    // matching itself.
    const WildcardMask series(prefix_name + StampPattern(settings.UseLocalTime));
    const std::shared_ptr<Dir> directory =
        Dir::Make(directory_part.empty() ? "." : directory_part, false);

    std::vector<std::pair<std::string, uint64_t>> files;
    uint64_t total = 0;
    directory->EnumEntries([&](const std::string& name) {
      if (!MatchWildcard(series, name)) {
        return;
      }
      struct stat status {};
      // Relative to the directory already open, following links; a file that went away
      // meanwhile is simply not counted.
      if (::fstatat(directory->GetPlatformHandle(), name.c_str(), &status, 0) != 0) {
        return;
      }
      files.emplace_back(name, static_cast<uint64_t>(status.st_size));
      total += static_cast<uint64_t>(status.st_size);
    });

    // The time stamps make byte order the order in which the files were begun.
    std::sort(files.begin(), files.end());
    for (const auto& [name, size] : files) {
      if (total <= settings.retention_size) {
        break;
      }
      try {
        directory->DeleteFile(name);
        total -= size;
      } catch (const Error& error) {
        report(LogMessage(kMajor, KESTROVA_TEXT("Failed to delete binary log file: '%1%'. %2%"),
                          nullptr, Trace::MakeFeeder(name, error)));
      }
    }
  } catch (const Error& error) {
    report(LogMessage(kMajor, KESTROVA_TEXT("Failed to apply log retention policy. %1%"), nullptr,
                      Trace::MakeFeeder(error)));
  }
}

}  // namespace Kestrova::LoggingLib
