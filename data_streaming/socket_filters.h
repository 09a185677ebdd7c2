#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/exception.h"
#include "data_streaming/data_sample.h"
#include "network/async_stream.h"

// Data samples framed on a stream. One frame:
//
// | offset | size                          | field                                           |
// |--------|-------------------------------|-------------------------------------------------|
// | 0      | 4                             | header, u32 little-endian (bits below)          |
// | 4      | payload size, 0 when bit 30   | the payload, the sample's window as it lies     |
//
// Header bits 0-29: the payload size in bytes (so a frame carries at most 0x3FFFFFFF bytes);
// bit 30: the payload is all zeros and is left out; bit 31: the sample's flag. A zero bit with
// size 0 is a valid empty frame. No frame marks the end of a sequence: the exchange that carries
// the samples decides that.
//
// A sender or receiver issues one stream operation at a time; the caller starts the next frame
// of the same direction only after the previous one's completion. Completions run on
// thread-pool workers. Both hand the stream buffers that own the header and the sample, so the
// bytes a pending operation reads from or writes into stay alive whatever the caller does
// meanwhile (it may drop its sample right after the call).

namespace Kestrova {

// The largest payload a frame can describe.
inline constexpr uint32_t kMaxSampleFrameSize = 0x3FFFFFFF;
// Header bits above the size.
inline constexpr uint32_t kSampleFlagBit = 0x80000000;
inline constexpr uint32_t kSampleZeroBit = 0x40000000;

// Writes samples to a stream, one frame each.
class SampleSender {
 public:
  // `suppress_zeros`: an all-zero sample goes as its header alone, with the zero bit.
  SampleSender(std::shared_ptr<Network::AsyncStream>&& stream, bool suppress_zeros);

  // Writes `sample` (not empty) as one frame with one stream Write at the stream's default
  // deadline; `completion` is that write's completion. A sample larger than
  // kMaxSampleFrameSize would spill into the header's flag bits and put the peer out of step:
  // it throws 0x9801D7 "Too large sample size: %1%. Buffer size: %2%" (the size, the frame's
  // limit) before anything is written. An Error the stream throws while building the write
  // reaches the caller the same way; in both cases `completion` is never called.
  void operator()(std::shared_ptr<DataSample> sample,
                  std::function<void(const Error&)>&& completion);

 private:
  std::shared_ptr<Network::AsyncStream> stream_;
  bool suppress_zeros_;
};

// Reads frames from a stream into samples.
class SampleReceiver {
 public:
  explicit SampleReceiver(std::shared_ptr<Network::AsyncStream>&& stream);

  // Reads one frame into `sample` (not empty), whose size is the capacity offered. On success
  // the sample's flag is the frame's, its size the frame's, and its window holds the payload
  // (zeros for a zero frame). `completion` is called exactly once, on a pool worker, with
  // success or the error: the stream's, or 0x9801D7 "Too large received sample size: %1%"
  // (the received size) for a frame larger than the capacity. After that error the sample's
  // size is unchanged and the payload is still on the stream, out of step with the frames: the
  // caller ends the exchange.
  void operator()(std::shared_ptr<DataSample> sample,
                  std::function<void(const Error&)>&& completion);

 private:
  std::shared_ptr<Network::AsyncStream> stream_;
};

}  // namespace Kestrova
