#pragma once

#include <cstdint>

#include "common/module.h"
#include "common/xmlloader.h"

namespace Kestrova {

// The second module: raises the process's limit on open file descriptors to "MaxFiles" before
// the modules that open descriptors start.
//
// Configuration key of the program's section: "MaxFiles", unsigned 32-bit, no check, default
// 0 (also when absent) meaning "leave the limit alone". A reload does not reach this module;
// a changed value takes effect at the next start. Main thread only.
class ProcessLimits : public Module<ProcessLimits> {
 public:
  ProcessLimits() = default;

  // Reads "MaxFiles" when present (leniently: not a number gives 0, "-1" the largest value).
  void LoadConfiguration(const Xml::Section& section) override;

  // Does nothing when MaxFiles is 0 or the soft limit already reaches it (an unlimited soft
  // limit always does). Otherwise sets the soft and the hard limit both to MaxFiles, which
  // lowers a higher hard limit and needs the privilege to raise resource limits for a higher
  // one. Throws 0x980898 "Failed to obtain the maximum file descriptor number that can be
  // opened by this process: %1%." or "Failed to set the maximum file descriptor number that
  // can be opened by this process: %1%." with the PosixError of the failed step; the limits
  // are then unchanged.
  void Start();

  // Restores nothing: the limit stays as set.
  void Stop() {}

 private:
  uint32_t max_files_ = 0;
};

}  // namespace Kestrova
