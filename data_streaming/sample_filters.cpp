/*
 * Moves one boundary through a buffer region: each append grows the accumulator and shrinks the
 * free remainder by the same count.
 */
#include "data_streaming/sample_filters.h"

#include "common/exception.h"

namespace Kestrova::Filters {

SampleAppender::SampleAppender(const std::shared_ptr<DataSample>& accumulator)
    : accumulator_(accumulator), remaining_(*accumulator) {
  // Must follow the copy into remaining_, which needs the full window size.
  accumulator_->SetSize(0);
}

void SampleAppender::operator()(DataSample& sample) {
  // Both checks come before any change, so a refused sample leaves everything as it was.
  if (sample.GetBuffer() != remaining_.GetBuffer() ||
      sample.GetOffset() != remaining_.GetOffset()) {
    KESTROVA_THROW(0x9881D8, "Unrelated samples");
  }
  if (sample.GetSize() > remaining_.GetSize()) {
    KESTROVA_THROW(0x9801D7, "Too large sample size: %1%. Buffer size: %2%",
                   static_cast<unsigned long>(sample.GetSize()),
                   static_cast<unsigned long>(remaining_.GetSize()));
  }
  accumulator_->SetSize(accumulator_->GetSize() + sample.GetSize());
  // With 100 bytes free at offset 0 and 30 received, Consume(70) moves the start to 30.
  remaining_.Consume(remaining_.GetSize() - sample.GetSize());
  // Also overwrites the flag set by a receive; a caller needing it reads it before appending.
  sample = remaining_;
}

}  // namespace Kestrova::Filters
