/*
 * Settles which deadline a stream operation runs under and forwards operations through wrapper
 * streams. A wrapper passes the requested deadline through its own GetDeadline before calling the
 * inner stream, which receives a settled time. A plain wrapper asks the inner stream for that
 * decision, down to the process-wide default timeout, while a custom-timeout wrapper decides by
 * itself and so overrides the default for everything sent through it.
 */
#include "network/async_stream.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "common/trace.h"

namespace Kestrova::Network {
namespace {

// Written once at configuration time and read by streams on every thread; relaxed is enough
// because nothing else is published through it.
std::atomic<uint64_t> g_default_timeout{0};

// now + timeout, saturated: a timeout beyond the clock's range means no deadline rather than
// a wrapped one in the past.
Clock::time_point AddTimeout(const Clock::time_point& now, uint64_t timeout) {
  // Counting a negative clock value as 0 keeps the signed subtraction from overflowing. With
  // NoDeadline at 1000 ticks and now at 900, room is 100: a timeout of 99 gives 999, and 100 or
  // more gives NoDeadline. The comparison also ensures that the cast to the signed type below
  // keeps the value.
  const uint64_t room =
      static_cast<uint64_t>(Clock::NoDeadline().time_since_epoch().count() -
                            std::max<Clock::rep>(now.time_since_epoch().count(), 0));
  if (timeout >= room) {
    return Clock::NoDeadline();
  }
  return now + Clock::duration(static_cast<Clock::rep>(timeout));
}

}  // namespace

Clock::time_point AsyncStream::GetDeadline(const Clock::time_point& requested) {
  const Clock::time_point now = Clock::now();
  // Only a time still ahead is kept; one that is due or past is replaced by the default counted
  // from now. At now 100 with a default of 30, a request for 150 stays 150, while one for 100 or
  // 40 becomes 130. With the default at 0 the result is now itself.
  if (now < requested) {
    return requested;
  }
  return AddTimeout(now, g_default_timeout.load(std::memory_order_relaxed));
}

void AsyncStream::SetDefaultTimeout(const uint64_t& nanoseconds) {
  // Affects deadlines worked out from then on; those already computed keep their time.
  g_default_timeout.store(nanoseconds, std::memory_order_relaxed);
}

// NOLINTNEXTLINE(modernize-pass-by-value): wrappers are made from a caller's stream they keep.
DelegatingStream::DelegatingStream(const std::shared_ptr<AsyncStream>& inner) : inner_(inner) {
  // The forwarding methods dereference `inner_` without checking it, so null has to be stopped
  // here.
  KESTROVA_ASSERT(inner_ != nullptr);
}

// The base version drops the callback without ever calling it, so a caller can't count on being
// told of the end unless the stream overrides this.
void AsyncStream::WatchEnd(std::function<void(const Error&)>&& /*callback*/) {}

void AsyncStream::ReadAheadWhileIdle(uint64_t /*bytes*/,
                                     std::function<void(const Error&)>&& callback,
                                     const Clock::time_point& deadline) {
  // Without an override the byte count is ignored and this is a plain wait for readability.
  WatchRead(std::move(callback), deadline);
}

void DelegatingStream::Write(const std::shared_ptr<Buffers>& buffers,
                             std::function<void(const Error&)>&& callback,
                             const Clock::time_point& deadline) {
  inner_->Write(buffers, std::move(callback), GetDeadline(deadline));
}

void DelegatingStream::Read(const std::shared_ptr<Buffers>& buffers,
                            std::function<void(const Error&)>&& callback,
                            const Clock::time_point& deadline) {
  inner_->Read(buffers, std::move(callback), GetDeadline(deadline));
}

void DelegatingStream::WatchRead(std::function<void(const Error&)>&& callback,
                                 const Clock::time_point& deadline) {
  inner_->WatchRead(std::move(callback), GetDeadline(deadline));
}

void DelegatingStream::ReadAheadWhileIdle(uint64_t bytes,
                                          std::function<void(const Error&)>&& callback,
                                          const Clock::time_point& deadline) {
  // Forwarded explicitly, because the base version would lose `bytes` and never reach the inner
  // stream's own read-ahead.
  inner_->ReadAheadWhileIdle(bytes, std::move(callback), GetDeadline(deadline));
}

void DelegatingStream::WatchEnd(std::function<void(const Error&)>&& callback) {
  inner_->WatchEnd(std::move(callback));
}

void DelegatingStream::WatchWrite(std::function<void(const Error&)>&& callback,
                                  const Clock::time_point& deadline) {
  inner_->WatchWrite(std::move(callback), GetDeadline(deadline));
}

void DelegatingStream::SendFile(const FileRange& range,
                                std::function<void(const Error&)>&& callback,
                                const Clock::time_point& deadline) {
  inner_->SendFile(range, std::move(callback), GetDeadline(deadline));
}

void DelegatingStream::ReadFile(const FileRange& range,
                                std::function<void(const Error&)>&& callback,
                                const Clock::time_point& deadline) {
  inner_->ReadFile(range, std::move(callback), GetDeadline(deadline));
}

EndPoint DelegatingStream::GetPeer() {
  return inner_->GetPeer();
}

int DelegatingStream::GetHandle() {
  return inner_->GetHandle();
}

void DelegatingStream::Shutdown(const Error& reason) {
  inner_->Shutdown(reason);
}

void DelegatingStream::SetSendBufferSize(int size) {
  inner_->SetSendBufferSize(size);
}

void DelegatingStream::SetReceiveBufferSize(int size) {
  inner_->SetReceiveBufferSize(size);
}

Clock::time_point DelegatingStream::GetDeadline(const Clock::time_point& requested) {
  return inner_->GetDeadline(requested);
}

CustomTimeoutStream::CustomTimeoutStream(const std::shared_ptr<AsyncStream>& inner,
                                         uint64_t timeout)
    : DelegatingStream(inner), timeout_(timeout) {}

Clock::time_point CustomTimeoutStream::GetDeadline(const Clock::time_point& requested) {
  // The smallest time point stands for "no deadline given"; any other value, even one already
  // past, is kept. At now 100 with a timeout of 50, the marker becomes 150 and a request for 90
  // stays 90. When such wrappers are nested the outermost timeout wins, since the inner ones no
  // longer see the marker.
  if (requested == Clock::time_point::min()) {
    return AddTimeout(Clock::now(), timeout_);
  }
  return requested;
}

}  // namespace Kestrova::Network
