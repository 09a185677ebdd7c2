#pragma once

#include <string>

namespace Kestrova {

// A fresh directory under the current working directory (the build tree, so it lies on the
// disk's file system rather than on a tmpfs that has no extent maps), removed with everything
// in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  // The absolute path of the directory, without a trailing '/'.
  const std::string& Path() const { return path_; }

  // The absolute path of `name` inside the directory.
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace Kestrova
