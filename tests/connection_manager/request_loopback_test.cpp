#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/request.h"
#include "connection_manager/request_task.h"
#include "connection_manager/test_request_helper.h"
#include "network/async_stream.h"
#include "network/buffers.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"

namespace Kestrova {
namespace {

using Testing::FieldRequest;
using Testing::Hex;

// A socket seen through a tap: every byte written and every byte read arrives in a log, so
// the test sees the bytes that crossed the wire, not what a task meant to send.
class TappedStream : public Network::DelegatingStream {
 public:
  using DelegatingStream::DelegatingStream;

  void Write(const std::shared_ptr<Network::Buffers>& buffers,
             std::function<void(const Error&)>&& callback,
             const Clock::time_point& deadline) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const iovec& chunk : Chunks(*buffers)) {
        written_.append(static_cast<const char*>(chunk.iov_base), chunk.iov_len);
      }
    }
    DelegatingStream::Write(buffers, std::move(callback), deadline);
  }

  void Read(const std::shared_ptr<Network::Buffers>& buffers,
            std::function<void(const Error&)>&& callback,
            const Clock::time_point& deadline) override {
    // The chunks are cut as they fill: what they were is kept to read them back.
    std::vector<iovec> chunks = Chunks(*buffers);
    DelegatingStream::Read(
        buffers,
        [this, chunks = std::move(chunks), callback = std::move(callback)](const Error& error) {
          if (error.GetCode() == 0) {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const iovec& chunk : chunks) {
              read_.append(static_cast<const char*>(chunk.iov_base), chunk.iov_len);
            }
          }
          callback(error);
        },
        deadline);
  }

  // The bytes since the last call, and forgets them.
  std::string TakeWritten() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(written_, std::string());
  }

  std::string TakeRead() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(read_, std::string());
  }

 private:
  static std::vector<iovec> Chunks(Network::Buffers& buffers) {
    std::vector<iovec> chunks;
    for (uint64_t i = 0; i < buffers.Size(); ++i) {
      chunks.push_back(*buffers[i]);
    }
    return chunks;
  }

  std::mutex mutex_;
  std::string written_;
  std::string read_;
};

Error RunOn(const std::shared_ptr<RootTask>& task, const std::shared_ptr<TappedStream>& stream) {
  return Testing::RunTree(task, stream).error;
}

TEST(RequestLoopbackTest, RequestsAndAnswersCrossTheWireByteExactly) {
  const Network::Testing::NetworkEnvironment environment;
  const Network::Testing::TcpPair pair = Network::Testing::MakeConnectedPair();
  ASSERT_NE(pair.connecting, nullptr);
  ASSERT_NE(pair.accepted, nullptr);
  const auto client = std::make_shared<TappedStream>(pair.connecting);
  const auto server = std::make_shared<TappedStream>(pair.accepted);

  struct Row {
    const char* name;
    uint64_t invoke_id;
    uint32_t result;
    std::string request_hex;
    std::string response_hex;
  };

  // The same request three times on one connection: a failed answer in the middle must
  // leave the stream in step for the next request.
  const std::string body =
      "08000000 6C6F6F706261636B EFCDAB8967452301 03000000 01000000 02000000 FFFFFFFF";
  const std::string answer = "04000000 646F6E65 1032547698BADCFE 02000000 07000000 04030201";
  const Row rows[] = {
      {"answered", 0x0A0B0C0D0E0F1011, 0, "0E0D0C0B0A000000 11100F0E0D0C0B0A " + body,
       "00000000 11100F0E0D0C0B0A " + answer},
      {"failed", 0x0000000000000002, 0x98006A, "0E0D0C0B0A000000 0200000000000000 " + body,
       "6A009800 0200000000000000"},
      {"answered after a failure", 0xFFFFFFFFFFFFFFFF, 0,
       "0E0D0C0B0A000000 FFFFFFFFFFFFFFFF " + body, "00000000 FFFFFFFFFFFFFFFF " + answer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Client: the request.
    auto asked = std::make_shared<FieldRequest>();
    asked->SetInvokeId(row.invoke_id);
    asked->name = "loopback";
    asked->offset = 0x0123456789ABCDEF;
    asked->regions = {1, 2, 0xFFFFFFFF};
    ASSERT_EQ(RunOn(RequestTaskT<false, false>::Make(asked), client).GetCode(), 0u);

    // Server: the type id chooses the request class, then the request task reads the rest.
    uint64_t type_id = 0;
    const std::shared_ptr<TieReceiver> type_reader = TieReceiver::Make();
    type_reader->AddReceive(type_id);
    ASSERT_EQ(RunOn(type_reader, server).GetCode(), 0u);
    ASSERT_EQ(type_id, FieldRequest().GetRequestId());
    auto served = std::make_shared<FieldRequest>();
    ASSERT_EQ(RunOn(RequestTaskT<true, false>::Make(served), server).GetCode(), 0u);
    EXPECT_EQ(client->TakeWritten(), Hex(row.request_hex));
    EXPECT_EQ(server->TakeRead(), Hex(row.request_hex));
    EXPECT_EQ(served->InvokeId(), row.invoke_id);
    EXPECT_EQ(served->name, asked->name);
    EXPECT_EQ(served->offset, asked->offset);
    EXPECT_EQ(served->regions, asked->regions);

    // Server: the answer.
    served->answer = "done";
    served->size = 0xFEDCBA9876543210;
    served->counts = {7, 0x01020304};
    served->GetResult() = row.result;
    ASSERT_EQ(RunOn(RequestTaskT<true, true>::Make(served), server).GetCode(), 0u);

    // Client: its own reader of the header, then the body task.
    uint32_t code = 0;
    uint64_t answered_id = 0;
    const std::shared_ptr<TieReceiver> header_reader = TieReceiver::Make();
    header_reader->AddReceive(code);
    header_reader->AddReceive(answered_id);
    ASSERT_EQ(RunOn(header_reader, client).GetCode(), 0u);
    EXPECT_EQ(code, row.result);
    EXPECT_EQ(answered_id, row.invoke_id);
    asked->GetResult() = code;
    ASSERT_EQ(RunOn(RequestTaskT<false, true>::Make(asked), client).GetCode(), 0u);
    EXPECT_EQ(server->TakeWritten(), Hex(row.response_hex));
    EXPECT_EQ(client->TakeRead(), Hex(row.response_hex));
    if (row.result == 0) {
      EXPECT_EQ(asked->answer, served->answer);
      EXPECT_EQ(asked->size, served->size);
      EXPECT_EQ(asked->counts, served->counts);
    } else {
      EXPECT_EQ(asked->answer, "");
      EXPECT_TRUE(asked->counts.empty());
    }
  }
}

}  // namespace
}  // namespace Kestrova
