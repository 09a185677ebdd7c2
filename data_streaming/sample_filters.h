#pragma once

#include <memory>

#include "data_streaming/data_sample.h"

namespace Kestrova::Filters {

// Gathers samples received one after another into one contiguous region of a buffer without
// copying: the accumulator's window grows over each received sample, and the caller's sample
// becomes the free rest of the region, so the next receive fills the bytes right after the
// ones just appended.
//
//   auto whole = std::make_shared<DataSample>(...);  // the region to fill
//   DataSample next = *whole;                        // receives go here
//   Filters::SampleAppender append(whole);           // `whole` is now empty
//   ... receive into `next`, then append(next); repeat ...
//
// Used by one step at a time; no locks.
class SampleAppender {
 public:
  // Remembers the accumulator's window as the free region, then empties the accumulator
  // (its start stays where it is). Keeps a reference to `accumulator`.
  explicit SampleAppender(const std::shared_ptr<DataSample>& accumulator);

  // Appends `sample`, which must be the data just received into the start of the free region,
  // to the accumulator and turns `sample` into the free region that is left (buffer, offset,
  // size and both flags). Throws, changing nothing, 0x9881D8 "Unrelated samples" for a sample
  // of another buffer or one that does not start where the free region starts, and 0x9801D7
  // "Too large sample size: %1%. Buffer size: %2%" for one larger than the free region.
  void operator()(DataSample& sample);

 private:
  std::shared_ptr<DataSample> accumulator_;
  // The part of the original window not yet covered by the accumulator.
  DataSample remaining_;
};

}  // namespace Kestrova::Filters
