#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"
#include "mds_catcher/mds_requests.h"
#include "ssl/test_pki_helper.h"
#include "test_client/test_client.h"

namespace Kestrova::Testing {

// Takes a lock on `name` (the metadata-server form, "owner2::f") at the fixture's stand-in
// metadata server, as a client of it, so that the file server first hears of the lock when a
// request names it. The granted id; 0 (and a test failure) when refused.
inline uint64_t TakeMdsLock(FileServerProcess& server, const std::string& name,
                            unsigned char level) {
  TestClient::Client client;
  TestClient::TlsOptions options;
  options.certificate_file = TestPkiPath("client_owner1.crt");
  options.key_file = TestPkiPath("client_owner1.key");
  if (!client.ConnectTls("127.0.0.1", server.Mds().Port(), options)) {
    ADD_FAILURE() << client.LastError();
    return 0;
  }
  // Transaction fields around the request's own: name, lock (0: a new one), level.
  const std::string body =
      TestClient::Writer().U64(0).U64(0).String(name).U64(0).U8(level).U64(0).Bytes();
  const std::optional<TestClient::Response> answer =
      client.Call(MdsRequests::kLockFileId, body, {TestClient::Field::U64});
  if (!answer || answer->code != 0) {
    ADD_FAILURE() << "LockFile of " << name << " refused: " << client.LastError();
    return 0;
  }
  TestClient::Reader reader(answer->body);
  uint64_t id = 0;
  EXPECT_TRUE(reader.U64(&id));
  return id;
}

}  // namespace Kestrova::Testing
