// The long requests' handler served by a loopback connection manager: the four parameter
// blocks, as the independent test client writes them, arrive whole (whatever their pieces)
// before the start function runs once; a block cut short starts nothing; the parameters keep
// the handler alive; an error the start function raises closes the connection without a code.
#include "gateway/long_requests.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "gateway/front_end_server.h"
#include "network/end_point.h"
#include "network/multiplexer_fixture_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using Testing::kEventTimeout;

// Registering a long request through the module compiles for every trait.
[[maybe_unused]] constexpr auto kAddRead =
    &FrontendServer::AddLongRequestAcceptor<FesRequests::ReadFile>;
[[maybe_unused]] constexpr auto kAddCreate =
    &FrontendServer::AddLongRequestAcceptor<FesRequests::CreateFile>;
[[maybe_unused]] constexpr auto kAddReplace =
    &FrontendServer::AddLongRequestAcceptor<FesRequests::ReplaceFile>;
[[maybe_unused]] constexpr auto kAddAppend =
    &FrontendServer::AddLongRequestAcceptor<FesRequests::AppendFile>;

// A parameter tuple as text: strings quoted, numbers in decimal, a bool as true or false.
template <class Tuple>
std::string Describe(const Tuple& params) {
  std::ostringstream text;
  std::apply(
      [&text](const auto&... field) {
        const char* separator = "";
        (
            [&](const auto& one) {
              text << separator;
              separator = " ";
              using Field = std::remove_cvref_t<decltype(one)>;
              if constexpr (std::is_same_v<Field, std::string>) {
                text << "'" << one << "'";
              } else if constexpr (std::is_same_v<Field, bool>) {
                text << (one ? "true" : "false");
              } else {
                text << one;
              }
            }(field),
            ...);
      },
      params);
  return text.str();
}

// What the start functions do with their request.
enum class Behaviour {
  Respond,     // the final code 0x77, the connection kept
  KeepParams,  // drops the handler and keeps only the parameters
  Throw,       // raises an Error
};

struct Started {
  std::string request;
  std::string params;
  // The parameters' pointer shares the handler's ownership.
  bool shares_owner = false;
  std::shared_ptr<void> kept;
};

class StartLog {
 public:
  void Add(Started started) {
    const std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(std::move(started));
    condition_.notify_all();
  }

  std::vector<Started> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(condition_.wait_for(lock, kEventTimeout, [&] { return starts_.size() >= count; }))
        << "a start function did not run";
    return starts_;
  }

  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return starts_.size();
  }

  std::shared_ptr<void> TakeKept(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::move(starts_.at(index).kept);
  }

  void Clear() {
    std::vector<Started> starts;
    const std::lock_guard<std::mutex> lock(mutex_);
    starts.swap(starts_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<Started> starts_;
};

class LongRequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ =
        std::make_unique<Network::Testing::NetworkEnvironment>(std::chrono::seconds(30), 4);
    const int64_t keep = std::chrono::nanoseconds(std::chrono::seconds(30)).count();
    ConnectionManagerImpl::SetKeepConnectionTime(keep);
    manager_ = std::make_unique<Testing::DemoConnectionManager>(
        std::vector<Network::EndPoint>{Network::EndPoint("127.0.0.1:0")}, keep);
    manager_->Listen();
    Register<FesRequests::AppendFile>("append");
    Register<FesRequests::CreateFile>("create");
    Register<FesRequests::ReplaceFile>("replace");
    Register<FesRequests::ReadFile>("read");
    port_ = static_cast<uint16_t>(
        Network::SplitPort(manager_->GetLocalEndPointsForTest().at(0).ToString()));
  }

  void TearDown() override {
    log_.Clear();
    if (manager_) {
      // Returns only once every handler is gone.
      manager_->Stop();
      manager_.reset();
    }
    environment_.reset();
    ConnectionManagerImpl::SetKeepConnectionTime(0);
  }

  template <class X>
  void Register(const std::string& name) {
    typename LongRequestHandlerT<X>::StartFunction start =
        [this, name](std::shared_ptr<LongRequestHandler> handler,
                     std::shared_ptr<typename X::Params> params) {
          Started started{name, Describe(*params),
                          !params.owner_before(handler) && !handler.owner_before(params), nullptr};
          switch (behaviour_.load()) {
            case Behaviour::Respond:
              log_.Add(std::move(started));
              LongRequestHandler::RespondFinally(std::move(handler), 0x77, true);
              return;
            case Behaviour::KeepParams:
              started.kept = std::move(params);
              log_.Add(std::move(started));
              return;
            case Behaviour::Throw:
              log_.Add(std::move(started));
              KESTROVA_THROW(0x9800C8, "'Common Name' is missing in certificate.");
          }
        };
    manager_->AddLongRequestAcceptor<LongRequestHandlerT<X>>(std::move(start));
  }

  void Connect(TestClient::Client& client) const {
    ASSERT_TRUE(client.Connect("127.0.0.1", port_)) << client.LastError();
  }

  std::unique_ptr<Network::Testing::NetworkEnvironment> environment_;
  std::unique_ptr<Testing::DemoConnectionManager> manager_;
  uint16_t port_ = 0;
  std::atomic<Behaviour> behaviour_{Behaviour::Respond};
  StartLog log_;
};

TEST_F(LongRequestHandlerTest, EachBlockArrivesWholeAndStartsItsRequestOnce) {
  struct Row {
    const char* name;
    uint64_t id;
    std::string block;
    bool byte_by_byte;
    const char* request;
    const char* params;
  };

  const std::vector<Row> rows = {
      {"read", TestClient::kReadFileRequestId,
       TestClient::ReadFileParameters("dir/file", "sub", 5, 0xFFFFFFFFFFFFFFFF), false, "read",
       "'dir/file' 'sub' 5 18446744073709551615"},
      {"read sent one byte at a time", TestClient::kReadFileRequestId,
       TestClient::ReadFileParameters("a", "", 0, 4096), true, "read", "'a' '' 0 4096"},
      {"read of size 0 passed on", TestClient::kReadFileRequestId,
       TestClient::ReadFileParameters("a", "b", 7, 0), false, "read", "'a' 'b' 7 0"},
      {"create with empty strings", TestClient::kCreateFileRequestId,
       TestClient::FileLockParameters("", "", 9), false, "create", "'' '' 9"},
      // The same bytes as the row above: only the id selects the request.
      {"replace", TestClient::kReplaceFileRequestId, TestClient::FileLockParameters("", "", 9),
       false, "replace", "'' '' 9"},
      {"append names sub first", TestClient::kAppendFileRequestId,
       TestClient::AppendFileParameters("s", "p/q", 0x1122334455667788, 1), true, "append",
       "'s' 'p/q' 1234605616436508552 true"},
      {"append pad 0", TestClient::kAppendFileRequestId,
       TestClient::AppendFileParameters("s", "p", 0, 0), false, "append", "'s' 'p' 0 false"},
  };
  // Every request on one connection: each final code hands it back to the request reading.
  TestClient::Client client;
  Connect(client);
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    SCOPED_TRACE(row.name);
    if (row.byte_by_byte) {
      const std::string bytes = TestClient::LongRequestStart(row.id, row.block);
      for (const char byte : bytes) {
        ASSERT_TRUE(client.SendRaw(std::string(1, byte))) << client.LastError();
      }
    } else {
      ASSERT_TRUE(TestClient::StartLongRequest(client, row.id, row.block)) << client.LastError();
    }
    const std::optional<uint32_t> code = client.ReadU32();
    ASSERT_TRUE(code) << client.LastError();
    EXPECT_EQ(*code, 0x77U);
    const std::vector<Started> starts = log_.WaitFor(index + 1);
    ASSERT_EQ(starts.size(), index + 1);
    EXPECT_EQ(starts.back().request, row.request);
    EXPECT_EQ(starts.back().params, row.params);
    EXPECT_TRUE(starts.back().shares_owner);
  }
  EXPECT_EQ(log_.Count(), rows.size());
}

TEST_F(LongRequestHandlerTest, ABlockCutShortStartsNothingAndTheConnectionIsClosed) {
  const std::string whole = TestClient::LongRequestStart(
      TestClient::kReadFileRequestId, TestClient::ReadFileParameters("file", "sub", 1, 2));

  struct Row {
    const char* name;
    std::size_t bytes;
  };

  const std::vector<Row> rows = {
      {"the id alone", 8},
      {"inside the path's count", 10},
      {"inside the path", 14},
      {"all but the last byte", whole.size() - 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClient::Client client;
    Connect(client);
    ASSERT_TRUE(client.SendRaw(whole.substr(0, row.bytes))) << client.LastError();
    client.Close();
  }
  // A whole request afterwards is served, and is the only one that started.
  TestClient::Client client;
  Connect(client);
  ASSERT_TRUE(TestClient::StartLongRequest(client, TestClient::kReadFileRequestId,
                                           TestClient::ReadFileParameters("x", "", 0, 1)));
  const std::optional<uint32_t> code = client.ReadU32();
  ASSERT_TRUE(code) << client.LastError();
  EXPECT_EQ(*code, 0x77U);
  const std::vector<Started> starts = log_.WaitFor(1);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].params, "'x' '' 0 1");
  // The stop of the manager (TearDown) waits for every handler: one of the cut requests still
  // alive would hold it for ever.
}

TEST_F(LongRequestHandlerTest, TheParametersKeepTheHandlerAndItsConnection) {
  behaviour_ = Behaviour::KeepParams;
  TestClient::Client client;
  Connect(client);
  ASSERT_TRUE(TestClient::StartLongRequest(client, TestClient::kCreateFileRequestId,
                                           TestClient::FileLockParameters("f", "", 3)));
  ASSERT_EQ(log_.WaitFor(1).size(), 1U);
  std::shared_ptr<void> params = log_.TakeKept(0);
  ASSERT_TRUE(params);
  // Only the parameters hold the handler now.
  params.reset();
  // The handler is gone with them and, holding the connection without a final code, shut it.
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(LongRequestHandlerTest, AnErrorOfTheStartFunctionClosesTheConnectionWithoutACode) {
  behaviour_ = Behaviour::Throw;
  TestClient::Client client;
  Connect(client);
  ASSERT_TRUE(TestClient::StartLongRequest(client, TestClient::kReadFileRequestId,
                                           TestClient::ReadFileParameters("f", "", 0, 1)));
  ASSERT_EQ(log_.WaitFor(1).size(), 1U);
  const std::optional<std::string> bytes = client.ReadBytes(1);
  EXPECT_FALSE(bytes) << "the server answered after the start function raised";
  EXPECT_TRUE(client.WaitForClose());
}

}  // namespace
}  // namespace Kestrova
