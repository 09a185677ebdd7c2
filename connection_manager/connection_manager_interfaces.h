#pragma once

#include <functional>
#include <memory>

#include "common/exception.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/request.h"
#include "network/async_stream.h"
#include "network/end_point.h"

namespace Kestrova {

// The seams between the connection managers and the objects that work for them. Supervisors
// and dispatchers hold plain, non-owning pointers to these, so they can be made (and tested)
// before or without the managers; a manager outlives everything that holds its pointer, since
// it shuts its supervisors and connections down before it is destroyed.

// What a sender of client requests calls.
class ClientConnectionManagerInterface {
 public:
  ClientConnectionManagerInterface() = default;
  ClientConnectionManagerInterface(const ClientConnectionManagerInterface&) = delete;
  ClientConnectionManagerInterface& operator=(const ClientConnectionManagerInterface&) = delete;

  // Sends `request` to `endpoint` and calls `completion` exactly once with the outcome.
  virtual void ExecuteClientRequest(const Network::EndPoint& endpoint,
                                    std::shared_ptr<BasicRequest>&& request,
                                    std::function<void(const Error&)>&& completion) = 0;
  // The same for a long request.
  virtual void ExecuteClientRequest(const Network::EndPoint& endpoint,
                                    std::shared_ptr<LongRequest> request,
                                    std::function<void(const Error&)>&& completion) = 0;

  virtual ~ClientConnectionManagerInterface() = default;
};

// What a client-side supervisor calls to open a connection to its endpoint.
class ConnectorInterface {
 public:
  using ConnectCallback =
      std::function<void(const std::shared_ptr<Network::AsyncStream>&, const Error&)>;

  ConnectorInterface() = default;
  ConnectorInterface(const ConnectorInterface&) = delete;
  ConnectorInterface& operator=(const ConnectorInterface&) = delete;
  virtual ~ConnectorInterface() = default;

  // Starts an outbound connection and returns its stream at once; `callback` is called once,
  // later, with that stream and the connect's outcome (code 0 when the stream is usable).
  virtual std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& endpoint,
                                                        ConnectCallback callback) = 0;
};

// What a server-side response dispatcher calls to hand an accepted connection back.
class AcceptorInterface {
 public:
  AcceptorInterface() = default;
  AcceptorInterface(const AcceptorInterface&) = delete;
  AcceptorInterface& operator=(const AcceptorInterface&) = delete;
  virtual ~AcceptorInterface() = default;

  // Arms the read of the next request type id on `stream`. `dispatcher` names the response
  // dispatcher that already serves the connection; empty when there is none.
  virtual void ServeStream(const std::shared_ptr<Network::AsyncStream>& stream,
                           std::weak_ptr<Dispatcher> dispatcher) = 0;
};

}  // namespace Kestrova
