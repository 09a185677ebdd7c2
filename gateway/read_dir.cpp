#include "gateway/read_dir.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "common/async/binding_to_shared.h"
#include "common/completion.h"
#include "common/thread.h"
#include "gateway/command.h"
#include "gateway/front_end_server.h"
#include "logging_lib/severity.h"

namespace Kestrova {
namespace {

using LoggingLib::kDebug;
using LoggingLib::kInfo;
using LoggingLib::kMajor;
using LoggingLib::kWarning;

// The plug-in's "no such file or directory".
constexpr uint32_t kNoEntryCode = 0x980028;

}  // namespace

// ----- DirReader ------------------------------------------------------------------------------

DirReader::DirReader(const std::string& path, EntryCallback&& entry, Completion&& done,
                     SkipCheck&& skip)
    : path_(path),
      entry_(std::move(entry)),
      done_(std::move(done)),
      skip_(std::move(skip)),
      fesfs_(FesRequests::CopyMountRecord()),
      buffer_(std::make_unique<std::array<char, kBufferSize>>()) {}

DirReader::~DirReader() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
  Close();
}

void DirReader::Close() {
  if (handle_ == 0) {
    return;
  }
  // Nothing waits for the close and its status changes nothing.
  CallFesfs([](const Error& /*error*/) {},
            [fesfs = fesfs_, handle = handle_](fesfs_done_t function, void* context) {
              fesfs.ops->closedir(fesfs.fs, handle, function, context);
            });
  handle_ = 0;
}

bool DirReader::CloseIfWhollyRead() {
  if (handle_ == 0 || buffer_ == nullptr) {
    return handle_ == 0;
  }
  // Only the headers are looked at: a record that is not sound stops the search, and is
  // refused as ever when EntryRead comes to it.
  const char* at = cursor_;
  for (;;) {
    const auto left = static_cast<uint64_t>(end_ - at);
    if (left < FESFS_DIRENT_HEADER_SIZE) {
      return false;
    }
    fesfs_dirent_t header{};
    std::memcpy(&header, at, FESFS_DIRENT_HEADER_SIZE);
    if (header.namelen == 0) {
      break;
    }
    if (header.namelen > left - FESFS_DIRENT_HEADER_SIZE) {
      return false;
    }
    at += FESFS_DIRENT_HEADER_SIZE + header.namelen;
  }
  const auto size = static_cast<std::size_t>(at + FESFS_DIRENT_HEADER_SIZE - cursor_);
  rest_ = std::make_unique<char[]>(size);
  std::memcpy(rest_.get(), cursor_, size);
  base_offset_ += static_cast<uint64_t>(cursor_ - base_);
  base_ = rest_.get();
  cursor_ = base_;
  end_ = base_ + size;
  buffer_.reset();
  Close();
  return true;
}

void DirReader::Start() {
  AddContext(FesRequests::MakeCommandContext(KESTROVA_TEXT("Read dir '%1%'#%x2%"), path_,
                                             FesRequests::NextCommandNumber()));
  CallFesfs([self = shared_from_this()](const Error& error) { self->Opened(error); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->opendir(fesfs_.fs, path_.c_str(), &handle_, function, context);
            });
}

void DirReader::Opened(const Error& error) {
  if (error) {
    // Whatever the plug-in left in the field names no directory of ours: closing it later
    // could close another reader's.
    handle_ = 0;
    KESTROVA_LOG(*this, kWarning, "Error while opening dir: {%1%}.", error);
    PostDone(error);
    return;
  }
  KESTROVA_LOG(*this, kInfo, "Dir handle: 0x%x1%.", handle_);
  ReadNext();
}

void DirReader::ReadNext() {
  record_.data = buffer_->data();
  record_.size = kBufferSize;
  CallFesfs([self = shared_from_this()](const Error& error) { self->EntriesRead(error); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->readdir(fesfs_.fs, handle_, &record_, function, context);
            });
}

void DirReader::EntriesRead(const Error& error) {
  if (error) {
    KESTROVA_LOG(*this, kMajor, "readdir error: {%1%}.", error);
    PostDone(error);
    return;
  }
  if (record_.size > kBufferSize) {
    // A batch the buffer cannot hold: its end would lie past the buffer.
    Fail(kBufferSize);
    return;
  }
  base_ = buffer_->data();
  base_offset_ = 0;
  cursor_ = base_;
  end_ = cursor_ + record_.size;
  EntryRead();
}

void DirReader::EntryRead() {
  // Skipped entries ("." and "..") go round again; every other way out returns: an entry is
  // handed out, a readdir is issued or the reader ends.
  for (;;) {
    if (cursor_ >= end_) {
      ReadNext();
      return;
    }
    const auto offset = base_offset_ + static_cast<uint64_t>(cursor_ - base_);
    const auto left = static_cast<uint64_t>(end_ - cursor_);
    if (left < FESFS_DIRENT_HEADER_SIZE) {
      Fail(offset);
      return;
    }
    fesfs_dirent_t header{};
    std::memcpy(&header, cursor_, FESFS_DIRENT_HEADER_SIZE);
    if (header.namelen == 0) {
      KESTROVA_LOG(*this, kDebug, "Got entry: name='%1%', namelen=%2%, type=%3%, inode=%4%.",
                   std::string(), 0U, static_cast<unsigned>(header.type), header.inode);
      Completion done = TakeCallback(done_);
      if (done) {
        done(Error());
      }
      return;
    }
    if (header.namelen > left - FESFS_DIRENT_HEADER_SIZE) {
      Fail(offset);
      return;
    }
    const char* const name = cursor_ + FESFS_DIRENT_HEADER_SIZE;
    const void* const nul = std::memchr(name, 0, header.namelen);
    if (nul == nullptr) {
      Fail(offset);
      return;
    }
    const std::string_view text(name,
                                static_cast<std::size_t>(static_cast<const char*>(nul) - name));
    if (text.empty() || text.find('/') != std::string_view::npos) {
      Fail(offset);
      return;
    }
    KESTROVA_LOG(*this, kDebug, "Got entry: name='%1%', namelen=%2%, type=%3%, inode=%4%.",
                 std::string(text), static_cast<unsigned>(header.namelen),
                 static_cast<unsigned>(header.type), header.inode);
    // The record is packed (alignment 1): it may be read where it lies.
    const auto& entry = *reinterpret_cast<const fesfs_dirent_t*>(cursor_);  // NOLINT
    cursor_ += FESFS_DIRENT_HEADER_SIZE + header.namelen;
    if (text == "." || text == ".." || (skip_ && skip_(text))) {
      continue;
    }
    entry_(entry);
    return;
  }
}

void DirReader::Fail(uint64_t offset) {
  const Error error =
      KESTROVA_ERROR(0x980071, "Plug-in readdir reported a malformed entry at byte %1%.", offset);
  KESTROVA_LOG(*this, kMajor, "readdir error: {%1%}.", error);
  PostDone(error);
}

void DirReader::PostDone(const Error& error) {
  Completion done = TakeCallback(done_);
  if (done) {
    PostCompletion(std::move(done), error);
  }
}

// ----- RecursiveDirReader ---------------------------------------------------------------------

RecursiveDirReader::RecursiveDirReader(const std::string& root, EntryCallback&& entry,
                                       Completion&& done, CancelCheck&& canceled)
    : root_(root),
      entry_(std::move(entry)),
      done_(std::move(done)),
      canceled_(std::move(canceled)) {}

void RecursiveDirReader::Start() {
  Enter(root_, nullptr);
}

void RecursiveDirReader::EntryRead() {
  if (levels_.empty()) {
    throw std::bad_weak_ptr();
  }
  std::shared_ptr<DirReader> current(levels_.back().reader);
  if (enter_.empty()) {
    current->EntryRead();
    return;
  }
  // A level left for a subdirectory keeps its directory open only while it has more to read
  // than the batch at hand.
  current->CloseIfWhollyRead();
  Enter(std::exchange(enter_, std::string()), std::move(current));
}

void RecursiveDirReader::Enter(std::string path, std::shared_ptr<DirReader> parent) {
  if (canceled_ && canceled_()) {
    PostDone(KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  const std::shared_ptr<RecursiveDirReader> self = shared_from_this();
  // The parent is held by its child's callbacks, not by the walk: dropping the current reader
  // frees every level above it, and no level holds the walk that holds it.
  auto reader = std::make_shared<DirReader>(
      path, [self, parent](const fesfs_dirent_t& entry) { self->GotEntry(entry); },
      [self, parent](const Error& error) { self->DirRead(error, parent); });
  levels_.push_back(Level{std::move(path), reader});
  reader->Start();
}

void RecursiveDirReader::GotEntry(const fesfs_dirent_t& entry) {
  std::string path = levels_.back().path + GetFesfsPathSeparator() + fesfs_dirent_name(&entry);
  if (entry.type == FESFS_DIRENT_DIRECTORY) {
    enter_ = path;
  } else {
    enter_.clear();
  }
  entry_(entry, path);
}

void RecursiveDirReader::DirRead(const Error& error, const std::shared_ptr<DirReader>& parent) {
  levels_.pop_back();
  // A directory removed since its parent listed it is simply no longer part of the tree. Any
  // other failure leaves its part of the tree unread, so the walk cannot report the tree
  // whole; a refused call (the stop) ends it too.
  if (error && (parent == nullptr || error.GetCode() != kNoEntryCode)) {
    levels_.clear();
    PostDone(error);
    return;
  }
  if (parent == nullptr) {
    Completion done = TakeCallback(done_);
    if (done) {
      done(Error());
    }
    return;
  }
  // Posted: the end of a deep tree would otherwise go back up every level on one stack.
  GetExecutionPool()->Post([parent] { parent->EntryRead(); });
}

void RecursiveDirReader::PostDone(const Error& error) {
  Completion done = TakeCallback(done_);
  if (done) {
    PostCompletion(std::move(done), error);
  }
}

std::shared_ptr<RecursiveDirReader> LockRecursiveDirReader(
    const std::weak_ptr<RecursiveDirReader>& walk) {
  std::shared_ptr<RecursiveDirReader> strong(walk);
  if (strong->levels_.empty()) {
    throw std::bad_weak_ptr();
  }
  std::shared_ptr<DirReader> reader(strong->levels_.back().reader);
  return BindToShared(std::move(strong), std::move(reader));
}

}  // namespace Kestrova
