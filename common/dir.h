#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/file.h"

namespace Kestrova {

// The space of the file system that holds a directory, in bytes.
struct FSStatistics {
  // Available to unprivileged users.
  uint64_t available = 0;
  // The size of the file system.
  uint64_t total = 0;
};

// One open local directory: lists its entries and works on names relative to it. Held through
// std::shared_ptr. No operation takes a lock or changes the object, so several threads may use
// one directory at once; a failed operation leaves it as it was. Failures throw ErrorT errors
// that carry the system error.
class Dir {
 public:
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  virtual ~Dir() = default;

  // Opens the directory at `path`. With `create`, a missing directory is made first (mode
  // 0770 under the process umask; only the last component, so a missing parent fails), and one
  // made meanwhile by somebody else is simply opened. Throws ErrorT<0x980057> "Directory '%1%'
  // doesn't exist" when it is missing and `create` is false, ErrorT<0x98000D> when it cannot
  // be made and ErrorT<0x980010> when it cannot be opened.
  static std::shared_ptr<Dir> Make(const std::string& path, bool create);

  // The directory's descriptor.
  virtual int GetPlatformHandle() = 0;
  // Calls `on_entry` on the calling thread with the name of every entry, '.' and '..'
  // included, in the platform's order. Each call starts at the first entry. An exception from
  // `on_entry` stops the enumeration and reaches the caller; entries read before a failure
  // have been passed already. No descriptor is left open in any case.
  virtual void EnumEntries(const std::function<void(const std::string&)>& on_entry) = 0;
  // Opens `file_name` relative to this directory with open(2) `flags`, passed unchanged (mode 0600
  // when they create). Throws "Error {%1%} while opening file '%2%' with flags 0x%x3%" as
  // ErrorT<0x980003> when out of descriptors or memory or interrupted, ErrorT<0x98009E> when the
  // name exists (O_EXCL) and ErrorT<0x980001> otherwise.
  virtual std::shared_ptr<File> OpenFile(const std::string& file_name, int flags) = 0;
  // Moves the entry `from` of this directory to the name `to` in `to_dir`, or in this
  // directory when `to_dir` is empty.
  virtual void Rename(const std::string& from, const std::string& to,
                      const std::shared_ptr<Dir>& to_dir) = 0;
  // Removes a file entry (not a directory); a missing entry is not an error.
  virtual void DeleteFile(const std::string& file_name) = 0;
  // Makes `new_name` in this directory a hard link to `existing_name` of `existing_dir`, or of
  // this directory when `existing_dir` is empty. A symbolic link is not followed. An existing
  // `new_name` throws ErrorT<0x98009E>.
  virtual void Link(const std::string& new_name, const std::string& existing_name,
                    const std::shared_ptr<Dir>& existing_dir) = 0;
  virtual void GetFSStatistics(FSStatistics& out) = 0;
  // Writes the directory's entries to storage and waits for it.
  virtual void Flush() = 0;

 protected:
  Dir() = default;
};

}  // namespace Kestrova
