/*
 * Creates a uniquely named directory with mkdtemp and removes its whole tree on destruction.
 */
#include "scratch_dir_helper.h"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Kestrova {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::current_path() / "kestrova_scratch_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace Kestrova
