#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/allocator.h"
#include "common/buffer.h"
#include "common/exception.h"
#include "common/mutex.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/field_tasks.h"
#include "connection_manager/long_request.h"
#include "connection_manager/stream_request_supervisor.h"
#include "connection_manager/ties.h"
#include "data_streaming/data_sample.h"
#include "data_streaming/socket_filters.h"
#include "network/multiplexer_fixture_helper.h"
#include "network/tcp_pair_helper.h"

namespace Kestrova {
namespace {

constexpr uint64_t kUploadRequestId = 0x00000000DE3000A1;
constexpr std::size_t kSampleCapacity = 4096;

std::shared_ptr<DataSample> MakeSample(const std::string& bytes, std::size_t capacity) {
  std::shared_ptr<MemoryBuffer> buffer = std::make_shared<AllocatedBuffer>(capacity);
  bytes.copy(static_cast<char*>(buffer->Data()), bytes.size());
  auto holder = std::make_shared<MemoryBufferHolder>(std::move(buffer));
  return std::make_shared<DataSample>(std::move(holder), 0, bytes.empty() ? capacity : bytes.size(),
                                      false, false);
}

// The server's side of an upload: a stand-in for a long request type, registered as a plain
// acceptor. It reads the parameter block (a name), then sample frames until the empty frame,
// answers code 0 alone and hands the connection back to read the next request id.
class UploadServer {
 public:
  struct Upload {
    std::string name;
    std::string data;
  };

  void Register(ConnectionManagerImpl& manager) {
    manager.AddAcceptor(
        kUploadRequestId, [this, &manager](const std::shared_ptr<Network::AsyncStream>& stream,
                                           const std::weak_ptr<Dispatcher>& /*dispatcher*/) {
          auto upload = std::make_shared<Upload>();
          auto parameters = TieReceiver::Make();
          SerializeFields(*parameters, upload->name);
          parameters->BeginExecute(stream, [this, &manager, stream, upload](const Error& error) {
            if (!error) {
              ReadFrame(manager, stream, upload);
            }
          });
        });
  }

  std::vector<Upload> Uploads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
  }

 private:
  void ReadFrame(ConnectionManagerImpl& manager,
                 const std::shared_ptr<Network::AsyncStream>& stream,
                 const std::shared_ptr<Upload>& upload) {
    auto sample = MakeSample("", kSampleCapacity);
    SampleReceiver(std::shared_ptr<Network::AsyncStream>(stream))(
        sample, [this, &manager, stream, upload, sample](const Error& error) {
          if (error) {
            return;
          }
          if (sample->GetSize() != 0) {
            const ConstBuffer data = sample->GetData();
            upload->data.append(static_cast<const char*>(data.Data()), data.Size());
            ReadFrame(manager, stream, upload);
            return;
          }
          {
            const std::lock_guard<std::mutex> lock(mutex_);
            uploads_.push_back(*upload);
          }
          auto answer = TieSender::Make();
          SendTieTask::Temporary<unsigned int> code{0};
          SerializeFields(*answer, code);
          answer->BeginExecute(stream, [&manager, stream](const Error& result) {
            if (!result) {
              manager.ServeStream(stream, std::weak_ptr<Dispatcher>());
            }
          });
        });
  }

  std::mutex mutex_;
  std::vector<Upload> uploads_;
};

// The server a long request below speaks to: the stand-in above, or the demo server's own
// sample type, which answers its parameter block with a u32 code before the frames.
enum class UploadTarget {
  kStandIn,
  kDemoSampleType
};

// The client's side: a long request whose start function sends the type id and the name (for
// the sample type its parameters: capacity, no echo, no zero suppression, then it reads the
// first code), the data as sample frames, the empty frame, then reads the code and gives the
// connection back on code 0.
std::shared_ptr<LongRequest> MakeUpload(const std::string& name,
                                        const std::vector<std::string>& frames,
                                        UploadTarget target = UploadTarget::kStandIn) {
  auto weak = std::make_shared<std::weak_ptr<LongRequest>>();
  auto request = std::make_shared<LongRequest>(
      [weak, name, frames, target](const LongRequest::Completion& completion) {
        const std::shared_ptr<LongRequest> self = weak->lock();
        const std::shared_ptr<Network::AsyncStream> stream = self->GetStream();
        auto header = TieSender::Make();
        auto name_copy = std::make_shared<std::string>(name);
        auto first_code = std::make_shared<unsigned int>(0xFFFFFFFF);
        auto first = TieReceiver::Make();
        if (target == UploadTarget::kStandIn) {
          SendTieTask::Temporary<uint64_t> type_id{kUploadRequestId};
          SerializeFields(*header, type_id, *name_copy);
        } else {
          SendTieTask::Temporary<uint64_t> type_id{Testing::kSampleStreamRequestId};
          SendTieTask::Temporary<unsigned int> capacity{kSampleCapacity};
          SendTieTask::Temporary<bool> echo{false};
          SendTieTask::Temporary<bool> suppress_zeros{false};
          SerializeFields(*header, type_id, capacity, echo, suppress_zeros);
          SerializeFields(*first, *first_code);
        }
        struct Sender {
          std::shared_ptr<LongRequest> request;
          std::shared_ptr<Network::AsyncStream> stream;
          std::vector<std::string> frames;
          LongRequest::Completion completion;
          unsigned int code = 0xFFFFFFFF;

          static void Next(const std::shared_ptr<Sender>& sender, std::size_t index) {
            if (index < sender->frames.size()) {
              SampleSender(std::shared_ptr<Network::AsyncStream>(sender->stream), false)(
                  MakeSample(sender->frames[index], sender->frames[index].size()),
                  [sender, index](const Error& error) {
                    if (error) {
                      sender->Fail(error);
                      return;
                    }
                    Next(sender, index + 1);
                  });
              return;
            }
            auto end = TieSender::Make();
            SendTieTask::Temporary<unsigned int> empty_frame{0};
            SerializeFields(*end, empty_frame);
            auto code = TieReceiver::Make();
            SerializeFields(*code, sender->code);
            end->BeginExecute(sender->stream, [sender, code](const Error& error) {
              if (error) {
                sender->Fail(error);
                return;
              }
              code->BeginExecute(sender->stream, [sender](const Error& result) {
                if (result) {
                  sender->Fail(result);
                  return;
                }
                if (sender->code != 0) {
                  sender->Fail(KESTROVA_ERROR(sender->code, "Upload failed."));
                  return;
                }
                sender->request->ReleaseConnection();
                sender->completion(Error());
              });
            });
          }

          void Fail(const Error& error) {
            request->Fail(error);
            completion(error);
          }
        };
        auto sender = std::make_shared<Sender>(Sender{self, stream, frames, completion});
        header->BeginExecute(
            stream, [sender, name_copy, target, first, first_code](const Error& error) {
              if (error) {
                sender->Fail(error);
                return;
              }
              if (target == UploadTarget::kStandIn) {
                Sender::Next(sender, 0);
                return;
              }
              first->BeginExecute(sender->stream, [sender, first, first_code](const Error& result) {
                if (result || *first_code != 0) {
                  sender->Fail(result ? result : KESTROVA_ERROR(*first_code, "Upload refused."));
                  return;
                }
                Sender::Next(sender, 0);
              });
            });
      });
  *weak = request;
  return request;
}

// The demo server, whose own client side sends to it; counts the connects it makes and shows
// its supervisors.
class ServerUnderTest : public Testing::DemoConnectionManager {
 public:
  explicit ServerUnderTest(int64_t keep)
      : DemoConnectionManager({Network::Testing::LoopbackEndPoint(AF_INET, 0)}, keep) {}

  std::shared_ptr<Network::AsyncStream> Connect(const Network::EndPoint& endpoint,
                                                ConnectCallback callback) override {
    connects_.fetch_add(1);
    return DemoConnectionManager::Connect(endpoint, std::move(callback));
  }

  std::size_t Connects() const { return connects_.load(); }

  // Pooled connections of the stream supervisors.
  std::size_t IdleStreamConnectionsForTest() {
    const ScopedLock<Mutex> lock(&stream_dispatchers_.mutex);
    std::size_t idle = 0;
    for (const auto& [endpoint, dispatcher] : stream_dispatchers_.dispatchers) {
      idle += std::static_pointer_cast<StreamRequestSupervisor<StreamRequestDispatcher>>(dispatcher)
                  ->IdleCountForTest();
    }
    return idle;
  }

  // Supervisors of the short, stream and long maps.
  std::vector<std::size_t> Supervisors() {
    std::vector<std::size_t> sizes;
    for (DispatcherMap* map : {&short_dispatchers_, &stream_dispatchers_, &long_dispatchers_}) {
      const ScopedLock<Mutex> lock(&map->mutex);
      sizes.push_back(map->dispatchers.size());
    }
    return sizes;
  }

 private:
  std::atomic<std::size_t> connects_{0};
};

constexpr int64_t kKeepForRefusal = std::chrono::nanoseconds(std::chrono::seconds(60)).count();

class StreamRoutesTest : public ::testing::Test {
 protected:
  StreamRoutesTest() {
    ConnectionManagerImpl::SetKeepConnectionTime(kKeep);
    server_.Listen();
    Testing::RegisterDemoRequests(server_);
    uploads_.Register(server_);
    endpoint_ = server_.GetLocalEndPointsForTest().at(0);
  }

  ~StreamRoutesTest() override {
    if (!stopped_) {
      server_.Stop();
    }
  }

  // Sends an echo stream request with `portions` and waits for its completion.
  std::shared_ptr<Testing::EchoStreamRequest> SendStream(std::vector<std::string> portions) {
    auto request = std::make_shared<Testing::EchoStreamRequest>();
    request->portions = std::move(portions);
    request->more = true;
    const std::size_t index = sent_++;
    server_.ExecuteClientRequest(endpoint_, request, outcomes_.Completion(index));
    EXPECT_EQ(outcomes_.WaitFor(index + 1), index + 1);
    EXPECT_EQ(outcomes_.Codes(index + 1).back(), 0);
    return request;
  }

  void SendUpload(const std::string& name, const std::vector<std::string>& frames,
                  UploadTarget target = UploadTarget::kStandIn) {
    const std::size_t index = sent_++;
    server_.ExecuteClientRequest(endpoint_, MakeUpload(name, frames, target),
                                 outcomes_.Completion(index));
    EXPECT_EQ(outcomes_.WaitFor(index + 1), index + 1);
    EXPECT_EQ(outcomes_.Codes(index + 1).back(), 0);
  }

  // Stops the server (and its client side) on another thread; true when it returned in time.
  // The stop waits for every request the test still holds: drop them first.
  bool StopInTime() {
    std::future<void> stopped = std::async(std::launch::async, [this] { server_.Stop(); });
    stopped_ = stopped.wait_for(Testing::kEventTimeout) == std::future_status::ready;
    return stopped_;
  }

  static constexpr int64_t kKeep = std::chrono::nanoseconds(std::chrono::seconds(60)).count();

  Testing::Outcomes outcomes_;
  Network::Testing::NetworkEnvironment environment_{std::chrono::seconds(30), 4};
  ServerUnderTest server_{kKeep};
  UploadServer uploads_;
  Network::EndPoint endpoint_;
  std::size_t sent_ = 0;
  bool stopped_ = false;
};

TEST_F(StreamRoutesTest, AShortAndAStreamRequestUseTwoSupervisorsAndTwoConnections) {
  auto echo = std::make_shared<Testing::EchoRequest>();
  echo->payload = "short";
  server_.ExecuteClientRequest(endpoint_, echo, outcomes_.Completion(sent_++));
  ASSERT_EQ(outcomes_.WaitFor(1), 1U);
  std::shared_ptr<Testing::EchoStreamRequest> stream = SendStream({"one", "three"});

  EXPECT_EQ(outcomes_.Codes(2), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(echo->payload, "short");
  EXPECT_EQ(stream->echoes, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(stream->total, 8U);
  EXPECT_EQ(stream->answer, 81U);
  EXPECT_EQ(server_.Supervisors(), (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(server_.Connects(), 2U);
  echo.reset();
  stream.reset();
  EXPECT_TRUE(StopInTime());
}

TEST_F(StreamRoutesTest, TheNextStreamRequestReusesThePooledConnection) {
  SendStream({"a"});
  std::shared_ptr<Testing::EchoStreamRequest> second = SendStream({"bb", "", "ccc"});
  EXPECT_EQ(second->echoes, (std::vector<std::string>{"bb", "", "ccc"}));
  EXPECT_EQ(second->answer, 51U);
  EXPECT_EQ(server_.Connects(), 1U);
  second.reset();
  EXPECT_TRUE(StopInTime());
}

TEST_F(StreamRoutesTest, ALongRequestRunsItsExchangeAndTheNextReusesItsConnection) {
  SendUpload("first", {"abc", "defgh"});
  SendUpload("second", {"x"});
  const std::vector<UploadServer::Upload> uploads = uploads_.Uploads();
  ASSERT_EQ(uploads.size(), 2U);
  EXPECT_EQ(uploads[0].name, "first");
  EXPECT_EQ(uploads[0].data, "abcdefgh");
  EXPECT_EQ(uploads[1].name, "second");
  EXPECT_EQ(uploads[1].data, "x");
  EXPECT_EQ(server_.Connects(), 1U);
  EXPECT_EQ(server_.Supervisors(), (std::vector<std::size_t>{0, 0, 1}));
  EXPECT_TRUE(StopInTime());
}

TEST_F(StreamRoutesTest, ALongRequestRunsTheDemoSampleTypeAndTheNextReusesItsConnection) {
  // Parameters, the first code, frames up to the capacity, the empty frame, the final code:
  // both complete with success over one connection.
  SendUpload("", {"abc", std::string(kSampleCapacity, 'z'), "x"}, UploadTarget::kDemoSampleType);
  SendUpload("", {"again"}, UploadTarget::kDemoSampleType);
  EXPECT_EQ(server_.Connects(), 1U);
  EXPECT_EQ(server_.Supervisors(), (std::vector<std::size_t>{0, 0, 1}));
  EXPECT_TRUE(StopInTime());
}

// A long request that finds a pooled connection starts on a pool worker, not inside the
// caller's ExecuteClientRequest under the manager's map mutex: its start function may complete
// at once, and that completion may send the next long request.
TEST_F(StreamRoutesTest, ALongRequestOnAPooledConnectionStartsOutsideTheCallersLock) {
  SendUpload("first", {"abc"});
  std::promise<void> next_done;
  auto weak = std::make_shared<std::weak_ptr<LongRequest>>();
  auto quick = std::make_shared<LongRequest>(
      [this, weak, &next_done](const LongRequest::Completion& completion) {
        weak->lock()->ReleaseConnection();
        completion(Error());
        server_.ExecuteClientRequest(endpoint_, MakeUpload("next", {"de"}),
                                     [&next_done](const Error& error) {
                                       EXPECT_EQ(error.GetCode(), 0U);
                                       next_done.set_value();
                                     });
      });
  *weak = quick;
  // The request is moved into the call: a copy kept by the task would hold up the stop.
  std::future<void> sent = std::async(std::launch::async, [this, request = quick]() mutable {
    server_.ExecuteClientRequest(endpoint_, std::move(request), outcomes_.Completion(sent_++));
  });
  ASSERT_EQ(sent.wait_for(Testing::kEventTimeout), std::future_status::ready);
  ASSERT_EQ(next_done.get_future().wait_for(Testing::kEventTimeout), std::future_status::ready);
  EXPECT_EQ(outcomes_.Codes(2), (std::vector<int64_t>{0, 0}));
  quick.reset();
  const std::vector<UploadServer::Upload> uploads = uploads_.Uploads();
  ASSERT_EQ(uploads.size(), 2U);
  EXPECT_EQ(uploads[1].name, "next");
  EXPECT_EQ(server_.Connects(), 1U);
  EXPECT_TRUE(StopInTime());
}

TEST_F(StreamRoutesTest, StopClosesIdlePooledStreamAndLongConnectionsAndReturns) {
  // Two of each kind at once, so each pool holds one or two idle connections.
  std::vector<std::shared_ptr<Testing::EchoStreamRequest>> streams;
  for (std::size_t i = 0; i < 2; ++i) {
    auto request = std::make_shared<Testing::EchoStreamRequest>();
    request->portions = {"p" + std::to_string(i)};
    streams.push_back(request);
    server_.ExecuteClientRequest(endpoint_, request, outcomes_.Completion(sent_++));
    server_.ExecuteClientRequest(endpoint_, MakeUpload("u" + std::to_string(i), {"data"}),
                                 outcomes_.Completion(sent_++));
  }
  ASSERT_EQ(outcomes_.WaitFor(4), 4U);
  EXPECT_EQ(outcomes_.Codes(4), std::vector<int64_t>(4, 0));
  streams.clear();
  // One idle connection per kind at least; two where the exchanges overlapped.
  EXPECT_GE(server_.Connects(), 2U);
  // The stop waits for every outbound socket: it returns only when the pools are closed.
  EXPECT_TRUE(StopInTime());
  EXPECT_EQ(server_.Supervisors(), (std::vector<std::size_t>{0, 0, 0}));
}

TEST(StreamRoutesRefusalTest, WithoutACurrentManagerBothKindsAreRefusedAndNoSupervisorIsMade) {
  Testing::StartedThreadPool pool(1);
  ServerUnderTest manager(kKeepForRefusal);
  ASSERT_EQ(ClientConnectionManagerImpl::GetCurrent(), nullptr);
  Testing::Outcomes outcomes;
  const Network::EndPoint endpoint("127.0.0.1:1");
  manager.ExecuteClientRequest(endpoint, std::make_shared<Testing::EchoStreamRequest>(),
                               outcomes.Completion(0));
  const std::shared_ptr<LongRequest> upload = MakeUpload("refused", {});
  manager.ExecuteClientRequest(endpoint, upload, outcomes.Completion(1));
  ASSERT_EQ(outcomes.WaitFor(2), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(outcomes.Get(i)->GetCode(), 0x980009U);
    EXPECT_STREQ(outcomes.Get(i)->GetMessage().GetText(), "Connection manager stopped.");
  }
  EXPECT_EQ(upload->GetJobGuard(), nullptr);
  EXPECT_EQ(manager.Supervisors(), (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(manager.Connects(), 0U);
}

// With a keep time of 60 s, a connection that comes back to a supervisor shut down, or dropped,
// while its request ran is closed at once: the stop, which waits for every outbound socket,
// returns in time.
TEST(StreamSupervisorOverLoopbackTest, AConnectionComingBackToAnEndedSupervisorIsClosedAtOnce) {
  struct Row {
    const char* name;
    bool drop;
  };

  const Row rows[] = {{"supervisor shut down", false}, {"supervisor dropped", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    constexpr int64_t kKeep = std::chrono::nanoseconds(std::chrono::seconds(60)).count();
    Network::Testing::NetworkEnvironment environment(std::chrono::seconds(30), 4);
    ConnectionManagerImpl::SetKeepConnectionTime(kKeep);
    ServerUnderTest server(kKeep);
    server.Listen();
    Testing::RegisterDemoRequests(server);

    // The client's first slot waits for the test, so the request is still running when its
    // supervisor ends.
    std::promise<LongRequest::Completion> held;
    auto request = std::make_shared<Testing::EchoStreamRequest>();
    request->portions = {"held"};
    request->SetFirstContinuation(
        [&held](const LongRequest::Completion& completion) { held.set_value(completion); });
    auto supervisor = std::make_shared<StreamRequestSupervisor<StreamRequestDispatcher>>(
        server.GetLocalEndPointsForTest().at(0), &server);
    Testing::Outcomes outcomes;
    supervisor->ExecuteRequest(request, outcomes.Completion(0));
    std::future<LongRequest::Completion> running = held.get_future();
    ASSERT_EQ(running.wait_for(Testing::kEventTimeout), std::future_status::ready);
    if (row.drop) {
      supervisor.reset();
    } else {
      supervisor->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
    }
    running.get()(Error());
    ASSERT_EQ(outcomes.WaitFor(1), 1U);
    EXPECT_EQ(outcomes.Codes(1), std::vector<int64_t>{0});
    EXPECT_EQ(request->echoes, std::vector<std::string>{"held"});
    if (supervisor) {
      EXPECT_EQ(supervisor->IdleCountForTest(), 0U);
    }
    request.reset();
    std::future<void> stopped = std::async(std::launch::async, [&server] { server.Stop(); });
    EXPECT_EQ(stopped.wait_for(Testing::kEventTimeout), std::future_status::ready);
  }
}

// The keep time of a pooled stream connection (its idle watch): 0 ends it at once, so the next
// request connects again; an hour and the largest value (what "<Hours>2147483647</Hours>"
// saturates to) keep it past the streams' default time-out, which a deadline wrapped to the
// past would apply instead, so the next request reuses it.
TEST(StreamKeepTimeTest, APooledStreamConnectionLastsItsKeepTime) {
  constexpr auto kDefaultTimeout = std::chrono::milliseconds(200);

  struct Row {
    const char* name;
    int64_t keep;
    std::size_t connects;
  };

  const Row rows[] = {
      {"0", 0, 2},
      {"an hour", std::chrono::nanoseconds(std::chrono::hours(1)).count(), 1},
      {"the maximum", std::numeric_limits<int64_t>::max(), 1},
  };
  Network::Testing::NetworkEnvironment environment(kDefaultTimeout, 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionManagerImpl::SetKeepConnectionTime(row.keep);
    ServerUnderTest server(row.keep);
    server.Listen();
    Testing::RegisterDemoRequests(server);
    const Network::EndPoint endpoint = server.GetLocalEndPointsForTest().at(0);
    Testing::Outcomes outcomes;
    const auto send = [&](std::size_t index, const std::string& portion) {
      auto request = std::make_shared<Testing::EchoStreamRequest>();
      request->portions = {portion};
      request->more = true;
      server.ExecuteClientRequest(endpoint, request, outcomes.Completion(index));
      EXPECT_EQ(outcomes.WaitFor(index + 1), index + 1);
      EXPECT_EQ(request->echoes, std::vector<std::string>{portion});
    };
    send(0, "first");
    if (row.connects == 1) {
      // Nothing to wait for but the time: the pooled connection must outlast the default
      // time-out that a wrapped deadline would have given its idle watch.
      std::this_thread::sleep_for(3 * kDefaultTimeout);
    } else {
      const auto give_up = std::chrono::steady_clock::now() + Testing::kEventTimeout;
      while (server.IdleStreamConnectionsForTest() != 0 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
    }
    send(1, "second");
    EXPECT_EQ(outcomes.Codes(2), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(server.Connects(), row.connects);
    std::future<void> stopped = std::async(std::launch::async, [&server] { server.Stop(); });
    EXPECT_EQ(stopped.wait_for(Testing::kEventTimeout), std::future_status::ready);
  }
  ConnectionManagerImpl::SetKeepConnectionTime(0);
}

}  // namespace
}  // namespace Kestrova
