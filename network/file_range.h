#pragma once

#include <cstdint>
#include <memory>

#include "common/file.h"

namespace Kestrova {

// A piece of a local file that a stream sends or receives. The transfer shares the file for
// its whole duration.
struct FileRange {
  std::shared_ptr<File> file;
  // Byte offset in the file where the piece begins.
  uint64_t offset = 0;
  // Number of bytes.
  uint64_t length = 0;
};

}  // namespace Kestrova
