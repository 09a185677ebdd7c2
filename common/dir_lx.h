#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/dir.h"
#include "common/file.h"

namespace Kestrova {

// A Dir over one Linux directory descriptor, which it owns and closes on destruction. Names
// are resolved relative to the descriptor; each operation is one system call, never retried.
// Made by Dir::Make.
class LinuxDir final : public Dir {
 public:
  // Takes over an open directory descriptor.
  explicit LinuxDir(int descriptor) noexcept : descriptor_(descriptor) {}

  LinuxDir(const LinuxDir&) = delete;
  LinuxDir& operator=(const LinuxDir&) = delete;
  ~LinuxDir() override;

  int GetPlatformHandle() override;
  // Reads through a descriptor of its own, so enumerations do not disturb each other.
  void EnumEntries(const std::function<void(const std::string&)>& on_entry) override;
  std::shared_ptr<File> OpenFile(const std::string& file_name, int flags) override;
  void Rename(const std::string& from, const std::string& to,
              const std::shared_ptr<Dir>& to_dir) override;
  void DeleteFile(const std::string& file_name) override;
  void Link(const std::string& new_name, const std::string& existing_name,
            const std::shared_ptr<Dir>& existing_dir) override;
  void GetFSStatistics(FSStatistics& out) override;
  void Flush() override;

 private:
  const int descriptor_;
};

// The directory part and the file-name part of `path`, split at its last '/':
// "/var/log/app" -> ("/var/log", "app"), "/app" -> ("/", "app"), "app" -> ("", "app"),
// "dir/" -> ("dir", ""), "a//b" -> ("a/", "b").
std::pair<std::string, std::string> SplitPath(const std::string& path);
std::string GetDirectoryPart(const std::string& path);
std::string GetFileNamePart(const std::string& path);

// A name pattern: '*' stands for any run of characters (an empty one too), '?' for exactly one;
// every other character for itself, byte by byte and case-sensitively. No escapes, no classes.
class WildcardMask {
 public:
  explicit WildcardMask(std::string pattern) : pattern_(std::move(pattern)) {}

  const std::string& GetPattern() const noexcept { return pattern_; }

 private:
  std::string pattern_;
};

// Whether the whole of `name` matches the mask. A '?' directly after a '*' ends the star's
// run: "*?x" does not match "abx" while "*x" does. Takes time in proportion to the pattern's
// length times the name's, however many stars the pattern holds; thread-safe.
bool MatchWildcard(const WildcardMask& mask, const std::string& name);

}  // namespace Kestrova
