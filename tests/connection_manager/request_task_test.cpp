/*
 * Runs request tasks, in the client and server roles and for requests and responses, against a
 * fake stream, and checks the bytes they write, the fields they fill and the errors they end with.
 * Helpers build a request with known values, and the fixture's Run puts a task on a fresh stream
 * that closes after the given bytes. One test builds tasks without running them and looks at which
 * operations of the request they call. Run replaces stream_, so what a task did to its stream must
 * be checked before the next Run.
 */
#include "connection_manager/request_task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/request.h"
#include "connection_manager/test_request_helper.h"

namespace Kestrova {
namespace {

using Testing::EmptyRequest;
using Testing::FakeStream;
using Testing::FieldRequest;
using Testing::Hex;
using Testing::TransactionFieldRequest;

// Eight different bytes, so a wrong byte order or a shifted field shows: on the wire this is 08 07
// 06 05 04 03 02 01.
constexpr uint64_t kInvokeId = 0x0102030405060708;

using ClientRequestTask = RequestTaskT<false, false>;
using ClientResponseTask = RequestTaskT<false, true>;
using ServerRequestTask = RequestTaskT<true, false>;
using ServerResponseTask = RequestTaskT<true, true>;

// `result` matters to response tasks when they are built: 0 gives a body, while another code, such
// as the 0xFFFFFFFF of a request not yet answered, gives none.
template <class Request>
std::shared_ptr<Request> MakeRequest(uint32_t result) {
  auto request = std::make_shared<Request>();
  request->SetInvokeId(kInvokeId);
  request->GetResult() = result;
  return request;
}

// Fills the fields of both directions, so a response field that strayed into a request frame, or
// into a failed response, would change the expected bytes. A request carries name, offset and
// regions; a response carries answer, size and counts.
std::shared_ptr<FieldRequest> MakeFieldRequest(uint32_t result) {
  auto request = MakeRequest<FieldRequest>(result);
  request->name = "ab";
  request->offset = 0x1234;
  request->regions = {1, 0x10000};
  request->answer = "xyz";
  request->size = 7;
  request->counts = {5, 6};
  return request;
}

// An empty list would pass the loop without one comparison, hence the check before it.
void ExpectDefaultDeadlines(FakeStream& stream) {
  const std::vector<Clock::time_point> deadlines = stream.Deadlines();
  EXPECT_FALSE(deadlines.empty());
  for (const Clock::time_point& deadline : deadlines) {
    EXPECT_EQ(deadline, BaseTask::kDefaultDeadline);
  }
}

class RequestTaskTest : public ::testing::Test {
 protected:
  // Runs `task` on a fresh stream that holds `incoming` and then closes.
  Error Run(const std::shared_ptr<RequestTaskBase>& task, const std::string& incoming = "") {
    stream_ = std::make_shared<FakeStream>();
    stream_->AddIncoming(incoming);
    // With the end closed, a task that wants more bytes than `incoming` holds fails with the
    // stream's error, so a success also means that it did not read too far.
    stream_->CloseIncoming();
    return Testing::RunTree(task, stream_).error;
  }

  // Declared before stream_, so the fixture lets go of its last stream while the pool still
  // exists.
  Testing::StartedThreadPool pool_{2};
  std::shared_ptr<FakeStream> stream_;
};

TEST_F(RequestTaskTest, FramesHaveTheirExactBytesInOneWrite) {
  struct Row {
    const char* name;
    // A function rather than a finished task, so that each request and task is built in its own
    // row's turn, inside the trace.
    std::function<std::shared_ptr<RequestTaskBase>()> make;
    std::string hex;
  };

  // Numbers are little-endian and the spaces only part the fields. In the second row: the type id
  // 0x0A0B0C0D0E in 8 bytes, the invoke id in 8, the length 2 and "ab", the offset 0x1234 in 8
  // bytes, the count 2, then 1 and 0x10000 in 4 bytes each. A response starts with its code in 4
  // bytes and the invoke id in 8, so 0x98006A leads as 6A 00 98 00.
  const Row rows[] = {
      {"a request without fields is its 16-byte header",
       [] { return ClientRequestTask::Make(MakeRequest<EmptyRequest>(0xFFFFFFFF)); },
       "8877665544332211 0807060504030201"},
      {"a request with fields: the header, then the body",
       [] { return ClientRequestTask::Make(MakeFieldRequest(0xFFFFFFFF)); },
       "0E0D0C0B0A000000 0807060504030201 02000000 6162 3412000000000000 02000000 01000000 "
       "00000100"},
      {"a failed response is 12 bytes whatever the class's response fields",
       [] { return ServerResponseTask::Make(MakeFieldRequest(0x98006A)); },
       "6A009800 0807060504030201"},
      {"a successful response without fields is 12 bytes too",
       [] { return ServerResponseTask::Make(MakeRequest<EmptyRequest>(0)); },
       "00000000 0807060504030201"},
      {"a successful response with fields: the header, then the body",
       [] { return ServerResponseTask::Make(MakeFieldRequest(0)); },
       "00000000 0807060504030201 03000000 78797A 0700000000000000 02000000 05000000 06000000"},
      {"an empty vector in a response is its count alone",
       [] {
         // The string is emptied too. Each of the two shrinks to a 4-byte zero, while size between
         // them keeps its 8 bytes: 12 + 4 + 8 + 4 = 28 bytes in all.
         auto request = MakeFieldRequest(0);
         request->answer.clear();
         request->counts.clear();
         return ServerResponseTask::Make(request);
       },
       "00000000 0807060504030201 00000000 0700000000000000 00000000"},
      {"a transaction request's body starts with 16 zero bytes",
       [] {
         // Without a zero byte in flags, the place where the 16 zero bytes end is plain in the
         // frame.
         auto request = MakeRequest<TransactionFieldRequest>(0xFFFFFFFF);
         request->flags = 0xA1B2C3D4;
         return ClientRequestTask::Make(request);
       },
       "7700000000000000 0807060504030201 0000000000000000 0000000000000000 D4C3B2A1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error error = Run(row.make());
    EXPECT_EQ(error.GetCode(), 0u) << error.ToString();
    const std::vector<std::string> writes = stream_->Writes();
    // A header sent apart from its body would make two entries here. This must stop the test on
    // failure, since the next check indexes the first entry.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], Hex(row.hex));
    ExpectDefaultDeadlines(*stream_);
  }
}

// Records the order in which a request task calls the request's operations.
class RecordingRequest : public FieldRequest {
 public:
  // Mutable because HasResponseBody is const and still has to record its call.
  mutable std::vector<std::string> calls;
  bool header_allows_body = true;

  // The base still adds the header to the task, but its return value is dropped:
  // header_allows_body alone decides whether a body follows.
  bool SendRequestHeader(RequestTaskBase& task) override {
    calls.emplace_back("SendRequestHeader");
    FieldRequest::SendRequestHeader(task);
    return header_allows_body;
  }

  bool ReceiveRequestHeader(RequestTaskBase& task) override {
    calls.emplace_back("ReceiveRequestHeader");
    FieldRequest::ReceiveRequestHeader(task);
    return header_allows_body;
  }

  bool SendResponseHeader(RequestTaskBase& task) override {
    calls.emplace_back("SendResponseHeader");
    // Unlike in the request headers, the base's answer counts here: it turns false for a failed
    // code, so the failed row gets no body although header_allows_body is true. The base stands
    // first so that the header is added in either case.
    return FieldRequest::SendResponseHeader(task) && header_allows_body;
  }

  bool HasResponseBody() const override {
    calls.emplace_back("HasResponseBody");
    return FieldRequest::HasResponseBody();
  }

  void SerializeRequestBody(RequestTaskBase& task) override {
    calls.emplace_back("SerializeRequestBody");
    FieldRequest::SerializeRequestBody(task);
  }

  void SerializeResponseBody(RequestTaskBase& task) override {
    calls.emplace_back("SerializeResponseBody");
    FieldRequest::SerializeResponseBody(task);
  }
};

TEST_F(RequestTaskTest, EachInstanceAsksTheRequestForItsPiecesInOrder) {
  using Make = std::shared_ptr<RequestTaskBase> (*)(const std::shared_ptr<BasicRequest>&);

  struct Row {
    const char* name;
    Make make;
    uint32_t result;
    bool header_allows_body;
    bool sending;
    std::vector<std::string> calls;
  };

  // The two response sides decide on the body differently. The client asks HasResponseBody, which
  // goes by the code already stored in the request; the server goes by what SendResponseHeader
  // returns and never asks HasResponseBody.
  const Row rows[] = {
      {"client request",
       &ClientRequestTask::Make,
       0xFFFFFFFF,
       true,
       true,
       {"SendRequestHeader", "SerializeRequestBody"}},
      {"client request, header without body",
       &ClientRequestTask::Make,
       0xFFFFFFFF,
       false,
       true,
       {"SendRequestHeader"}},
      {"client response, code 0",
       &ClientResponseTask::Make,
       0,
       true,
       false,
       {"HasResponseBody", "SerializeResponseBody"}},
      {"client response, failed",
       &ClientResponseTask::Make,
       0x98006A,
       true,
       false,
       {"HasResponseBody"}},
      {"server request",
       &ServerRequestTask::Make,
       0xFFFFFFFF,
       true,
       false,
       {"ReceiveRequestHeader", "SerializeRequestBody"}},
      {"server request, header without body",
       &ServerRequestTask::Make,
       0xFFFFFFFF,
       false,
       false,
       {"ReceiveRequestHeader"}},
      {"server response, code 0",
       &ServerResponseTask::Make,
       0,
       true,
       true,
       {"SendResponseHeader", "SerializeResponseBody"}},
      {"server response, failed",
       &ServerResponseTask::Make,
       0x98006A,
       true,
       true,
       {"SendResponseHeader"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new request for each row, so that the recorded calls start empty.
    auto request = std::make_shared<RecordingRequest>();
    request->GetResult() = row.result;
    request->header_allows_body = row.header_allows_body;
    const std::shared_ptr<RequestTaskBase> task = row.make(request);
    EXPECT_EQ(task->IsSending(), row.sending);
    // The task has not run and has no stream, yet the list is complete: the pieces are asked for
    // while the task is built. State that decides on them must therefore be set before Make.
    EXPECT_EQ(request->calls, row.calls);
  }
}

TEST_F(RequestTaskTest, TheCodeIsFixedWhenBuiltAndTheInvokeIdWhenWritten) {
  // A response built for success stays one, code and body, when the code changes later.
  auto answered = MakeFieldRequest(0);
  // The code and the choice to send a body are settled here, while the invoke id is looked up in
  // the request when the frame is written.
  const std::shared_ptr<RequestTaskBase> response = ServerResponseTask::Make(answered);
  // Were the code read late, the frame would start with 6A009800 and still carry a body. A client
  // reads no body after a failure, so those bytes would be taken for the next answer's header.
  answered->GetResult() = 0x98006A;
  answered->SetInvokeId(0x1111111111111111);
  EXPECT_EQ(Run(response).GetCode(), 0u);
  EXPECT_EQ(stream_->Written(),
            Hex("00000000 1111111111111111 03000000 78797A 0700000000000000 02000000 05000000 "
                "06000000"));

  // The invoke id assigned after the request task is built, before it starts, is sent.
  auto asked = MakeRequest<EmptyRequest>(0xFFFFFFFF);
  const std::shared_ptr<RequestTaskBase> request = ClientRequestTask::Make(asked);
  asked->SetInvokeId(0x2222222222222222);
  EXPECT_EQ(Run(request).GetCode(), 0u);
  EXPECT_EQ(stream_->Written(), Hex("8877665544332211 2222222222222222"));
}

TEST_F(RequestTaskTest, AResponseBodyIsReadOnlyAfterCodeZero) {
  struct Row {
    const char* name;
    uint32_t result;
  };

  // 0xFFFFFFFF is what a request holds before its answer's code is stored, so a client that builds
  // the body task too early reads nothing.
  const Row rows[] = {{"no answer yet", 0xFFFFFFFF}, {"a failed answer", 0x98006A}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = MakeRequest<FieldRequest>(row.result);
    const std::shared_ptr<RequestTaskBase> task = ClientResponseTask::Make(request);
    EXPECT_TRUE(task->IsEmpty());
    stream_ = std::make_shared<FakeStream>();
    // Bytes a body would take are there: the task must leave them alone.
    stream_->AddIncoming(Hex("03000000 78797A"));
    const Testing::TreeOutcome outcome = Testing::RunTree(task, stream_);
    EXPECT_EQ(outcome.error.GetCode(), 0u);
    EXPECT_FALSE(outcome.ran_inside_begin);
    // No read was even started, and the 7 bytes, a 4-byte length and three characters, are all
    // still there.
    EXPECT_TRUE(stream_->ReadSizes().empty());
    EXPECT_EQ(stream_->UnreadBytes(), 7u);
    EXPECT_EQ(request->answer, "");
  }
}

TEST_F(RequestTaskTest, ReadsFillTheRequestsFields) {
  // The server reads what follows the type id: the invoke id, then the body.
  auto served = std::make_shared<FieldRequest>();
  EXPECT_EQ(Run(ServerRequestTask::Make(served),
                Hex("0807060504030201 02000000 6162 3412000000000000 02000000 01000000 00000100"))
                .GetCode(),
            0u);
  EXPECT_EQ(served->InvokeId(), kInvokeId);
  EXPECT_EQ(served->name, "ab");
  EXPECT_EQ(served->offset, 0x1234u);
  EXPECT_EQ(served->regions, (std::vector<uint32_t>{1, 0x10000}));
  // Nothing is left over, and since the stream closes after these bytes, a read past them would
  // have failed the run.
  EXPECT_EQ(stream_->UnreadBytes(), 0u);
  ExpectDefaultDeadlines(*stream_);

  // The client reads the body after it has read the header itself.
  auto asked = MakeRequest<FieldRequest>(0);
  EXPECT_EQ(Run(ClientResponseTask::Make(asked),
                Hex("03000000 78797A 0700000000000000 02000000 05000000 06000000"))
                .GetCode(),
            0u);
  EXPECT_EQ(asked->answer, "xyz");
  EXPECT_EQ(asked->size, 7u);
  EXPECT_EQ(asked->counts, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(stream_->UnreadBytes(), 0u);
  ExpectDefaultDeadlines(*stream_);

  // A transaction request's words are read before its own fields.
  auto transaction = std::make_shared<TransactionFieldRequest>();
  // If the 16 zero bytes were not read first, flags would take four of them and end as 0, with 16
  // bytes left unread.
  EXPECT_EQ(Run(ServerRequestTask::Make(transaction),
                Hex("0807060504030201 0000000000000000 0000000000000000 D4C3B2A1"))
                .GetCode(),
            0u);
  EXPECT_EQ(transaction->flags, 0xA1B2C3D4u);
  EXPECT_EQ(stream_->UnreadBytes(), 0u);
}

TEST_F(RequestTaskTest, ARequestCutShortFailsWithTheStreamsErrorAndKeepsWhatArrived) {
  // Fields are filled one after the other and not rolled back. The invoke id (8 bytes) and the
  // name (4 + 2) arrive whole, then 3 of the offset's 8 bytes. The offset itself is not checked,
  // and regions, which comes after the cut, stays empty.
  auto served = std::make_shared<FieldRequest>();
  // The peer closes inside the u64 that follows the name.
  const Error error =
      Run(ServerRequestTask::Make(served), Hex("0807060504030201 02000000 6162 341200"));
  EXPECT_EQ(error.GetCode(), FakeStream::PeerClosed().GetCode());
  EXPECT_EQ(served->InvokeId(), kInvokeId);
  EXPECT_EQ(served->name, "ab");
  EXPECT_TRUE(served->regions.empty());
}

}  // namespace
}  // namespace Kestrova
