// The fixture of a long command run in process: a front-end server whose plug-in is the fake
// table, and a loopback connection manager that serves one long request with the command's real
// start function, for the user data a TLS connection would give.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "connection_manager/long_request_handler.h"
#include "fake_fesfs_helper.h"
#include "gateway/command.h"
#include "gateway/front_end_server.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/section_builder_helper.h"
#include "logging_lib/syslog_capture_helper.h"
#include "network/end_point.h"
#include "network/multiplexer_fixture_helper.h"
#include "ssl/socket_ssl.h"

namespace Kestrova::Testing {

class LongCommandTest : public TestSupport::CapturedSyslogTest {
 protected:
  // The command's start function, as the server's acceptor calls it.
  template <class Params>
  using StartCommand = void (*)(std::shared_ptr<LongRequestHandler>, std::shared_ptr<Params>,
                                std::shared_ptr<FesUserDataManager>);

  // The server with the settings `settings` (beside the plug-in path) and the fake plug-in,
  // then the connection manager serving `Request` through `start` for `certificate` from
  // `peer`, listening on port_.
  template <class Request, class Params>
  void StartServing(std::vector<TestSupport::Element> settings, StartCommand<Params> start,
                    Ssl::CertificateUserData certificate, std::string peer) {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    environment_ =
        std::make_unique<Network::Testing::NetworkEnvironment>(std::chrono::seconds(30), 2);
    server_ = std::make_unique<FrontendServer>();
    settings.insert(settings.begin(), {"FesfsPluginPath", "unused"});
    server_->LoadConfiguration(*TestSupport::BuildSection({"FrontEndServer", "", settings}));
    server_->SetFesfsForTest(fake_.GetMount());
    GetFesfsCallGate().Open();
    FesRequests::GetCommandGate().Open();

    const int64_t keep = std::chrono::nanoseconds(std::chrono::seconds(30)).count();
    ConnectionManagerImpl::SetKeepConnectionTime(keep);
    manager_ = std::make_unique<DemoConnectionManager>(
        std::vector<Network::EndPoint>{Network::EndPoint("127.0.0.1:0")}, keep);
    manager_->Listen();
    typename LongRequestHandlerT<Request>::StartFunction serve =
        [start, certificate = std::move(certificate), peer = std::move(peer)](
            std::shared_ptr<LongRequestHandler> handler, std::shared_ptr<Params> params) {
          start(std::move(handler), std::move(params),
                std::make_shared<FesUserDataManager>(certificate, peer));
        };
    manager_->AddLongRequestAcceptor<LongRequestHandlerT<Request>>(std::move(serve));
    port_ = static_cast<uint16_t>(
        Network::SplitPort(manager_->GetLocalEndPointsForTest().at(0).ToString()));
  }

  void TearDown() override {
    if (manager_) {
      manager_->Stop();
      manager_.reset();
    }
    FesRequests::GetCommandGate().Close();
    server_.reset();
    GetFesfsCallGate().Close();
    environment_.reset();
    ConnectionManagerImpl::SetKeepConnectionTime(0);
    CapturedSyslogTest::TearDown();
  }

  // The calls made so far to the plug-in's `slot`.
  std::size_t Count(FakeFesfs::Slot slot) {
    std::size_t count = 0;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      count += call.slot == slot ? 1 : 0;
    }
    return count;
  }

  FakeFesfs fake_;
  std::unique_ptr<Network::Testing::NetworkEnvironment> environment_;
  std::unique_ptr<FrontendServer> server_;
  std::unique_ptr<DemoConnectionManager> manager_;
  uint16_t port_ = 0;
};

}  // namespace Kestrova::Testing
