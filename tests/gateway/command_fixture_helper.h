#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/command.h"
#include "gateway/lock_fixture_helper.h"

namespace Kestrova::Testing {

// The user data of a certificate "owner" (no second prefix), as the commands get it.
inline std::shared_ptr<FesUserDataManager> OwnerUserData() {
  Ssl::CertificateUserData certificate;
  certificate.commonName = "owner";
  certificate.unstructuredAddress = "@1";
  certificate.emailAddress = "owner@example.org";
  certificate.serialNumber = "1F2E";
  return std::make_shared<FesUserDataManager>(certificate, "127.0.0.1");
}

// Commands in the test process: the lock fixture's module over the fake plug-in, the
// commands' gate open.
class CommandFixture : public LockFixture {
 protected:
  void SetUp() override {
    LockFixture::SetUp();
    FesRequests::GetCommandGate().Open();
  }

  void TearDown() override {
    FesRequests::GetCommandGate().Close();
    LockFixture::TearDown();
  }

  // Runs the request's handler and returns the code it answered with.
  static uint32_t Run(BasicRequest& request) {
    CountDown finished(1);
    uint32_t code = 0xFFFFFFFF;
    request.TakeHandler()([&](const Error& error) {
      code = error.GetCode();
      finished.Arrive();
    });
    EXPECT_TRUE(finished.Wait());
    return code;
  }

  // Whether a line holding `part` was logged at `severity`, waiting (bounded) for it.
  static bool LoggedWith(const std::string& part, uint8_t severity) {
    return TestSupport::SyslogCapture::Get().WaitForTextContaining(
        part, LoggingLib::StyleOf(severity).syslog_priority);
  }

  std::vector<FakeFesfs::Call> CallsOf(FakeFesfs::Slot slot) {
    std::vector<FakeFesfs::Call> calls;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      if (call.slot == slot) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  // The plug-in path of the owner's (path, sub).
  static std::string OwnerPath(const std::string& path, const std::string& sub = "") {
    return MakeFesfsPath(OwnerUserData()->MakeUserPath(path, sub));
  }
};

}  // namespace Kestrova::Testing
