#include "common/process_limits.h"

#include <sys/resource.h>

#include <cerrno>

#include "common/exception.h"

namespace Kestrova {

void ProcessLimits::LoadConfiguration(const Xml::Section& section) {
  Xml::LoadOptional(section, Xml::TagLoader<uint32_t>{"MaxFiles", {max_files_}});
}

// A module step like every other module's Start: it changes the process, not this object.
void ProcessLimits::Start() {  // NOLINT(readability-make-member-function-const)
  if (max_files_ == 0) {
    return;
  }
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    const int number = errno;
    KESTROVA_THROW(
        0x980898,
        "Failed to obtain the maximum file descriptor number that can be opened by this process: "
        "%1%.",
        KESTROVA_POSIX_ERROR(number));
  }
  // The limit is never lowered while the soft limit suffices.
  if (limits.rlim_cur == RLIM_INFINITY || limits.rlim_cur >= max_files_) {
    return;
  }
  limits.rlim_cur = max_files_;
  limits.rlim_max = max_files_;
  if (setrlimit(RLIMIT_NOFILE, &limits) != 0) {
    const int number = errno;
    KESTROVA_THROW(
        0x980898,
        "Failed to set the maximum file descriptor number that can be opened by this process: "
        "%1%.",
        KESTROVA_POSIX_ERROR(number));
  }
}

}  // namespace Kestrova
