#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_manager/connection_manager.h"
#include "connection_manager/request.h"
#include "connection_manager/ties.h"
#include "network/end_point.h"

// A small RPC server for tests, the test client and the benchmarks: request types that answer
// at once, after a pause, or with a chosen failure, registered on any connection manager.
namespace Kestrova::Testing {

// Wire ids of the demo request types.
inline constexpr uint64_t kEchoRequestId = 0x00000000DE300001;
inline constexpr uint64_t kDelayedRequestId = 0x00000000DE300002;
inline constexpr uint64_t kFailRequestId = 0x00000000DE300003;

// Request body: a string (u32 length, bytes). Response body: the same string.
class EchoRequest : public BasicRequestT<kEchoRequestId> {
 public:
  EchoRequest();

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  std::string payload;
};

// Request body: u32 milliseconds, u64 tag. Response body: the tag, sent once the
// milliseconds have passed (a timed pool task: no worker waits).
class DelayedRequest : public BasicRequestT<kDelayedRequestId> {
 public:
  DelayedRequest();

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  unsigned int milliseconds = 0;
  unsigned long tag = 0;
};

// Request body: u32 code. The handler fails with that code (0 succeeds), so the response is
// the 12-byte header carrying it. No response body.
class FailRequest : public BasicRequestT<kFailRequestId> {
 public:
  FailRequest();

  void SerializeRequestBody(RequestTaskBase& task) override;

  unsigned int code = 0;
};

// Registers the demo types on `manager`, which must outlive its connections. Each request
// is executed with an empty completion, so its outcome is logged by the manager
// (OnRequestCompleted).
void RegisterDemoRequests(ConnectionManagerImpl& manager);

// A connection manager listening on `endpoints` (port 0 lets the system choose) with
// `keep_connection_time` nanoseconds as its connections' idle limit.
class DemoConnectionManager : public ConnectionManagerImpl {
 public:
  DemoConnectionManager(std::vector<Network::EndPoint> endpoints, int64_t keep_connection_time);
};

}  // namespace Kestrova::Testing
