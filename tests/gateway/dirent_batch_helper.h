#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "fake_fesfs_helper.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/user_data_manager.h"
#include "lock_fixture_helper.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"
#include "logging_lib/syslog_capture_helper.h"

// Readdir batches for the fake plug-in, and a fixture that runs listing commands over it.
namespace Kestrova::Testing {

// A record as the plug-in writes it: the header, then `bytes` as the name field.
inline std::string RawRecord(uint64_t inode, uint16_t namelen, uint8_t type,
                             const std::string& bytes) {
  std::string record(FESFS_DIRENT_HEADER_SIZE, '\0');
  std::memcpy(record.data(), &inode, 8);
  std::memcpy(record.data() + 8, &namelen, 2);
  record[10] = static_cast<char>(type);
  return record + bytes;
}

// A well-formed record of `name` (its NUL counted in namelen).
inline std::string Record(const std::string& name, uint8_t type, uint64_t inode = 1) {
  return RawRecord(inode, static_cast<uint16_t>(name.size() + 1), type, name + '\0');
}

inline std::string EndMarker() {
  return RawRecord(0, 0, 0, "");
}

inline FakeFesfs::Reply Batch(std::string data) {
  FakeFesfs::Reply reply;
  reply.data = std::move(data);
  return reply;
}

inline FakeFesfs::Reply Failure(int32_t status) {
  FakeFesfs::Reply reply;
  reply.status = status;
  return reply;
}

inline FakeFesfs::Reply OpenedAs(uint64_t handle) {
  FakeFesfs::Reply reply;
  reply.handle = handle;
  return reply;
}

// A stat answer: time in seconds, logical size, second size.
inline FakeFesfs::Reply Statted(uint64_t mtime, uint64_t size, uint64_t allocated) {
  FakeFesfs::Reply reply;
  reply.stat.mtime = mtime;
  reply.stat.size = size;
  reply.stat.allocated = allocated;
  return reply;
}

// The user data of a certificate with common name `name` and quota text `address`.
inline std::shared_ptr<FesUserDataManager> UserNamed(const std::string& name,
                                                     const std::string& address = "") {
  Ssl::CertificateUserData certificate;
  certificate.commonName = name;
  certificate.unstructuredAddress = address;
  certificate.serialNumber = "AB";
  return std::make_shared<FesUserDataManager>(certificate, "127.0.0.1");
}

// Returns once every line logged before the call has reached the capture: the lines of one
// writer arrive in the order they were logged.
inline void FlushLog() {
  static std::atomic<uint64_t> next{0};
  const std::string text = "log flushed " + std::to_string(++next);
  const LoggingLib::Log marker;
  KESTROVA_LOG(marker, LoggingLib::kEvent, "%1%", text);
  EXPECT_TRUE(TestSupport::SyslogCapture::Get().WaitForText(text));
}

// How many captured lines hold `part`, after FlushLog.
inline std::size_t CountLinesWith(const std::string& part) {
  FlushLog();
  std::size_t count = 0;
  for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
    count += line.text.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

// The lock fixture with the commands' gate open: commands run over the fake plug-in.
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

  // Runs the request's handler; the code it completed with.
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
};

}  // namespace Kestrova::Testing
