/*
 * Records calls in two vectors that tests can inspect. The data operations go through Record,
 * which stores the completion, appends a Call and returns it so that the caller can fill in
 * buffers or a file range. Shutdown and the two size setters append their Call directly and keep
 * no completion, so equal indexes in the two vectors need not belong to the same call.
 */
#include "network/network_stream_helper.h"

#include <utility>

namespace Kestrova::Network::Testing {

void RecordingStream::Write(const std::shared_ptr<Buffers>& buffers,
                            std::function<void(const Error&)>&& callback,
                            const Clock::time_point& deadline) {
  // The buffers are assigned before anything else can be appended: the reference points into a
  // vector, and a later append may move its elements.
  Record("Write", true, deadline, std::move(callback)).buffers = buffers;
}

void RecordingStream::Read(const std::shared_ptr<Buffers>& buffers,
                           std::function<void(const Error&)>&& callback,
                           const Clock::time_point& deadline) {
  Record("Read", false, deadline, std::move(callback)).buffers = buffers;
}

void RecordingStream::WatchRead(std::function<void(const Error&)>&& callback,
                                const Clock::time_point& deadline) {
  Record("WatchRead", false, deadline, std::move(callback));
}

void RecordingStream::WatchWrite(std::function<void(const Error&)>&& callback,
                                 const Clock::time_point& deadline) {
  Record("WatchWrite", true, deadline, std::move(callback));
}

void RecordingStream::SendFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                               const Clock::time_point& deadline) {
  Record("SendFile", true, deadline, std::move(callback)).range = range;
}

void RecordingStream::ReadFile(const FileRange& range, std::function<void(const Error&)>&& callback,
                               const Clock::time_point& deadline) {
  Record("ReadFile", false, deadline, std::move(callback)).range = range;
}

EndPoint RecordingStream::GetPeer() {
  return EndPoint(std::string("127.0.0.1:7"));
}

int RecordingStream::GetHandle() {
  return kHandle;
}

void RecordingStream::Shutdown(const Error& reason) {
  // The deadline stays at its default because no wait is involved; the reason's code goes into
  // value.
  calls_.push_back(Call{"Shutdown", false, {}, nullptr, {}, reason.GetCode()});
}

void RecordingStream::SetSendBufferSize(int size) {
  calls_.push_back(Call{"SetSendBufferSize", false, {}, nullptr, {}, size});
}

void RecordingStream::SetReceiveBufferSize(int size) {
  calls_.push_back(Call{"SetReceiveBufferSize", false, {}, nullptr, {}, size});
}

// The returned reference holds only until the next append to calls_.
RecordingStream::Call& RecordingStream::Record(const char* operation, bool write,
                                               const Clock::time_point& requested,
                                               std::function<void(const Error&)>&& callback) {
  callbacks_.push_back(std::move(callback));
  // With a null buffers pointer and an empty range here, a watch needs no further filling in.
  calls_.push_back(Call{operation, write, GetDeadline(requested), nullptr, {}, 0});
  return calls_.back();
}

}  // namespace Kestrova::Network::Testing
