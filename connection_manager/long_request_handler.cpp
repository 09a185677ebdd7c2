#include "connection_manager/long_request_handler.h"

#include <mutex>
#include <utility>

#include "common/async/barrier.h"
#include "common/completion.h"
#include "common/trace.h"
#include "connection_manager/request.h"

namespace Kestrova {

LongRequestHandler::LongRequestHandler(std::function<void()> start) : start_(std::move(start)) {}

LongRequestHandler::~LongRequestHandler() {
  if (!stream_) {
    return;
  }
  KESTROVA_PRINT("Request handler died with not released connection.");
  const Error died = KESTROVA_ERROR(0x980009, "Request handler died.");
  // A destructor: whatever the stream throws stays here.
  const Error ignored =
      InvokeCatchingError([&] { stream_->Shutdown(MakeConnectionShutdownError(died)); });
  (void)ignored;
}

void LongRequestHandler::Start(const std::shared_ptr<Network::AsyncStream>& stream,
                               std::function<void()>&& release,
                               const std::shared_ptr<FinalizedJobGuard>& guard) {
  stream_ = stream;
  release_ = std::move(release);
  guard_ = guard;
  // A copy: the start step may replace or drop what the handler holds.
  const std::function<void()> start = start_;
  start();
}

void LongRequestHandler::ResetPendingCallback() {
  pending_ = [](const Error&) {
  };
}

void LongRequestHandler::Interact(std::function<void(TieSender&)> send,
                                  std::function<void(TieReceiver&)> receive,
                                  Completion&& completion) {
  if (IsConnectionClosed()) {
    // Whatever is still unread on the connection was sent before its end, and nothing sent
    // now is read.
    PostCompletion(std::move(completion), KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  const std::shared_ptr<Network::AsyncStream> stream = stream_;
  std::shared_ptr<TieSender> sender;
  std::shared_ptr<TieReceiver> receiver;
  // Both halves are built before either starts: a receive list that throws must not leave a
  // send half writing behind the caller's back, where the caller's next write would meet it.
  const Error raised = InvokeCatchingError([&] {
    sender = TieSender::Make();
    if (send) {
      send(*sender);
    }
    receiver = TieReceiver::Make();
    if (receive) {
      receive(*receiver);
    }
  });
  if (raised.GetCode() != 0) {
    PostCompletion(std::move(completion), raised);
    return;
  }
  const Async::Barrier barrier =
      Async::MakeBarrier(2, Async::FirstErrorCombiner, std::move(completion));

  // The first half to fail names the exchange's error: the other half then fails only because
  // of the shutdown, and its arrival may still reach the barrier first.
  struct FirstFailure {
    std::mutex mutex;
    Error error;
  };

  auto first_failure = std::make_shared<FirstFailure>();
  const auto half = [self = shared_from_this(), barrier, stream,
                     first_failure](const Error& error) {
    Error arrival = error;
    if (error.GetCode() != 0) {
      {
        const std::lock_guard<std::mutex> lock(first_failure->mutex);
        if (first_failure->error.GetCode() == 0) {
          first_failure->error = error;
        }
        arrival = first_failure->error;
      }
      // Fails the other half too, so that neither waits for a deadline on a connection
      // that is out of step.
      stream->Shutdown(MakeConnectionShutdownError(error));
    }
    PostCompletion(std::function<void(const Error&)>(barrier), arrival);
  };
  sender->BeginExecute(stream, half);
  receiver->BeginExecute(stream, half);
}

void LongRequestHandler::RespondFinally(std::shared_ptr<LongRequestHandler> handler,
                                        unsigned int code, bool keep_connection) {
  if (handler->pending_) {
    TakeCallback(handler->pending_)(Error());
  }
  const SendTieTask::Temporary<unsigned int> final_code{code};
  InteractWithClient(handler, std::tie(final_code), std::tuple<>(),
                     [handler, keep_connection](const Error& error) {
                       // A failed send has shut the connection down already.
                       if (error.GetCode() != 0 || !keep_connection) {
                         return;
                       }
                       handler->ReleaseConnection();
                     });
}

void LongRequestHandler::ReleaseConnection() {
  stream_.reset();
  if (pending_) {
    pending_ = nullptr;
    return;
  }
  const std::function<void()> release = release_;
  release();
}

}  // namespace Kestrova
