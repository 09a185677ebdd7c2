#include "common/dir_lx.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "common/exception.h"
#include "common/file_lx.h"

namespace Kestrova {

namespace {

constexpr int kDirectoryOpenFlags = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC;
static_assert(kDirectoryOpenFlags == 0x90800);

}  // namespace

std::shared_ptr<Dir> Dir::Make(const std::string& path, bool create) {
  int descriptor = open(path.c_str(), kDirectoryOpenFlags);
  if (descriptor < 0 && errno == ENOENT) {
    if (!create) {
      KESTROVA_THROW(0x980057, "Directory '%1%' doesn't exist", path);
    }
    // Somebody else may make it between our open and mkdir; then it is simply opened.
    if (mkdir(path.c_str(), 0770) == -1 && errno != EEXIST) {
      const int error = errno;
      KESTROVA_THROW(0x98000D, "Error '%1%' while creating directory '%2%'.",
                     KESTROVA_POSIX_ERROR(error), path);
    }
    descriptor = open(path.c_str(), kDirectoryOpenFlags);
  }
  if (descriptor < 0) {
    const int error = errno;
    KESTROVA_THROW(0x980010, "Error '%1%' while opening directory '%2%'.",
                   KESTROVA_POSIX_ERROR(error), path);
  }
  try {
    return std::make_shared<LinuxDir>(descriptor);
  } catch (...) {
    close(descriptor);
    throw;
  }
}

LinuxDir::~LinuxDir() {
  close(descriptor_);
}

int LinuxDir::GetPlatformHandle() {
  return descriptor_;
}

void LinuxDir::EnumEntries(const std::function<void(const std::string&)>& on_entry) {
  // A descriptor of our own starts at the first entry and leaves the object's one untouched.
  const int descriptor = openat(descriptor_, ".", kDirectoryOpenFlags);
  if (descriptor < 0) {
    const int error = errno;
    KESTROVA_THROW(0x980001, "Error %1% while opening directory.", KESTROVA_POSIX_ERROR(error));
  }
  DIR* stream = fdopendir(descriptor);
  if (stream == nullptr) {
    const int error = errno;
    close(descriptor);
    KESTROVA_THROW(0x980001, "Error while opening directory: %1%.", KESTROVA_POSIX_ERROR(error));
  }
  try {
    for (;;) {
      errno = 0;
      // The stream is this call's own, so readdir's shared state is not shared here.
      const struct dirent* entry = readdir(stream);  // NOLINT(concurrency-mt-unsafe)
      if (entry == nullptr) {
        if (errno != 0) {
          const int error = errno;
          KESTROVA_THROW(0x980001, "Error while reading directory: %1%.",
                         KESTROVA_POSIX_ERROR(error));
        }
        break;
      }
      on_entry(std::string(entry->d_name));
    }
  } catch (...) {
    // The stream owns the descriptor: closing it here is what keeps a throwing callback from
    // leaking one descriptor per enumeration.
    closedir(stream);
    throw;
  }
  if (closedir(stream) != 0) {
    const int error = errno;
    KESTROVA_THROW(0x980001, "Error '%1%' while closing directory.", KESTROVA_POSIX_ERROR(error));
  }
}

std::shared_ptr<File> LinuxDir::OpenFile(const std::string& file_name, int flags) {
  const int descriptor = openat(descriptor_, file_name.c_str(), flags, 0600);
  if (descriptor < 0) {
    const int error = errno;
    switch (error) {
      case 0:
      case EINTR:
      case ENOMEM:
      case ENFILE:
      case EMFILE:
        KESTROVA_THROW(0x980003, "Error {%1%} while opening file '%2%' with flags 0x%x3%",
                       KESTROVA_POSIX_ERROR(error), file_name, flags);
      case EEXIST:
        KESTROVA_THROW(0x98009E, "Error {%1%} while opening file '%2%' with flags 0x%x3%",
                       KESTROVA_POSIX_ERROR(error), file_name, flags);
      default:
        KESTROVA_THROW(0x980001, "Error {%1%} while opening file '%2%' with flags 0x%x3%",
                       KESTROVA_POSIX_ERROR(error), file_name, flags);
    }
  }
  try {
    return std::make_shared<LinuxFile>(descriptor);
  } catch (...) {
    close(descriptor);
    throw;
  }
}

void LinuxDir::Rename(const std::string& from, const std::string& to,
                      const std::shared_ptr<Dir>& to_dir) {
  const int target = to_dir ? to_dir->GetPlatformHandle() : descriptor_;
  if (renameat(descriptor_, from.c_str(), target, to.c_str()) == -1) {
    const int error = errno;
    KESTROVA_THROW(0x980013, "Error '%1%' while renaming file '%2%' to '%3%'.",
                   KESTROVA_POSIX_ERROR(error), from, to);
  }
}

void LinuxDir::DeleteFile(const std::string& file_name) {
  if (unlinkat(descriptor_, file_name.c_str(), 0) == -1 && errno != ENOENT) {
    const int error = errno;
    KESTROVA_THROW(0x98000B, "Error '%1%' while deleting file '%2%'.", KESTROVA_POSIX_ERROR(error),
                   file_name);
  }
}

void LinuxDir::Link(const std::string& new_name, const std::string& existing_name,
                    const std::shared_ptr<Dir>& existing_dir) {
  const int source = existing_dir ? existing_dir->GetPlatformHandle() : descriptor_;
  if (linkat(source, existing_name.c_str(), descriptor_, new_name.c_str(), 0) == -1) {
    const int error = errno;
    if (error == EEXIST) {
      KESTROVA_THROW(0x98009E, "Can't link file '%2%' to '%3%. Destination path already exists",
                     KESTROVA_POSIX_ERROR(error), existing_name, new_name);
    }
    KESTROVA_THROW(0x980013, "Error '%1%' while linking file '%2%' to '%3%'.",
                   KESTROVA_POSIX_ERROR(error), existing_name, new_name);
  }
}

void LinuxDir::GetFSStatistics(FSStatistics& out) {
  struct statvfs status = {};
  if (fstatvfs(descriptor_, &status) == -1) {
    const int error = errno;
    KESTROVA_THROW(0x98000F, "Error '%1%' while getting FS statistics.",
                   KESTROVA_POSIX_ERROR(error));
  }
  out.available = static_cast<uint64_t>(status.f_frsize) * status.f_bavail;
  out.total = static_cast<uint64_t>(status.f_frsize) * status.f_blocks;
}

void LinuxDir::Flush() {
  if (fsync(descriptor_) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {std::string(), path};
  }
  if (slash == 0) {
    return {"/", path.substr(1)};
  }
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string GetDirectoryPart(const std::string& path) {
  return SplitPath(path).first;
}

std::string GetFileNamePart(const std::string& path) {
  return SplitPath(path).second;
}

bool MatchWildcard(const WildcardMask& mask, const std::string& name) {
  // The walk that tries every place a star may end is exponential in the number of stars, and
  // a configured pattern reaches this. Its outcome depends only on the pattern position, the
  // name position and whether a star is pending, so it is computed once per such state, from
  // the end of the pattern backwards, keeping one row per pattern position: time is pattern
  // length x name length, memory two rows of the name's length.
  //   plain[j]   = the rest of the pattern matches name[j..] with no star pending
  //   starred[j] = the same with a star pending
  const std::string& pattern = mask.GetPattern();
  const std::size_t length = name.size();
  std::vector<char> plain(length + 1, 0);
  std::vector<char> starred(length + 1, 1);  // a trailing star takes the rest of the name
  plain[length] = 1;
  std::vector<char> next_plain(length + 1);
  std::vector<char> next_starred(length + 1);
  for (std::size_t at = pattern.size(); at-- > 0;) {
    next_plain.swap(plain);
    next_starred.swap(starred);
    const char c = pattern[at];
    // From the name's end backwards, so that starred[j + 1] of this row is ready for j.
    for (std::size_t j = length + 1; j-- > 0;) {
      if (c == '*') {
        plain[j] = next_starred[j];
        starred[j] = next_starred[j];
        continue;
      }
      const bool step = j < length && (c == '?' || name[j] == c) && next_plain[j + 1] != 0;
      plain[j] = step ? 1 : 0;
      // A '?' ends a pending star's run, so it takes exactly the next character either way;
      // a literal under a star may be found at any later position.
      starred[j] = (step || (c != '?' && j < length && starred[j + 1] != 0)) ? 1 : 0;
    }
  }
  return plain[0] != 0;
}

}  // namespace Kestrova
