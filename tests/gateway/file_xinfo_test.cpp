// The extended information text end to end: the real front_end_server over TLS, driven by the
// independent test client, with the metadata server it asks.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;
using Testing::LinesWith;

// The server's only metadata server (127.0.0.1:1) never answers: every request that reaches the
// catcher fails at once, and a refused name never gets that far.
TEST(FileXInfoTest, WithoutAMetadataServerTheRequestFailsAndARefusedNameSendsNothing) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  const auto unknown = TestClient::GetFileXInfo(*client, "a", "");
  ASSERT_TRUE(unknown) << client->LastError();
  EXPECT_EQ(unknown->code, 0x980034u);
  EXPECT_FALSE(unknown->value);
  EXPECT_TRUE(server.WaitForText("Done. result = {E:980034")) << server.Output();

  const auto parent = TestClient::GetFileXInfo(*client, "a", "..");
  ASSERT_TRUE(parent) << client->LastError();
  EXPECT_EQ(parent->code, 0x98005Cu);
  EXPECT_TRUE(server.WaitForText("Client request finished successfully.", 2));
  EXPECT_EQ(LinesWith(server.Output(), "Done. result =").size(), 1u) << server.Output();
  EXPECT_TRUE(LinesWith(server.Output(), "GetFileXInfo('/owner2/a/..").empty());

  const std::string dump = server.WaitForStatistics({"GetFileXInfoCommand=0"});
  EXPECT_NE(dump.find("\nGetFileXInfoCommand=0\n"), std::string::npos) << dump;
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

}  // namespace
}  // namespace Kestrova
