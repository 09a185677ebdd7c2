/*
 * Carries one exchange over a connection of its own: Connect obtains the stream, Execute keeps the
 * release callback and runs the start function, and ReleaseConnection or Fail ends the hold. Both
 * endings empty the stream and release slots under the mutex, so whichever comes first decides
 * between reuse and shutdown. A recorded failure is never cleared and stops later Connect and
 * Execute steps.
 */
#include "connection_manager/long_request.h"

#include <utility>

#include "common/completion.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request.h"

namespace Kestrova {

LongRequest::LongRequest(StartFunction start) : start_(std::move(start)) {}

LongRequest::~LongRequest() = default;

void LongRequest::AttachJobGuard(std::shared_ptr<FinalizedJobGuard>&& guard) {
  const ScopedLock<Mutex> lock(&mutex_);
  guard_ = std::move(guard);
}

std::shared_ptr<FinalizedJobGuard> LongRequest::GetJobGuard() {
  const ScopedLock<Mutex> lock(&mutex_);
  return guard_;
}

void LongRequest::Connect(const std::function<std::shared_ptr<Network::AsyncStream>()>& connect) {
  const ScopedLock<Mutex> lock(&mutex_);
  if (failure_.GetCode() != 0) {
    throw failure_;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference)
  }
  stream_ = connect();
}

void LongRequest::Execute(ReleaseFunction&& release, Completion&& completion) {
  {
    const ScopedLock<Mutex> lock(&mutex_);
    if (failure_.GetCode() != 0) {
      PostCallback(std::move(completion), failure_);
      return;
    }
    release_ = std::move(release);
  }
  // Runs unlocked because the start function uses GetStream and ReleaseConnection, which take the
  // mutex. A Fail arriving just before this call does not stop it; GetStream then returns null.
  RunRequestHandler(start_, completion);
}

std::shared_ptr<Network::AsyncStream> LongRequest::GetStream() {
  const ScopedLock<Mutex> lock(&mutex_);
  return stream_;
}

void LongRequest::ReleaseConnection() {
  ReleaseFunction release;
  {
    const ScopedLock<Mutex> lock(&mutex_);
    release = TakeCallback(release_);
    stream_.reset();
  }
  // Outside the mutex: the supervisor takes its own lock, and a request waiting for the
  // connection may be handed it at once.
  if (release) {
    release();
  }
}

void LongRequest::Fail(const Error& error) {
  std::shared_ptr<Network::AsyncStream> stream;
  {
    const ScopedLock<Mutex> lock(&mutex_);
    if (failure_.GetCode() == 0) {
      failure_ = error;
    }
    // Moved out so that Shutdown runs without the mutex and a second Fail finds no stream to
    // close.
    stream = std::move(stream_);
    stream_.reset();
    // Dropped unrun: a connection in an unknown state never goes back to the pool.
    release_ = nullptr;
  }
  if (stream) {
    stream->Shutdown(MakeConnectionShutdownError(error));
  }
}

Error LongRequest::GetFailure() {
  const ScopedLock<Mutex> lock(&mutex_);
  return failure_;
}

}  // namespace Kestrova
