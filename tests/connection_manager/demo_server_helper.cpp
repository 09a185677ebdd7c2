#include "demo_server_helper.h"

#include <chrono>
#include <utility>

#include "common/exception.h"
#include "common/thread.h"
#include "connection_manager/field_tasks.h"

namespace Kestrova::Testing {
namespace {

// An acceptor that makes a `Request` and executes it on the connection.
template <class Request>
ConnectionManagerImpl::Acceptor AcceptWith(ConnectionManagerImpl& manager) {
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

DelayedRequest::DelayedRequest() {
  SetHandler([this](Completion completion) {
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
  const auto fail_at = [this](unsigned int stage) {
    return fail_stage == stage && fail_code != 0
               ? KESTROVA_ERROR(fail_code, "Demo stream request failed with code 0x%x1%.",
                                static_cast<unsigned long>(fail_code))
               : Error();
  };
  SetHandler([this, fail_at](const Completion& completion) {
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
  if (task.IsSending()) {
    count = static_cast<unsigned int>(portions.size());
  }
  SerializeFields(task, count, more, fail_stage, fail_code);
}

void EchoStreamRequest::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, count);
}

void EchoStreamRequest::AddStreamStep(RequestTaskBase& task) {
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

void EchoStreamRequest::RunPortion(const std::shared_ptr<BaseTask>& task, std::size_t index) {
  if (index == 0) {
    // Sized before the first portion: the fields below refer into these vectors.
    (serving_ ? portions : echoes).resize(count);
  }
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
    SerializeFields(*tie, serving_ || sending ? portions[index] : echoes[index]);
    return tie;
  };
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
  manager.AddAcceptor(kDelayedRequestId, AcceptWith<DelayedRequest>(manager));
  manager.AddAcceptor(kFailRequestId, AcceptWith<FailRequest>(manager));
  manager.AddAcceptor(kEchoStreamRequestId,
                      [&manager](const std::shared_ptr<Network::AsyncStream>& stream,
                                 const std::weak_ptr<Dispatcher>& dispatcher) {
                        manager.ExecuteServerRequest(
                            stream, dispatcher, std::make_shared<EchoStreamRequest>(true), nullptr);
                      });
}

DemoConnectionManager::DemoConnectionManager(std::vector<Network::EndPoint> endpoints,
                                             int64_t keep_connection_time) {
  listen_list_ = std::move(endpoints);
  keep_connection_time_ = keep_connection_time;
}

}  // namespace Kestrova::Testing
