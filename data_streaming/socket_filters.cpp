#include "data_streaming/socket_filters.h"

#include <tuple>
#include <utility>

#include "common/async/binding_to_shared.h"
#include "common/clock.h"
#include "common/completion.h"
#include "common/trace.h"
#include "network/buffers.h"

namespace Kestrova {
namespace {

const Error kSuccess;

// The marker that asks a stream for its default deadline.
constexpr Clock::time_point kDefaultDeadline = Clock::time_point::min();

// What a pending receive owns between its two reads. The completion is kept here, not only
// in the stream's callback, so that a read the stream refuses to build still reports once.
struct PendingFrame {
  std::shared_ptr<Network::AsyncStream> stream;
  std::shared_ptr<DataSample> sample;
  std::shared_ptr<uint32_t> header;
  std::function<void(const Error&)> completion;
};

// Starts a read of `buffers` whose result goes to the frame's completion through `on_done`.
// A stream that throws while building the read gets no chance to call back, so its Error is
// posted here: the completion still runs once, on a worker.
void StartRead(const std::shared_ptr<PendingFrame>& frame,
               const std::shared_ptr<Network::Buffers>& buffers,
               std::function<void(const Error&)>&& on_done) {
  const Error thrown = InvokeCatchingError(
      [&] { frame->stream->Read(buffers, std::move(on_done), kDefaultDeadline); });
  if (thrown.GetCode() != 0) {
    PostCompletion(TakeCallback(frame->completion), thrown);
  }
}

void HeaderReceived(const std::shared_ptr<PendingFrame>& frame, const Error& error) {
  if (error.GetCode() != 0) {
    PostCompletion(TakeCallback(frame->completion), error);
    return;
  }
  const uint32_t header = *frame->header;
  DataSample& sample = *frame->sample;
  sample.SetFlag((header & kSampleFlagBit) != 0);
  const uint32_t size = header & kMaxSampleFrameSize;
  if (size > sample.GetSize()) {
    // The payload stays on the stream: the caller ends the exchange.
    PostCompletion(TakeCallback(frame->completion),
                   KESTROVA_ERROR(0x9801D7, "Too large received sample size: %1%",
                                  static_cast<unsigned long>(size)));
    return;
  }
  sample.SetSize(size);
  if ((header & kSampleZeroBit) != 0) {
    sample.Fill();
    PostCompletion(TakeCallback(frame->completion), kSuccess);
    return;
  }
  if (size == 0) {
    PostCompletion(TakeCallback(frame->completion), kSuccess);
    return;
  }
  // The payload lands straight in the window; the buffers own the sample, so its memory
  // outlives the read even when the caller lets go of it.
  const std::shared_ptr<Network::Buffers> payload = BindToShared<Network::Buffers>(
      std::make_shared<Network::BuffersImpl>(sample.GetMutableData()), frame->sample);
  StartRead(frame, payload, [frame](const Error& result) {
    PostCompletion(TakeCallback(frame->completion), result);
  });
}

}  // namespace

SampleSender::SampleSender(std::shared_ptr<Network::AsyncStream>&& stream, bool suppress_zeros)
    : stream_(std::move(stream)), suppress_zeros_(suppress_zeros) {}

void SampleSender::operator()(std::shared_ptr<DataSample> sample,
                              std::function<void(const Error&)>&& completion) {
  KESTROVA_ASSERT(sample != nullptr);
  const uint64_t size = sample->GetSize();
  if (size > kMaxSampleFrameSize) {
    // The size would set the zero or flag bit itself: the peer would read a different frame
    // followed by the payload as stray bytes.
    KESTROVA_THROW(0x9801D7, "Too large sample size: %1%. Buffer size: %2%",
                   static_cast<unsigned long>(size),
                   static_cast<unsigned long>(kMaxSampleFrameSize));
  }
  const bool zero = suppress_zeros_ && sample->IsZero();
  auto header = std::make_shared<uint32_t>(static_cast<uint32_t>(size));
  if (sample->GetFlag()) {
    *header |= kSampleFlagBit;
  }
  if (zero) {
    *header |= kSampleZeroBit;
  }
  auto buffers =
      std::make_shared<Network::BuffersImpl>(ConstBuffer(header.get(), sizeof(uint32_t)));
  if (size != 0 && !zero) {
    buffers->Append(sample->GetData());
  }
  std::shared_ptr<Network::Buffers> bound = BindToShared<Network::Buffers>(
      std::move(buffers), std::make_tuple(std::move(header), std::move(sample)));
  stream_->Write(bound, std::move(completion), kDefaultDeadline);
}

SampleReceiver::SampleReceiver(std::shared_ptr<Network::AsyncStream>&& stream)
    : stream_(std::move(stream)) {}

void SampleReceiver::operator()(std::shared_ptr<DataSample> sample,
                                std::function<void(const Error&)>&& completion) {
  KESTROVA_ASSERT(sample != nullptr);
  auto frame = std::make_shared<PendingFrame>();
  frame->stream = stream_;
  frame->sample = std::move(sample);
  frame->header = std::make_shared<uint32_t>(0);
  frame->completion = std::move(completion);
  const std::shared_ptr<Network::Buffers> header = BindToShared<Network::Buffers>(
      std::make_shared<Network::BuffersImpl>(MutableBuffer(frame->header.get(), sizeof(uint32_t))),
      frame->header);
  StartRead(frame, header, [frame](const Error& error) { HeaderReceived(frame, error); });
}

}  // namespace Kestrova
