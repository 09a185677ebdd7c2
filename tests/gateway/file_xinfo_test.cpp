// The extended information text end to end: the real front_end_server over TLS, driven by the
// independent test client, with the metadata server it asks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;
using Testing::LinesWith;

TEST(FileXInfoTest, TheMetadataServersTextIsAnsweredAndAnUnknownNameGetsTheDefault) {
  FileServerProcess server;
  server.UseMdsStandin(
      "<XInfo>owner2::seeded=.type=t\\nsize=3\\n</XInfo><XInfo>owner2::a::blank=</XInfo>");
  ASSERT_TRUE(server.Start());
  std::unique_ptr<Client> client = server.Connect("client_owner2");
  ASSERT_TRUE(client);

  struct Row {
    const char* name;
    std::string path;
    std::string sub;
    const char* mds_name;
    std::string text;
  };

  const Row rows[] = {
      {"a seeded text, byte for byte", "seeded", "", "owner2::seeded", ".type=t\nsize=3\n"},
      {"an empty text", "a", "blank", "owner2::a::blank", ""},
      {"a name the metadata server does not know", "none", "", "owner2::none",
       ".type=Kestrova.info.0\nfds.count=0\n"},
  };
  std::size_t asked = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = TestClient::GetFileXInfo(*client, row.path, row.sub);
    ASSERT_TRUE(answer) << client->LastError();
    EXPECT_EQ(answer->code, 0u);
    EXPECT_EQ(answer->value, std::optional<std::string>(row.text));
    const std::vector<std::string> journal = server.MdsJournal("GetFileXInfo");
    ASSERT_EQ(journal.size(), ++asked);
    EXPECT_NE(journal.back().find(std::string("name='") + row.mds_name + "'"), std::string::npos)
        << journal.back();
  }

  // The unknown name: the Debug line shows the empty text received, then the Event line the
  // metadata server's code, which the client never sees.
  ASSERT_TRUE(server.WaitForText("Done. result = {E:980028")) << server.Output();
  const std::string& output = server.Output();
  const std::size_t debug = output.find("GetFileXInfo('/owner2/none')");
  ASSERT_NE(debug, std::string::npos) << output;
  const std::size_t empty = output.find("xData:\n", debug);
  const std::size_t done = output.find("Done. result = {E:980028", debug);
  ASSERT_NE(empty, std::string::npos) << output;
  ASSERT_NE(done, std::string::npos) << output;
  EXPECT_LT(empty, done);

  // A refused name sends nothing.
  const auto parent = TestClient::GetFileXInfo(*client, "x/../seeded", "");
  ASSERT_TRUE(parent) << client->LastError();
  EXPECT_EQ(parent->code, 0x98005Cu);
  EXPECT_EQ(server.MdsJournal("GetFileXInfo").size(), asked);
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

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

  EXPECT_EQ(server.CommandsStillLive({"GetFileXInfoCommand"}), "");
  EXPECT_EQ(server.Stop(), 0) << server.Program().Errors();
}

}  // namespace
}  // namespace Kestrova
