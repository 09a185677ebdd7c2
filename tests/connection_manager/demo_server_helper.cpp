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

void RegisterDemoRequests(ConnectionManagerImpl& manager) {
  manager.AddAcceptor(kEchoRequestId, AcceptWith<EchoRequest>(manager));
  manager.AddAcceptor(kDelayedRequestId, AcceptWith<DelayedRequest>(manager));
  manager.AddAcceptor(kFailRequestId, AcceptWith<FailRequest>(manager));
}

DemoConnectionManager::DemoConnectionManager(std::vector<Network::EndPoint> endpoints,
                                             int64_t keep_connection_time) {
  listen_list_ = std::move(endpoints);
  keep_connection_time_ = keep_connection_time;
}

}  // namespace Kestrova::Testing
