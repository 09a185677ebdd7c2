/*
 * Walks a file range window by window, so a transfer loop can take the current buffer, move some
 * bytes and report the count until nothing is left. The base class keeps the position and decides
 * when to remap; the two derived classes differ only in asking the file for a readable or a
 * writable mapping.
 */
#include "network/file_memory_map.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/exception.h"
#include "common/trace.h"

namespace Kestrova {
namespace {

// Fixed before any thread starts, so readers need no synchronisation.
const uint64_t kWindowSize = 4 * static_cast<uint64_t>(getpagesize());

}  // namespace

FileMemoryMapBase::FileMemoryMapBase(const FileRange& range)
    : file_(range.file),
      end_(range.offset + range.length),
      current_(range.offset),
      window_base_(range.offset - range.offset % kWindowSize) {
  if (range.length == 0) {
    return;
  }
  KESTROVA_ASSERT(file_ != nullptr);
  // The end offset computed above may have wrapped, but this check throws before it is used. With
  // size 100 and length 30, offset 80 fails because 80 > 70.
  const uint64_t size = file_->GetSize();
  // Written so that no sum can wrap around.
  if (range.length > size || range.offset > size - range.length) {
    KESTROVA_THROW(0x9800E6, "File range %1%+%2% exceeds file size %3%.",
                   static_cast<unsigned long>(range.offset),
                   static_cast<unsigned long>(range.length), static_cast<unsigned long>(size));
  }
}

uint64_t FileMemoryMapBase::GetWindowSize() noexcept {
  return kWindowSize;
}

void FileMemoryMapBase::MapFirstWindow() {
  if (current_ < end_) {
    window_ = MapWindow();
  }
}

MutableBuffer FileMemoryMapBase::GetWindowRest() const noexcept {
  KESTROVA_ASSERT(!IsFinished());
  return {window_->GetBuffer(), current_ - window_base_, end_ - current_};
}

void FileMemoryMapBase::Advance(uint64_t n) {
  KESTROVA_ASSERT(!IsFinished());
  KESTROVA_ASSERT(n <= GetWindowRest().Size());
  current_ += n;
  // With W = 16384, a range at 20000 of length 20000 starts in window 16384; advancing 12768
  // reaches 32768 and remaps, and 7232 more reaches 40000 and finishes.
  if (current_ < std::min(window_base_ + kWindowSize, end_)) {
    return;
  }
  Remap();
}

void FileMemoryMapBase::Remap() {
  // Set before mapping because MapWindow reads it.
  window_base_ = current_ - current_ % kWindowSize;
  std::shared_ptr<MemoryBuffer> next;
  if (current_ < end_) {
    next = MapWindow();
  }
  // Only now is the old window unmapped: a failed mapping above leaves it in place.
  window_ = std::move(next);
}

FileMemoryMapReader::FileMemoryMapReader(const FileRange& range) : FileMemoryMapBase(range) {
  MapFirstWindow();
}

std::shared_ptr<MemoryBuffer> FileMemoryMapReader::MapWindow() {
  // Asks for a full window even where the range ends sooner.
  return GetFile().MapForRead(GetWindowBase(), GetWindowSize());
}

FileMemoryMapWriter::FileMemoryMapWriter(const FileRange& range) : FileMemoryMapBase(range) {
  MapFirstWindow();
}

std::shared_ptr<MemoryBuffer> FileMemoryMapWriter::MapWindow() {
  return GetFile().MapForWrite(GetWindowBase(), GetWindowSize());
}

}  // namespace Kestrova
