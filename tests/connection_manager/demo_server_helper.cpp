/*
 * Gives tests a server with scripted behaviour: requests that echo, wait, fail on demand or
 * exchange strings portion by portion, and two long handlers that loop over samples or container
 * messages. RegisterDemoRequests ties these to a manager, whose acceptors make a fresh request
 * object per connection. Delayed requests of one manager share a canceler, also kept in a global
 * map, so that stopping the manager can answer them before their timers fire. The long handlers
 * run as chains of callbacks, where one step starts the next read or write and the callback keeps
 * the handler alive.
 */
#include "demo_server_helper.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "common/allocator.h"
#include "common/exception.h"
#include "common/thread.h"
#include "connection_manager/field_tasks.h"
#include "data_streaming/socket_filters.h"

namespace Kestrova::Testing {

// The delayed requests of one server that have not answered yet.
class DelayCanceler {
 public:
  // Runs `completion` once, with success after `delay` or with "Canceled." at Cancel,
  // whichever comes first.
  void Delay(std::chrono::milliseconds delay, BasicRequest::Completion&& completion) {
    // Shared by the map and the timed task, so whichever of Cancel and the timer comes first can
    // take the completion and the other finds it gone.
    auto pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    uint64_t number = 0;
    bool canceled = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // The flag is read under the same lock as the insertion. A Delay racing with Cancel is
      // therefore either in the map before the swap or sees the flag; otherwise it could slip in
      // after the swap and wait out its full delay.
      canceled = canceled_;
      if (!canceled) {
        number = ++made_;
        pending_.emplace(number, pending);
      }
    }
    // Finished outside the lock, because the completion is foreign code and may come back into
    // this class, whose mutex is not recursive.
    if (canceled) {
      Finish(pending, MakeCanceled());
      return;
    }
    GetExecutionPool()->PostAfter(delay, [this_holder = weak_from_this_, pending, number] {
      // With the canceler gone there is no map entry left to erase, but the request must still be
      // answered below.
      if (const std::shared_ptr<DelayCanceler> self = this_holder.lock()) {
        self->Forget(number);
      }
      Finish(pending, Error());
    });
  }

  // Empties the map under the lock and answers outside it. The flag stays set, so a later Delay is
  // answered at once and a second Cancel finds nothing to do.
  void Cancel() {
    std::map<uint64_t, std::shared_ptr<Pending>> canceled;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      canceled_ = true;
      canceled.swap(pending_);
    }
    for (auto& [number, pending] : canceled) {
      Finish(pending, MakeCanceled());
    }
  }

  // Set by the maker, so the timed tasks need not keep the canceler alive.
  std::weak_ptr<DelayCanceler> weak_from_this_;

 private:
  // Has its own mutex because the timed task may outlive the canceler and so cannot rely on the
  // canceler's lock.
  struct Pending {
    std::mutex mutex;
    BasicRequest::Completion completion;
  };

  static Error MakeCanceled() { return KESTROVA_ERROR(0x980009, "Canceled."); }

  // Calls the completion if nobody did, and lets it (and the request it holds) go at once:
  // the timed task may keep `pending` for a long time.
  static void Finish(const std::shared_ptr<Pending>& pending, const Error& result) {
    BasicRequest::Completion completion;
    {
      const std::lock_guard<std::mutex> lock(pending->mutex);
      // Taken out under the lock and called after it, so just one caller gets it and the call
      // itself blocks nobody. The explicit null matters because a move need not leave the source
      // empty.
      completion = std::move(pending->completion);
      pending->completion = nullptr;
    }
    if (completion) {
      completion(result);
    }
  }

  // Erasing a number that Cancel has already swapped out does nothing.
  void Forget(uint64_t number) {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(number);
  }

  std::mutex mutex_;
  bool canceled_ = false;
  // The last number given out; the first request gets 1. As the map is ordered, Cancel answers
  // requests in the order they were added.
  uint64_t made_ = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
};

namespace {

// The cancelers of the servers that registered the demo types, by manager.
std::mutex g_cancelers_mutex;
std::map<const ConnectionManagerImpl*, std::shared_ptr<DelayCanceler>> g_cancelers;

std::shared_ptr<DelayCanceler> MakeCanceler(const ConnectionManagerImpl& manager) {
  auto canceler = std::make_shared<DelayCanceler>();
  // Must be set before the canceler is handed out: a Delay made earlier would capture an empty
  // pointer, and its timer could not remove the map entry.
  canceler->weak_from_this_ = canceler;
  const std::lock_guard<std::mutex> lock(g_cancelers_mutex);
  g_cancelers[&manager] = canceler;
  return canceler;
}

// An acceptor that makes a `Request` and executes it on the connection.
template <class Request>
ConnectionManagerImpl::Acceptor AcceptWith(ConnectionManagerImpl& manager) {
  // Holds the manager by reference, so the manager must outlive the acceptor.
  return [&manager](const std::shared_ptr<Network::AsyncStream>& stream,
                    const std::weak_ptr<Dispatcher>& dispatcher) {
    manager.ExecuteServerRequest(stream, dispatcher, std::make_shared<Request>(), nullptr);
  };
}

}  // namespace

EchoRequest::EchoRequest() {
  // The answer is the request's own string: nothing to do.
  SetHandler(std::function<void()>([] {}));
}

void EchoRequest::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, payload);
}

void EchoRequest::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, payload);
}

DelayedRequest::DelayedRequest(std::shared_ptr<DelayCanceler> canceler) {
  // The delay is read when the handler runs, not at construction, as the request body has yet to
  // fill it in. The request must stay alive until then because the handler holds a plain pointer
  // to it.
  SetHandler([this, canceler = std::move(canceler)](Completion completion) {
    if (canceler) {
      canceler->Delay(std::chrono::milliseconds(milliseconds), std::move(completion));
      return;
    }
    // Without a canceler the timer alone answers, and Cancel cannot shorten the wait.
    GetExecutionPool()->PostAfter(std::chrono::milliseconds(milliseconds),
                                  [completion = std::move(completion)] { completion(Error()); });
  });
}

void DelayedRequest::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, milliseconds, tag);
}

void DelayedRequest::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, tag);
}

FailRequest::FailRequest() {
  SetHandler([this](Completion completion) {
    // Code 0 asks for success; another value becomes the code of the error.
    if (code == 0) {
      completion(Error());
      return;
    }
    completion(KESTROVA_ERROR(code, "Demo request failed with code 0x%x1%.",
                              static_cast<unsigned long>(code)));
  });
}

void FailRequest::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, code);
}

// One class plays both ends, and serving_ picks the role. For portions "ab" and "cde" the server's
// total is 5, the client then asks 50 and the server answers 51.
EchoStreamRequest::EchoStreamRequest(bool serving) : serving_(serving) {
  SetStreamFunction([this](const std::shared_ptr<BaseTask>& task) { RunPortion(task, 0); });
  if (!serving_) {
    SetFirstContinuation([this](const Completion& completion) {
      ask = 10 * total;
      completion(Error());
    });
    SetSecondContinuation([this](const Completion& completion) {
      last_slot_ran = true;
      completion(Error());
    });
    return;
  }
  // Reads the fields when called, so it sees the values from the request body. It fails only if
  // the stage matches and the code is not 0.
  const auto fail_at = [this](unsigned int stage) {
    return fail_stage == stage && fail_code != 0
               ? KESTROVA_ERROR(fail_code, "Demo stream request failed with code 0x%x1%.",
                                static_cast<unsigned long>(fail_code))
               : Error();
  };
  SetHandler([this, fail_at](const Completion& completion) {
    // RunPortion sizes a vector by this number from the peer, so it has to be bounded before the
    // stream begins. Exactly kMaxPortions is still accepted.
    if (count > kMaxPortions) {
      completion(KESTROVA_ERROR(0x9880B0, "Too many portions: %1%.", count));
      return;
    }
    completion(fail_at(kFailAtResponse));
  });
  SetFirstContinuation([this, fail_at](const Completion& completion) {
    total = 0;
    for (const std::string& portion : portions) {
      total += portion.size();
    }
    completion(fail_at(kFailAfterStream));
  });
  SetSecondContinuation([this, fail_at](const Completion& completion) {
    answer = ask + 1;
    completion(fail_at(kFailAtFinal));
  });
}

void EchoStreamRequest::SerializeRequestBody(RequestTaskBase& task) {
  // Only the sender derives the count from its portions; the reader has none yet and takes the
  // number from the message.
  if (task.IsSending()) {
    count = static_cast<unsigned int>(portions.size());
  }
  SerializeFields(task, count, more, fail_stage, fail_code);
}

void EchoStreamRequest::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, count);
}

void EchoStreamRequest::AddStreamStep(RequestTaskBase& task) {
  // The step is told by the order of calls alone, so both ends must go through them alike. Without
  // `more`, the second and third steps add no field; the flag travels in the request body, so both
  // ends agree on that.
  switch (steps_++) {
    case 0:
      SerializeFields(task, total);
      return;
    case 1:
      if (more) {
        SerializeFields(task, ask);
      }
      return;
    default:
      if (more) {
        SerializeFields(task, answer);
      }
      return;
  }
}

// Handles one portion and calls itself for the next, so a single portion is under way at a time.
// The task completes once, on the first error or after the last portion.
void EchoStreamRequest::RunPortion(const std::shared_ptr<BaseTask>& task, std::size_t index) {
  if (index == 0) {
    // Sized before the first portion: the fields below refer into these vectors.
    (serving_ ? portions : echoes).resize(count);
  }
  // With a count of 0 this succeeds at once and nothing is transferred.
  if (index >= count) {
    task->Complete(Error());
    return;
  }
  // Client: send the portion, then read its echo; server: read it, then send it back. Each
  // tie is built when it starts: a sent string's length is taken as the tie is filled.
  const std::shared_ptr<Network::AsyncStream> stream = task->GetStream();
  const auto make_tie = [this, index](bool sending) -> std::shared_ptr<RequestTaskBase> {
    std::shared_ptr<RequestTaskBase> tie;
    if (sending) {
      tie = TieSender::Make();
    } else {
      tie = TieReceiver::Make();
    }
    // The server uses the same string for both directions, so it returns exactly what it read. The
    // client keeps the echo apart, so a test can compare the two.
    SerializeFields(*tie, serving_ || sending ? portions[index] : echoes[index]);
    return tie;
  };
  // The client's first tie sends and the server's receives; the second tie is the reverse. If both
  // ends began with the same direction, they could wait for each other.
  make_tie(!serving_)->BeginExecute(
      stream, [this, task, stream, index, make_tie](const Error& error) {
        if (error) {
          task->Complete(error);
          return;
        }
        make_tie(serving_)->BeginExecute(stream, [this, task, index](const Error& echoed) {
          if (echoed) {
            task->Complete(echoed);
            return;
          }
          RunPortion(task, index + 1);
        });
      });
}

void RegisterDemoRequests(ConnectionManagerImpl& manager) {
  manager.AddAcceptor(kEchoRequestId, AcceptWith<EchoRequest>(manager));
  // The canceler is made once, at registration, and given to each delayed request of this manager.
  // AcceptWith does not fit here because it passes no constructor argument.
  manager.AddAcceptor(kDelayedRequestId, [&manager, canceler = MakeCanceler(manager)](
                                             const std::shared_ptr<Network::AsyncStream>& stream,
                                             const std::weak_ptr<Dispatcher>& dispatcher) {
    manager.ExecuteServerRequest(stream, dispatcher, std::make_shared<DelayedRequest>(canceler),
                                 nullptr);
  });
  manager.AddAcceptor(kFailRequestId, AcceptWith<FailRequest>(manager));
  manager.AddAcceptor(kEchoStreamRequestId,
                      [&manager](const std::shared_ptr<Network::AsyncStream>& stream,
                                 const std::weak_ptr<Dispatcher>& dispatcher) {
                        manager.ExecuteServerRequest(
                            stream, dispatcher, std::make_shared<EchoStreamRequest>(true), nullptr);
                      });
  RegisterDemoLongRequests(manager);
}

// The entry is removed under the registry lock and canceled after it, so completions do not run
// while the registry is locked. An unknown manager, or a second call, has no effect. The acceptor
// still holds the canceler, so delayed requests arriving later are answered as canceled at once.
void CancelDemoRequests(const ConnectionManagerImpl& manager) {
  std::shared_ptr<DelayCanceler> canceler;
  {
    const std::lock_guard<std::mutex> lock(g_cancelers_mutex);
    const auto found = g_cancelers.find(&manager);
    if (found == g_cancelers.end()) {
      return;
    }
    canceler = std::move(found->second);
    g_cancelers.erase(found);
  }
  canceler->Cancel();
}

DemoConnectionManager::DemoConnectionManager(std::vector<Network::EndPoint> endpoints,
                                             int64_t keep_connection_time) {
  listen_list_ = std::move(endpoints);
  keep_connection_time_ = keep_connection_time;
}

void DemoConnectionManager::Stop() {
  // Comes first, so delayed requests are not still waiting for their timers when the base class
  // stops.
  CancelDemoRequests(*this);
  ConnectionManagerImpl::Stop();
}

// ---------------------------------------------------------------------------------------------

namespace {

// A sample over a fresh heap block of `capacity` bytes (a block of one byte for 0).
std::shared_ptr<DataSample> MakeDemoSample(unsigned int capacity) {
  std::shared_ptr<MemoryBuffer> buffer =
      std::make_shared<AllocatedBuffer>(capacity == 0 ? 1 : capacity);
  return std::make_shared<DataSample>(std::make_shared<MemoryBufferHolder>(std::move(buffer)), 0,
                                      capacity, false, false);
}

Error TooLargeCapacity(unsigned int capacity) {
  return KESTROVA_ERROR(0x9801D7, "Too large sample size: %1%. Buffer size: %2%", capacity,
                        kMaxDemoSampleCapacity);
}

}  // namespace

std::shared_ptr<SampleStreamHandler> SampleStreamHandler::Create(
    const std::shared_ptr<Network::AsyncStream>& /*stream*/) {
  return std::make_shared<SampleStreamHandler>();
}

// The start function must not run during construction: Self() needs a shared pointer that already
// owns the handler.
SampleStreamHandler::SampleStreamHandler()
    : LongRequestHandler([this] {
        InteractWithClient(Self(), std::tuple<>(), std::tie(capacity_, echo_, suppress_zeros_),
                           [self = Self()](const Error& error) { self->OnParameters(error); });
      }) {}

// Callbacks capture this pointer to keep the handler alive while a read or write is pending.
std::shared_ptr<SampleStreamHandler> SampleStreamHandler::Self() {
  return std::static_pointer_cast<SampleStreamHandler>(shared_from_this());
}

void SampleStreamHandler::OnParameters(const Error& error) {
  if (error.GetCode() != 0) {
    // The connection is shut already; the handler's end reports it.
    return;
  }
  ResetPendingCallback();
  // Checked before the allocation, so a client cannot ask for a larger block; the limit itself is
  // allowed.
  if (capacity_ > kMaxDemoSampleCapacity) {
    RespondFinally(Self(), TooLargeCapacity(capacity_).GetCode(), false);
    return;
  }
  sample_ = MakeDemoSample(capacity_);
  // Static because std::tie keeps a reference, which must stay valid until the asynchronous send
  // is done.
  static constexpr SendTieTask::Temporary<unsigned int> kAccepted{0};
  InteractWithClient(Self(), std::tie(kAccepted), std::tuple<>(),
                     [self = Self()](const Error& answered) { self->ReceiveNext(answered); });
}

// Also serves as the callback of the acceptance and of the echo, so a failed send ends the loop
// here.
void SampleStreamHandler::ReceiveNext(const Error& error) {
  if (error.GetCode() != 0) {
    RespondFinally(Self(), error.GetCode(), false);
    return;
  }
  // The last frame left its own size in the sample. After a 100-byte frame with capacity 4096, the
  // next one would otherwise find room for only 100.
  sample_->SetSize(capacity_);
  SampleReceiver receive(GetStream());
  receive(sample_, [self = Self()](const Error& received) { self->OnFrame(received); });
}

void SampleStreamHandler::OnFrame(const Error& error) {
  if (error.GetCode() != 0) {
    RespondFinally(Self(), error.GetCode(), false);
    return;
  }
  // An empty frame is the client's sign that the stream is over.
  if (sample_->GetSize() == 0) {
    RespondFinally(Self(), 0, true);
    return;
  }
  if (!echo_) {
    ReceiveNext(Error());
    return;
  }
  SampleSender send(GetStream(), suppress_zeros_);
  // The next receive waits for the send to finish, since both use the same sample. A throw from
  // the send is turned into an error and answered here, as the callback cannot be counted on then.
  const Error refused = InvokeCatchingError(
      [&] { send(sample_, [self = Self()](const Error& sent) { self->ReceiveNext(sent); }); });
  if (refused.GetCode() != 0) {
    RespondFinally(Self(), refused.GetCode(), false);
  }
}

std::shared_ptr<ContainerLoopHandler> ContainerLoopHandler::Create(
    const std::shared_ptr<Network::AsyncStream>& /*stream*/) {
  return std::make_shared<ContainerLoopHandler>();
}

ContainerLoopHandler::ContainerLoopHandler()
    : LongRequestHandler([this] {
        InteractWithClient(Self(), std::tuple<>(), std::tie(piece_size_),
                           [self = Self()](const Error& error) { self->OnParameters(error); });
      }) {}

std::shared_ptr<ContainerLoopHandler> ContainerLoopHandler::Self() {
  return std::static_pointer_cast<ContainerLoopHandler>(shared_from_this());
}

void ContainerLoopHandler::OnParameters(const Error& error) {
  if (error.GetCode() != 0) {
    return;
  }
  ResetPendingCallback();
  if (piece_size_ > kMaxDemoSampleCapacity) {
    RespondFinally(Self(), TooLargeCapacity(piece_size_).GetCode(), false);
    return;
  }
  sample_ = MakeDemoSample(piece_size_);
  NextMessage();
}

void ContainerLoopHandler::NextMessage() {
  // Captures plain `this` because the handler owns message_; a shared pointer would make the two
  // keep each other alive.
  message_ = std::make_shared<ContainerDeserializer<DemoContainerRequestSet, DemoContainerTraits>>(
      [this](unsigned char type, unsigned long size) -> std::shared_ptr<DeserializerBase> {
        // Remembered because OnStep needs the type after message_ has been dropped.
        type_ = type;
        switch (type) {
          case 0:
            return std::make_shared<DeserializerT<DataSample, void, void>>(sample_, size);
          case 1:
          case 2:
            return std::make_shared<DeserializerT<Void, void, void>>(size);
          default:
            // Leaves through Deserialize and is caught in Step, which reports it to the client.
            KESTROVA_THROW(0x98806E, "Unknown message. Type id: %1%",
                           static_cast<unsigned int>(type));
        }
      });
  Step();
}

// Deserialize puts the reads it needs into a fresh receiver, which then performs them. The result
// is passed along and acted on in OnStep, once the bytes have arrived.
void ContainerLoopHandler::Step() {
  sample_->SetSize(piece_size_);
  const std::shared_ptr<TieReceiver> receiver = TieReceiver::Make();
  SerializationResult result{};
  const Error failure = InvokeCatchingError([&] { result = message_->Deserialize(*receiver); });
  if (failure.GetCode() != 0) {
    // The client is sent the error first; the request then ends with the same code, whether or not
    // that answer got through.
    Answer(failure, [self = Self(), code = failure.GetCode()](const Error& /*answered*/) {
      RespondFinally(self, code, false);
    });
    return;
  }
  receiver->BeginExecute(
      GetStream(), [self = Self(), result](const Error& error) { self->OnStep(result, error); });
}

void ContainerLoopHandler::OnStep(SerializationResult result, const Error& error) {
  if (error.GetCode() != 0) {
    RespondFinally(Self(), error.GetCode(), false);
    return;
  }
  switch (result.status) {
    case SerializationStatus::NeedMore:
      Step();
      return;
    case SerializationStatus::PartReady:
      // Counted before the next step overwrites the sample. If a 10-byte message comes in pieces
      // of 4, 4 and 2, the first two are added here and the last one under Finished.
      count_ += sample_->GetSize();
      Step();
      return;
    case SerializationStatus::Finished:
      break;
  }
  message_.reset();
  // Type 0 adds data, type 1 asks for the count and goes on, and type 2 asks for it and ends. The
  // count is not set back in between: after messages of 10 and 5 bytes, each followed by type 1,
  // the answers are 10 and 15.
  switch (type_) {
    case 0:
      count_ += sample_->GetSize();
      NextMessage();
      return;
    case 1:
      Answer(Error(), [self = Self()](const Error& answered) {
        if (answered.GetCode() != 0) {
          RespondFinally(self, answered.GetCode(), false);
          return;
        }
        self->NextMessage();
      });
      return;
    // Only type 2 gets here, since the factory throws for unknown types.
    default:
      Answer(Error(), [self = Self()](const Error& answered) {
        RespondFinally(self, answered.GetCode(), answered.GetCode() == 0);
      });
      return;
  }
}

// Sends a failure as a type 0 message holding the error, or else the count as type 1. The value is
// copied into a shared object, so it does not depend on the handler's field during the write.
void ContainerLoopHandler::Answer(const Error& failure, std::function<void(const Error&)>&& then) {
  using Serializer = ContainerSerializer<DemoContainerAnswerSet, DemoContainerTraits>;
  std::shared_ptr<Serializer> serializer;
  if (failure.GetCode() != 0) {
    serializer = std::make_shared<Serializer>(
        [error = std::make_shared<const Error>(failure)](
            unsigned char& type, unsigned long budget) -> std::shared_ptr<SerializerBase> {
          type = 0;
          return std::make_shared<SerializerT<Error, void, void>>(error, budget);
        });
  } else {
    serializer = std::make_shared<Serializer>(
        [count = std::make_shared<const unsigned long>(count_)](
            unsigned char& type, unsigned long budget) -> std::shared_ptr<SerializerBase> {
          type = 1;
          return std::make_shared<SerializerT<unsigned long, void, void>>(count, budget);
        });
  }
  // The serializer stays alive until the answer is written: the tie references its header.
  Interact([serializer](TieSender& sender) { serializer->Serialize(sender); }, nullptr,
           [serializer, then = std::move(then)](const Error& error) { then(error); });
}

// These handlers do not use the canceler, so CancelDemoRequests leaves them alone.
void RegisterDemoLongRequests(ConnectionManagerImpl& manager) {
  manager.AddLongRequestAcceptor<SampleStreamHandler>();
  manager.AddLongRequestAcceptor<ContainerLoopHandler>();
}

}  // namespace Kestrova::Testing
