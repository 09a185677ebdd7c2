#include "gateway/read_dir.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "common/async/binding_to_shared.h"
#include "common/completion.h"
#include "gateway/command.h"
#include "gateway/front_end_server.h"
#include "logging_lib/severity.h"

namespace Kestrova {
namespace {

using LoggingLib::kDebug;
using LoggingLib::kInfo;
using LoggingLib::kMajor;
using LoggingLib::kWarning;

}  // namespace

// ----- DirReader ------------------------------------------------------------------------------

DirReader::DirReader(const std::string& path, EntryCallback&& entry, Completion&& done)
    : path_(path),
      entry_(std::move(entry)),
      done_(std::move(done)),
      fesfs_(FesRequests::CopyMountRecord()) {}

DirReader::~DirReader() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
  if (handle_ == 0) {
    return;
  }
  // Nothing waits for the close and its status changes nothing.
  CallFesfs([](const Error& /*error*/) {},
            [fesfs = fesfs_, handle = handle_](fesfs_done_t function, void* context) {
              fesfs.ops->closedir(fesfs.fs, handle, function, context);
            });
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
  record_.data = buffer_.data();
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
  cursor_ = buffer_.data();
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
    const auto offset = static_cast<uint64_t>(cursor_ - buffer_.data());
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
    if (text == "." || text == "..") {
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
    : pending_{root},
      entry_(std::move(entry)),
      done_(std::move(done)),
      canceled_(std::move(canceled)) {}

void RecursiveDirReader::Start() {
  ReadNext(0);
}

void RecursiveDirReader::EntryRead() {
  std::shared_ptr<DirReader>(reader_)->EntryRead();
}

void RecursiveDirReader::ReadNext(uint64_t index) {
  if (pending_.empty()) {
    Completion done = TakeCallback(done_);
    if (done) {
      done(Error());
    }
    return;
  }
  if (canceled_ && canceled_()) {
    Completion done = TakeCallback(done_);
    if (done) {
      PostCompletion(std::move(done), KESTROVA_ERROR(0x980009, "Canceled."));
    }
    return;
  }
  current_ = std::move(pending_.back());
  pending_.pop_back();
  const std::shared_ptr<RecursiveDirReader> self = shared_from_this();
  auto reader = std::make_shared<DirReader>(
      current_, [self](const fesfs_dirent_t& entry) { self->GotEntry(entry); },
      [self, index](const Error& error) { self->DirRead(error, index); });
  reader_ = reader;
  reader->Start();
}

void RecursiveDirReader::GotEntry(const fesfs_dirent_t& entry) {
  std::string path = current_ + GetFesfsPathSeparator() + fesfs_dirent_name(&entry);
  if (entry.type == FESFS_DIRENT_DIRECTORY) {
    pending_.push_back(path);
  }
  entry_(entry, path);
}

void RecursiveDirReader::DirRead(const Error& error, uint64_t index) {
  // Only the root's failure ends the walk; a deeper directory that cannot be read is skipped,
  // its reader's line being the only trace. A refused call (the stop) ends it wherever it
  // comes: every directory after it would be refused too.
  if (!error || (index != 0 && error.GetCode() != 0x980009)) {
    ReadNext(index + 1);
    return;
  }
  Completion done = TakeCallback(done_);
  if (done) {
    PostCompletion(std::move(done), error);
  }
}

std::shared_ptr<RecursiveDirReader> LockRecursiveDirReader(
    const std::weak_ptr<RecursiveDirReader>& walk) {
  std::shared_ptr<RecursiveDirReader> strong(walk);
  std::shared_ptr<DirReader> reader(strong->reader_);
  return BindToShared(std::move(strong), std::move(reader));
}

}  // namespace Kestrova
