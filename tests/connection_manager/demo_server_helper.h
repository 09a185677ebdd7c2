#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_manager/connection_manager.h"
#include "connection_manager/long_request_handler.h"
#include "connection_manager/request.h"
#include "connection_manager/serialization.h"
#include "connection_manager/ties.h"
#include "data_streaming/data_sample.h"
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

class DelayCanceler;

// Request body: u32 milliseconds, u64 tag. Response body: the tag, sent once the
// milliseconds have passed (a timed pool task: no worker waits). When its server stops first
// (CancelDemoRequests) it fails with 0x980009 "Canceled." instead, so no delay holds a stop.
class DelayedRequest : public BasicRequestT<kDelayedRequestId> {
 public:
  // `canceler`: the server's, or none (the request then only waits).
  explicit DelayedRequest(std::shared_ptr<DelayCanceler> canceler = nullptr);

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

inline constexpr uint64_t kEchoStreamRequestId = 0x00000000DE300004;

// A stream request whose stream part echoes portions of text. The exchange, each integer
// little-endian:
//
// | block              | direction        | bytes                                              |
// |--------------------|------------------|----------------------------------------------------|
// | request body       | client to server | u32 portion count, bool more (1 byte), u32 fail     |
// |                    |                  | stage, u32 fail code                               |
// | response body      | server to client | u32 portion count (after code 0)                   |
// | stream part        | both             | per portion: the client's string (u32 length,      |
// |                    |                  | bytes), then the server's echo of it               |
// | post-stream answer | server to client | u64 total of the portion lengths (after code 0)    |
// | post-stream ask    | client to server | u64 ask, only when `more`                          |
// | final              | server to client | u64 ask + 1, only when `more` (after code 0)       |
//
// The server fails with `fail_code` at its handler (stage kFailAtResponse), its first
// continuation (kFailAfterStream) or its second (kFailAtFinal). The client's first slot sets
// ask = 10 * total; its second slot (run when no final code comes) notes that it ran.
class EchoStreamRequest : public BaseRequestT<kEchoStreamRequestId, StreamRequest> {
 public:
  static constexpr unsigned int kFailAtResponse = 1;
  static constexpr unsigned int kFailAfterStream = 2;
  static constexpr unsigned int kFailAtFinal = 3;
  // More portions than this are refused by the server's handler.
  static constexpr unsigned int kMaxPortions = 1024;

  // `serving`: the server's object (made by the demo acceptor), else the client's.
  explicit EchoStreamRequest(bool serving = false);

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;
  void AddStreamStep(RequestTaskBase& task) override;

  // Client: the portions to send. Server: the portions received.
  std::vector<std::string> portions;
  // Client: the echoes received.
  std::vector<std::string> echoes;
  bool more = false;
  unsigned int fail_stage = 0;
  unsigned int fail_code = 0;
  unsigned int count = 0;
  unsigned long total = 0;
  unsigned long ask = 0;
  unsigned long answer = 0;
  bool last_slot_ran = false;

 private:
  // One portion each way, then the next, until all have been echoed; ends `task` then.
  void RunPortion(const std::shared_ptr<BaseTask>& task, std::size_t index);

  const bool serving_;
  // How many steps have run: the post-stream answer, the ask, the final block.
  int steps_ = 0;
};

// Registers the demo types on `manager`, which must outlive its connections. Each request
// is executed with an empty completion, so its outcome is logged by the manager
// (OnRequestCompleted).
void RegisterDemoRequests(ConnectionManagerImpl& manager);

// Ends the delayed requests that `manager` serves with 0x980009 "Canceled.", now and from now
// on: called when the server stops, before its manager does. Any thread.
void CancelDemoRequests(const ConnectionManagerImpl& manager);

// A connection manager listening on `endpoints` (port 0 lets the system choose) with
// `keep_connection_time` nanoseconds as its connections' idle limit.
class DemoConnectionManager : public ConnectionManagerImpl {
 public:
  DemoConnectionManager(std::vector<Network::EndPoint> endpoints, int64_t keep_connection_time);

  // CancelDemoRequests, then the manager's own stop.
  void Stop();

  // How often the stop reports requests it still waits for (10 s otherwise).
  void SetStopReportPeriod(std::chrono::nanoseconds period) { stop_report_period_ = period; }
};

// ---------------------------------------------------------------------------------------------
// Long request types: each keeps its connection from its id to its final code.

inline constexpr uint64_t kSampleStreamRequestId = 0x00000000DE300011;
inline constexpr uint64_t kContainerLoopRequestId = 0x00000000DE300012;

// The largest sample or piece a client may ask the demo types to allocate.
inline constexpr unsigned int kMaxDemoSampleCapacity = 64U << 20;

// Parameters: u32 capacity, bool echo, bool suppress zeros. Answer: u32 0. Then the client
// sends sample frames of at most `capacity` bytes; with echo on, each comes back as a frame
// (all-zero ones as the bare header when suppressing). An empty frame ends the request with
// the final code 0 and the connection kept; a frame that cannot be received (larger than the
// capacity: 0x9801D7) ends it with that code and the connection closed. A capacity above
// kMaxDemoSampleCapacity gets the final code 0x9801D7 at once instead of the answer.
class SampleStreamHandler : public LongRequestHandler {
 public:
  static constexpr uint64_t kRequestId = kSampleStreamRequestId;

  static std::shared_ptr<SampleStreamHandler> Create(
      const std::shared_ptr<Network::AsyncStream>& stream);

  SampleStreamHandler();

 private:
  std::shared_ptr<SampleStreamHandler> Self();
  void OnParameters(const Error& error);
  void ReceiveNext(const Error& error);
  void OnFrame(const Error& error);

  unsigned int capacity_ = 0;
  bool echo_ = false;
  bool suppress_zeros_ = false;
  std::shared_ptr<DataSample> sample_;
};

// Container messages (serialization.h) of the container loop, client to server: 0 data, 1 and
// 2 flushes; server to client: 0 an error's code, 1 a u64 count.
struct DemoContainerTraits {};

using DemoContainerRequestSet =
    IndexedTypeSet<IndexedType<0, DataSample>, IndexedType<1, Void>, IndexedType<2, Void>>;
using DemoContainerAnswerSet = IndexedTypeSet<IndexedType<0, Error>, IndexedType<1, unsigned long>>;

// Parameters: u32 piece size. Then container messages from the client until the end: data
// messages are read in pieces of at most the piece size and their bytes counted; flush 1 is
// answered with the count as a value message; flush 2 is answered the same way and ends the
// request with the final code 0, the connection kept. A message that cannot be read (an
// unknown type: 0x98806E) is answered with an error message and ends the request with its
// code, the connection closed. A piece size above kMaxDemoSampleCapacity gets the final code
// 0x9801D7 at once.
class ContainerLoopHandler : public LongRequestHandler {
 public:
  static constexpr uint64_t kRequestId = kContainerLoopRequestId;

  static std::shared_ptr<ContainerLoopHandler> Create(
      const std::shared_ptr<Network::AsyncStream>& stream);

  ContainerLoopHandler();

 private:
  std::shared_ptr<ContainerLoopHandler> Self();
  void OnParameters(const Error& error);
  void NextMessage();
  void Step();
  void OnStep(SerializationResult result, const Error& error);
  // Sends the count (or `failure`'s code when it is not success), then runs `then`.
  void Answer(const Error& failure, std::function<void(const Error&)>&& then);

  unsigned int piece_size_ = 0;
  unsigned long count_ = 0;
  unsigned char type_ = 0;
  std::shared_ptr<DataSample> sample_;
  std::shared_ptr<ContainerDeserializer<DemoContainerRequestSet, DemoContainerTraits>> message_;
};

// Registers the long demo types on `manager` (RegisterDemoRequests does it too).
void RegisterDemoLongRequests(ConnectionManagerImpl& manager);

}  // namespace Kestrova::Testing
