#include "connection_manager/response_dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/thread.h"
#include "common/trace.h"
#include "connection_manager/request_task.h"
#include "connection_manager/stream_response_dispatcher.h"
#include "connection_manager/tasks.h"
#include "connection_manager/ties.h"
#include "network/buffers.h"

namespace Kestrova {
namespace {

// The tie that carries the whole of a response, or null when the response's task has other
// steps (they must run, in order, before anything behind it is sent) or nothing to write.
const SendTieTask* SoleTie(const RequestTaskBase& task) {
  if (task.ChildCount() != 1) {
    return nullptr;
  }
  const BasicTask& child = *task.LastChild();
  if (typeid(child) != typeid(SendTieTask)) {
    return nullptr;
  }
  const auto& tie = dynamic_cast<const SendTieTask&>(child);
  if (!tie.IsEmpty() || tie.Pieces().empty()) {
    return nullptr;
  }
  return &tie;
}

void AppendPieces(Network::Buffers& buffers, const SendTieTask& tie) {
  for (const ConstBuffer& piece : tie.Pieces()) {
    buffers.Append(piece);
  }
}

}  // namespace

ResponseDispatcher::ResponseDispatcher(const std::shared_ptr<Network::AsyncStream>& stream,
                                       AcceptorInterface* acceptor, uint64_t limit,
                                       std::shared_ptr<std::atomic<bool>> closed)
    : stream_(stream),
      acceptor_(acceptor),
      closed_(closed ? std::move(closed) : std::make_shared<std::atomic<bool>>(false)),
      semaphore_(std::make_shared<Async::Semaphore>(GetExecutionPool(), limit)) {}

std::shared_ptr<ResponseDispatcher> ResponseDispatcher::SharedSelf() {
  return std::static_pointer_cast<ResponseDispatcher>(shared_from_this());
}

void ResponseDispatcher::ExecuteRequest(std::shared_ptr<BasicRequest>&& request,
                                        Completion&& completion) {
  StreamPtr stream = stream_.lock();
  // Relaxed: a request that slips past a shutdown racing with it is failed by the shut stream
  // (its read) or by the shut pipeline (its response), never lost. The connection's end,
  // which another party may have set, is refused too: what is read after it was sent before.
  if (!stream || stopping_.load(std::memory_order_relaxed) ||
      closed_->load(std::memory_order_acquire)) {
    PostCallback(std::move(completion), KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  request->AttachCancelFlag(closed_);
  request->AttachBudget([weak = std::weak_ptr<ResponseDispatcher>(SharedSelf())](
                            const BasicRequest* asking, uint64_t bytes, uint64_t held,
                            BasicRequest::RoomResume&& resume) {
    const std::shared_ptr<ResponseDispatcher> self = weak.lock();
    if (!self) {
      return BasicRequest::AnswerRoom::kHeld;
    }
    return self->HoldAnswerBytes(asking, bytes, held, std::move(resume));
  });
  request->AttachWalkSlots(
      [weak = std::weak_ptr<ResponseDispatcher>(SharedSelf())](WalkSlots::Walk&& walk) {
        const std::shared_ptr<ResponseDispatcher> self = weak.lock();
        if (!self) {
          // Only a request whose connection has gone is left without its dispatcher.
          walk(nullptr);
          return;
        }
        self->TakeWalkSlot(std::move(walk));
      });
  const bool started = semaphore_->Execute(
      [self = SharedSelf(), request = std::move(request),
       stream = std::move(stream)](std::function<void(const Error&)>&& admitted) mutable {
        self->ReadRequest(std::move(request), std::move(admitted), std::move(stream));
      },
      std::move(completion));
  if (!started) {
    // Every permit is taken: nothing reads the connection until one comes back. The body read
    // of this request, once admitted, takes the watch's place (or finds it refused, when it
    // came first).
    if (const StreamPtr waiting = stream_.lock()) {
      WatchWhilePaused(waiting);
    }
  }
}

void ResponseDispatcher::ReadRequest(RequestPtr request, Completion completion, StreamPtr stream) {
  if (IsClosing()) {
    // Admitted after the connection ended: nothing is read or run for it, and its permit goes
    // back with the completion.
    PostCallback(std::move(completion), KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  std::shared_ptr<RequestTaskBase> task;
  try {
    task = RequestTaskT<true, false>::Make(request);
  } catch (const Error& error) {
    // Runs as a pool task: thrown on, the completion and its permit would be lost for good.
    Fail(std::move(completion), stream, error);
    return;
  }
  // Each of these callbacks runs once, so it hands its request, completion and stream on by
  // moving them: a copy of a completion clones every completion it wraps. The tree counts what
  // it reads into the request (its whole input once it has succeeded).
  task->BeginExecute(stream, [self = SharedSelf(), request, completion = std::move(completion),
                              stream](const Error& error) mutable {
    const uint64_t bytes = request->GetInputBytes();
    self->InputReceived(std::move(request), std::move(completion), std::move(stream), error, bytes);
  });
}

ResponseDispatcher::Completion ResponseDispatcher::HoldAndContinue(uint64_t bytes,
                                                                   Completion&& completion,
                                                                   const StreamPtr& stream) {
  bool pause = false;
  {
    const std::lock_guard<std::mutex> lock(budget_mutex_);
    held_bytes_ += bytes;
    ++held_requests_;
    // Always at least one request, whatever its size.
    pause = held_bytes_ > kByteBudget && held_requests_ > 1;
    if (pause) {
      paused_ = stream;
      // Under the budget's lock, so that the read of a resume (ReleaseBytes takes paused_
      // under it) comes after the watch and takes its place.
      WatchWhilePaused(stream);
    }
  }
  if (!pause) {
    ContinueReading(stream);
  }
  return [self = SharedSelf(), bytes, completion = std::move(completion)](const Error& error) {
    self->ReleaseBytes(bytes, 1);
    completion(error);
  };
}

void ResponseDispatcher::WatchWhilePaused(const StreamPtr& stream) {
  // Nobody reads a paused connection, and its writer may be idle, waiting for the next answer
  // in order. Unwatched, a client that went away would be noticed only at that write, and its
  // held requests would run on for nobody until then.
  const Error refused = InvokeCatchingError([this, &stream] {
    stream->ReadAheadWhileIdle(
        kIdleReadAheadBytes,
        [weak_self = std::weak_ptr<ResponseDispatcher>(SharedSelf()),
         weak_stream = std::weak_ptr<Network::AsyncStream>(stream)](const Error& error) {
          // Success: the resumed read took the watch's place. A read under way (0x9800FA)
          // watches the connection itself.
          if (error.GetCode() == 0 || error.GetCode() == 0x9800FA) {
            return;
          }
          if (const std::shared_ptr<ResponseDispatcher> self = weak_self.lock()) {
            self->ShutdownStream(weak_stream.lock(), error);
          }
        },
        Clock::time_point::max());
  });
  // A stream that cannot be watched is noticed at its next read or write, as before.
  static_cast<void>(refused);
}

ResponseDispatcher::Completion ResponseDispatcher::HoldResponse(uint64_t bytes,
                                                                Completion&& completion) {
  {
    const std::lock_guard<std::mutex> lock(budget_mutex_);
    held_bytes_ += bytes;
    built_bytes_ += bytes;
  }
  return [self = SharedSelf(), bytes, completion = std::move(completion)](const Error& error) {
    self->ReleaseBytes(bytes, 0, bytes);
    completion(error);
  };
}

uint64_t ResponseDispatcher::ResponseHeldBytes(const RequestTaskBase& task, uint64_t answer_bytes) {
  // The pieces of the ties view the request's fields (or copies the ties own); steps that are
  // not ties produce their bytes as they run and hold none before. A handler that counted its
  // answer counted what its fields hold, which the views only show a part of.
  uint64_t viewed = 0;
  uint64_t lists = 0;
  for (std::size_t index = 0; index < task.ChildCount(); ++index) {
    const BasicTask& child = *task.Child(index);
    if (typeid(child) != typeid(SendTieTask)) {
      continue;
    }
    const auto& tie = dynamic_cast<const SendTieTask&>(child);
    lists += tie.HeldBytes();
    for (const ConstBuffer& piece : tie.Pieces()) {
      viewed += piece.Size();
    }
  }
  return std::max(viewed + lists, answer_bytes);
}

void ResponseDispatcher::ReleaseBytes(uint64_t bytes, uint64_t requests, uint64_t built) {
  StreamPtr resumed;
  std::vector<BasicRequest::RoomResume> room;
  {
    const std::lock_guard<std::mutex> lock(budget_mutex_);
    held_bytes_ -= bytes;
    held_requests_ -= requests;
    built_bytes_ -= built;
    if (paused_ && (held_bytes_ <= kByteBudget || held_requests_ <= 1)) {
      resumed = std::move(paused_);
      paused_ = nullptr;
    }
    TakeRoomFor(room);
  }
  PostResumes(room, true);
  // A connection that is being closed is not read again.
  if (resumed && !stopping_.load(std::memory_order_relaxed)) {
    ContinueReading(resumed);
  }
}

bool ResponseDispatcher::AnswerFits(const void* key, uint64_t bytes, uint64_t held) {
  // Every answer being built may be waiting, each holding part of the budget: one of them, the
  // grower, must still be able to finish, and then only what the client has not read stops
  // it. The others share half of the budget, so that all of them together stay within one
  // and a half budgets at worst, and within one while the grower's answer fits in half.
  if (grower_ == key || (grower_ == nullptr && held_bytes_ + bytes > kByteBudget / 2)) {
    grower_ = key;
    return built_bytes_ + held + bytes <= kByteBudget;
  }
  return held_bytes_ + bytes <= kByteBudget / 2;
}

void ResponseDispatcher::TakeRoomFor(std::vector<BasicRequest::RoomResume>& resumed) {
  // In order: a later, smaller answer does not pass the ones waiting before it.
  std::size_t taken = 0;
  for (; taken < room_waiters_.size(); ++taken) {
    RoomWaiter& waiter = room_waiters_[taken];
    if (!AnswerFits(waiter.key, waiter.bytes, waiter.held)) {
      break;
    }
    held_bytes_ += waiter.bytes;
    resumed.push_back(std::move(waiter.resume));
  }
  room_waiters_.erase(room_waiters_.begin(),
                      room_waiters_.begin() + static_cast<std::ptrdiff_t>(taken));
}

void ResponseDispatcher::PostResumes(std::vector<BasicRequest::RoomResume>& resumed, bool counted) {
  for (BasicRequest::RoomResume& resume : resumed) {
    GetExecutionPool()->Post(
        [resume = std::move(resume), counted] { RunPoolTask([&] { resume(counted); }); });
  }
}

BasicRequest::AnswerRoom ResponseDispatcher::HoldAnswerBytes(const void* key, uint64_t bytes,
                                                             uint64_t held,
                                                             BasicRequest::RoomResume&& resume) {
  if (held + bytes > kByteBudget) {
    return BasicRequest::AnswerRoom::kRefused;
  }
  const std::lock_guard<std::mutex> lock(budget_mutex_);
  // Closed, nobody reads the answer: its handler ends at its next look at the connection.
  if (IsClosing() || ((room_waiters_.empty() || grower_ == key) && AnswerFits(key, bytes, held))) {
    held_bytes_ += bytes;
    return BasicRequest::AnswerRoom::kHeld;
  }
  RoomWaiter waiter{key, bytes, held, std::move(resume)};
  if (grower_ == key) {
    // Behind the others it would wait for them, and they for it.
    room_waiters_.insert(room_waiters_.begin(), std::move(waiter));
  } else {
    room_waiters_.push_back(std::move(waiter));
  }
  return BasicRequest::AnswerRoom::kWait;
}

void ResponseDispatcher::EndAnswer(const void* key) {
  std::vector<BasicRequest::RoomResume> room;
  {
    const std::lock_guard<std::mutex> lock(budget_mutex_);
    // A handler that completed some other way while it waited is not resumed any more.
    std::erase_if(room_waiters_, [key](const RoomWaiter& waiter) { return waiter.key == key; });
    if (grower_ != key) {
      return;
    }
    grower_ = nullptr;
    TakeRoomFor(room);
  }
  PostResumes(room, true);
}

void ResponseDispatcher::TakeWalkSlot(WalkSlots::Walk&& walk) {
  std::shared_ptr<WalkSlots> slots;
  {
    const std::lock_guard<std::mutex> lock(budget_mutex_);
    if (!walk_slots_) {
      walk_slots_ = std::make_shared<WalkSlots>(kWalkSlots);
    }
    slots = walk_slots_;
  }
  // Looked at after the slots were noted: a shutdown that set stopping_ before then closes them
  // here, and one that comes later finds them noted and closes them itself.
  if (IsClosing()) {
    slots->Close();
  }
  slots->Take(std::move(walk));
}

void ResponseDispatcher::InputReceived(RequestPtr request, Completion completion, StreamPtr stream,
                                       const Error& error, uint64_t bytes) {
  if (error.GetCode() != 0) {
    Fail(std::move(completion), stream, error);
    return;
  }
  if (IsClosing()) {
    // Read in full just before the connection ended: it never starts.
    PostCallback(std::move(completion), KESTROVA_ERROR(0x980009, "Canceled."));
    return;
  }
  if (IsStream() != request->IsStream()) {
    // Answered, so the client learns why; the connection is not handed back, so it closes once
    // that answer is written and nothing else holds it.
    OnExecuted(std::move(request), std::move(completion), std::move(stream),
               KESTROVA_ERROR(0x980195, "Wrong request type."));
    return;
  }
  if (!request->IsStream()) {
    // The next type id is read while this request executes, unless the connection holds too
    // many bytes already.
    completion = HoldAndContinue(bytes, std::move(completion), stream);
  }
  try {
    request->SetPeer(stream->GetPeer());
  } catch (const Error& peer_error) {
    Fail(std::move(completion), stream, peer_error);
    return;
  }
  const BasicRequest::Handler handler = request->TakeHandler();
  running_handlers_.fetch_add(1, std::memory_order_relaxed);
  RunRequestHandler(handler, [self = SharedSelf(), request, completion = std::move(completion),
                              stream](const Error& outcome) mutable {
    self->running_handlers_.fetch_sub(1, std::memory_order_relaxed);
    self->OnExecuted(request, std::move(completion), std::move(stream), outcome);
    // The answer is built and counted as such by now (or dropped): what its handler counted
    // while building it goes back, and it grows no more. Most requests never asked.
    if (request->AskedForRoom()) {
      const uint64_t built = request->TakeHeldAnswerBytes();
      if (built != 0) {
        self->ReleaseBytes(built, 0);
      }
      self->EndAnswer(request.get());
    }
  });
}

void ResponseDispatcher::StoreResult(BasicRequest& request, const Error& error) {
  request.GetResult() = error.GetCode() != 0 ? request.MapResultCode(error.GetCode()) : 0;
}

void ResponseDispatcher::WriteResponse(RequestPtr request, Completion completion,
                                       StreamPtr stream) {
  std::shared_ptr<RequestTaskBase> task;
  Error build_error;
  try {
    task = RequestTaskT<true, true>::Make(request);
  } catch (const Error& error) {
    build_error = error;
  }
  WriteResponse(std::move(request), std::move(completion), std::move(stream), std::move(task),
                build_error);
}

void ResponseDispatcher::WriteResponse(RequestPtr request, Completion completion, StreamPtr stream,
                                       std::shared_ptr<RequestTaskBase> task,
                                       const Error& build_error) {
  std::shared_ptr<ResponseDispatcher> self = SharedSelf();
  if (!task) {
    // A response that cannot be built (a field refused) ends as a write that failed, posted as
    // a write's end always is: the failure path must not run inside the step that wrote.
    GetExecutionPool()->Post([self = std::move(self), request = std::move(request),
                              completion = std::move(completion), stream = std::move(stream),
                              build_error]() mutable {
      self->ResponseSent(std::move(request), std::move(completion), std::move(stream), build_error);
    });
    return;
  }
  task->BeginExecute(stream, [self = std::move(self), request, completion = std::move(completion),
                              stream](const Error& error) mutable {
    self->ResponseSent(std::move(request), std::move(completion), std::move(stream), error);
  });
}

void ResponseDispatcher::Fail(Completion completion, const StreamPtr& stream, const Error& error) {
  PostCallback(std::move(completion), error);
  ShutdownStream(stream, error);
}

void ResponseDispatcher::ShutdownStream(const StreamPtr& stream, const Error& error) {
  // Several failures may race here: the stream is shut once.
  if (stopping_.exchange(true)) {
    return;
  }
  closed_->store(true, std::memory_order_release);
  if (stream) {
    stream->Shutdown(error);
  }
  // The answers waiting for room, and the walks waiting for a slot, go on, to see the end and
  // stop.
  std::vector<BasicRequest::RoomResume> room;
  std::shared_ptr<WalkSlots> slots;
  {
    const std::lock_guard<std::mutex> lock(budget_mutex_);
    for (RoomWaiter& waiter : room_waiters_) {
      room.push_back(std::move(waiter.resume));
    }
    room_waiters_.clear();
    slots = walk_slots_;
  }
  PostResumes(room, false);
  if (slots) {
    slots->Close();
  }
}

void ResponseDispatcher::Shutdown(const Error& error) {
  ShutdownStream(stream_.lock(), error);
}

ShortResponseDispatcher::ShortResponseDispatcher(
    const std::shared_ptr<Network::AsyncStream>& stream, AcceptorInterface* acceptor,
    uint64_t limit, std::shared_ptr<std::atomic<bool>> closed)
    : ResponseDispatcher(stream, acceptor, limit, std::move(closed)) {}

void ShortResponseDispatcher::ContinueReading(const StreamPtr& stream) {
  Acceptor()->ServeStream(stream, weak_from_this());
}

struct ShortResponseDispatcher::Batch {
  std::vector<Response> responses;
  Response next;
  // Views into the responses' tasks, which keep the bytes alive until the write is done.
  std::shared_ptr<Network::Buffers> buffers = std::make_shared<Network::BuffersImpl>(nullptr, 0);
};

ShortResponseDispatcher::Response ShortResponseDispatcher::Build(RequestPtr&& request,
                                                                 Completion&& completion) {
  Response response{std::move(request), std::move(completion), nullptr, Error()};
  try {
    response.task = RequestTaskT<true, true>::Make(response.request);
  } catch (const Error& error) {
    response.build_error = error;
  }
  return response;
}

void ShortResponseDispatcher::WriteFrom(Response first, const StreamPtr& stream) {
  const SendTieTask* tie = first.task ? SoleTie(*first.task) : nullptr;
  if (tie == nullptr) {
    WriteResponse(std::move(first.request), std::move(first.completion), stream,
                  std::move(first.task), first.build_error);
    return;
  }
  auto batch = std::make_shared<Batch>();
  AppendPieces(*batch->buffers, *tie);
  batch->responses.push_back(std::move(first));
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (queue_ && !queue_->empty()) {
      batch->next = std::move(queue_->front());
      queue_->pop_front();
      tie = batch->next.task ? SoleTie(*batch->next.task) : nullptr;
      if (tie == nullptr) {
        break;
      }
      AppendPieces(*batch->buffers, *tie);
      batch->responses.push_back(std::move(batch->next));
      batch->next = Response();
    }
  }

  std::shared_ptr<ShortResponseDispatcher> self =
      std::static_pointer_cast<ShortResponseDispatcher>(SharedSelf());
  try {
    stream->Write(
        batch->buffers,
        [self, batch, stream](const Error& error) { self->BatchSent(batch, stream, error); },
        BaseTask::kDefaultDeadline);
  } catch (const Error& error) {
    // A write the stream refuses to start has no completion: it fails on the pool, as a
    // write that failed later would, rather than inside the step that started it.
    GetExecutionPool()->Post(
        [self = std::move(self), batch, stream, error] { self->BatchSent(batch, stream, error); });
  }
}

void ShortResponseDispatcher::WriteNext(const StreamPtr& stream, bool wait_for_handlers) {
  Response next;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_ || queue_->empty()) {
      if (!wait_for_handlers || RunningHandlers() == 0) {
        writing_ = false;
        return;
      }
    } else {
      next = std::move(queue_->front());
      queue_->pop_front();
    }
  }
  if (next.request) {
    WriteFrom(std::move(next), stream);
    return;
  }
  auto self = std::static_pointer_cast<ShortResponseDispatcher>(SharedSelf());
  try {
    GetExecutionPool()->PostBehindQueued([self, stream] { self->WriteNext(stream); });
  } catch (...) {
    // The writer must not stay busy for a task that will never run.
    WriteNext(stream);
  }
}

void ShortResponseDispatcher::CompleteSent(std::vector<Response>& responses) {
  if (responses.size() == 1) {
    PostCallback(std::move(responses.front().completion), Error());
    return;
  }
  // One task for the whole batch, each completion still run (and its throw caught) on its
  // own: a task per completion would wake a sleeping worker for each one past the first,
  // and those workers would only fight over this connection's locks for a few instructions
  // of work each.
  std::vector<Completion> completions;
  completions.reserve(responses.size());
  for (Response& response : responses) {
    if (response.completion) {
      completions.push_back(std::move(response.completion));
    }
  }
  if (completions.empty()) {
    return;
  }
  GetExecutionPool()->Post([completions = std::move(completions)]() mutable {
    for (Completion& completion : completions) {
      RunPoolTask([&completion] { completion(Error()); });
      // Gone before the next one runs, as its own task would be: it may hold the last
      // reference to its request, and the permit's release behind it may post.
      completion = nullptr;
    }
  });
}

void ShortResponseDispatcher::BatchSent(const std::shared_ptr<Batch>& batch,
                                        const StreamPtr& stream, const Error& error) {
  if (error.GetCode() != 0) {
    for (Response& response : batch->responses) {
      PostCallback(std::move(response.completion), error);
    }
    if (batch->next.request) {
      PostCallback(std::move(batch->next.completion), error);
    }
    ShutdownStream(stream, error);
    return;
  }
  CompleteSent(batch->responses);
  if (batch->next.request) {
    WriteFrom(std::move(batch->next), stream);
  } else {
    WriteNext(stream, /*wait_for_handlers=*/true);
  }
}

void ShortResponseDispatcher::ShutdownStream(const StreamPtr& stream, const Error& error) {
  // Taken out first: the completions are only posted, but the queue is left empty whatever a
  // post throws.
  std::optional<std::deque<Response>> failed;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stored_error_ = error;
    failed.swap(queue_);
  }
  if (failed) {
    for (Response& response : *failed) {
      PostCallback(std::move(response.completion), error);
    }
  }
  ResponseDispatcher::ShutdownStream(stream, error);
}

void ShortResponseDispatcher::OnExecuted(RequestPtr request, Completion completion,
                                         StreamPtr stream, const Error& error) {
  StoreResult(*request, error);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stored_error_.GetCode() != 0) {
      // The connection has ended: the answer is not even built.
      PostCallback(std::move(completion), stored_error_);
      return;
    }
  }
  // Built now, outside the lock, so the bytes it holds count while it waits for the writer.
  Response response = Build(std::move(request), std::move(completion));
  if (response.task) {
    response.completion =
        HoldResponse(ResponseHeldBytes(*response.task, response.request->HeldAnswerBytes()),
                     std::move(response.completion));
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stored_error_.GetCode() != 0) {
      PostCallback(std::move(response.completion), stored_error_);
      return;
    }
    if (writing_) {
      if (!queue_) {
        queue_.emplace();
      }
      queue_->push_back(std::move(response));
      return;
    }
    writing_ = true;
  }
  WriteFrom(std::move(response), stream);
}

void ShortResponseDispatcher::ResponseSent(RequestPtr /*request*/, Completion completion,
                                           StreamPtr stream, const Error& error) {
  if (error.GetCode() != 0) {
    Fail(std::move(completion), stream, error);
    return;
  }
  PostCallback(std::move(completion), Error());
  WriteNext(stream);
}

std::shared_ptr<ResponseDispatcher> MakeResponseDispatcher(
    bool is_stream, const std::shared_ptr<Network::AsyncStream>& stream,
    AcceptorInterface* acceptor, uint64_t limit, std::shared_ptr<std::atomic<bool>> closed) {
  if (is_stream) {
    return std::make_shared<StreamResponseDispatcher>(stream, acceptor, limit, std::move(closed));
  }
  return std::make_shared<ShortResponseDispatcher>(stream, acceptor, limit, std::move(closed));
}

}  // namespace Kestrova
