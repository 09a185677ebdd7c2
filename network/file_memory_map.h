#pragma once

#include <cstdint>
#include <memory>

#include "common/buffer.h"
#include "common/file.h"
#include "network/file_range.h"

namespace Kestrova {

// Moves a file range between a file and a socket through memory windows, so that no byte is
// copied through a buffer of our own: the socket sends from, or receives into, the mapped
// window. Windows are W = 4 pages long and start at multiples of W; the transfer loop takes
// the current buffer, moves some bytes and advances by the count moved until the object is
// finished.
//
// The range is checked against the file's size before anything is mapped, because touching a
// mapped page past the end of the file kills the process (SIGBUS).
//
// Made with std::make_shared by one stream operation and used by one thread at a time.
class FileMemoryMapBase {
 public:
  FileMemoryMapBase(const FileMemoryMapBase&) = delete;
  FileMemoryMapBase& operator=(const FileMemoryMapBase&) = delete;
  // Unmaps the window and lets go of the file.
  virtual ~FileMemoryMapBase() = default;

  // True once every byte of the range is moved (at once for a range of length 0).
  bool IsFinished() const noexcept { return window_ == nullptr; }

  // Records `n` more bytes moved. When the next byte lies outside the window, maps the window
  // that holds it (before the old one is unmapped) or, at the end of the range, none. More
  // than the current buffer's size is an assertion failure; a mapping failure throws the
  // file's error, after which the object must not be used again.
  void Advance(uint64_t n);

  // The window size W in bytes, fixed at process start.
  static uint64_t GetWindowSize() noexcept;

 protected:
  // Checks the range and maps nothing yet. A range of length 0 is not checked: nothing of the
  // file is touched. Otherwise throws ErrorT<0x9800E6> "File range %1%+%2% exceeds file size
  // %3%." when offset + length lies beyond the file's size, and the file's error when its size
  // cannot be read. A length above 0 with no file is an assertion failure.
  explicit FileMemoryMapBase(const FileRange& range);

  // Maps the window of the range's first byte, if there is one. The derived constructors call
  // it, because the window is mapped by their own MapWindow.
  void MapFirstWindow();

  // The mapping of the W bytes from the window base.
  virtual std::shared_ptr<MemoryBuffer> MapWindow() = 0;

  File& GetFile() const noexcept { return *file_; }

  uint64_t GetWindowBase() const noexcept { return window_base_; }

  // The rest of the window from the next byte to move, cut at the end of the range. Calling
  // it once finished is an assertion failure.
  MutableBuffer GetWindowRest() const noexcept;

 private:
  void Remap();

  std::shared_ptr<File> file_;
  // File offset just past the range.
  uint64_t end_;
  // File offset of the next byte to move.
  uint64_t current_;
  // File offset of the mapped window: current rounded down to a multiple of W.
  uint64_t window_base_;
  // Empty once the range is exhausted.
  std::shared_ptr<MemoryBuffer> window_;
};

// Read-only windows, for sending a file range.
class FileMemoryMapReader final : public FileMemoryMapBase {
 public:
  // Throws as FileMemoryMapBase does, and the file's error when the first window cannot be
  // mapped.
  explicit FileMemoryMapReader(const FileRange& range);

  // The bytes to send next. Only while not finished.
  ConstBuffer GetBuffer() const noexcept { return GetWindowRest(); }

 private:
  std::shared_ptr<MemoryBuffer> MapWindow() override;
};

// Writable shared windows, for receiving into a file range: the bytes stored reach the file.
// The file must already be long enough to hold the range.
class FileMemoryMapWriter final : public FileMemoryMapBase {
 public:
  // Throws as FileMemoryMapReader does.
  explicit FileMemoryMapWriter(const FileRange& range);

  // The memory to receive into next. Only while not finished.
  MutableBuffer GetBuffer() const noexcept { return GetWindowRest(); }

 private:
  std::shared_ptr<MemoryBuffer> MapWindow() override;
};

}  // namespace Kestrova
