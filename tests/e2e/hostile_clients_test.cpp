// What a tenant with a valid certificate, or an operator's typing, can do to the running server:
// a common name that is not one folder name, a sample size no frame can carry, and clients that
// pipeline requests and vanish. The real front_end_server over the stand-in plug-in, driven over
// TLS by the independent test client.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "gateway/file_server_process_helper.h"
#include "ssl/test_pki_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;
using Testing::LinesWith;

// Writes a certificate of the test CA 1 whose common name is `name` to `file` (its key is the
// test PKI's "names.key"); false when it cannot be written.
bool WriteCertificate(const std::string& name, const std::string& file) {
  const Testing::MemoryCertificate made =
      Testing::MakeCertificateWithCommonName(V_ASN1_UTF8STRING, name);
  FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) {
    return false;
  }
  const bool written = PEM_write_X509(out, made.certificate.get()) == 1;
  return std::fclose(out) == 0 && written;
}

// A common name is its tenant's folder: one that is not a single folder name ("/", ".", a
// colon at either end, which joins the separator into a run of colons that drops a level) would
// reach above it or into another tenant's folder. Such a certificate gets no answer, as one
// without a common name, and nothing reaches the plug-in; colons inside a name and the "::"
// rule stay served.
TEST(HostileClientsTest, ACommonNameThatIsNotOneFolderNameIsRefusedAndReachesNothing) {
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.WriteFile("a:b/f", "12345");
  server.WriteFile("t1/x/f", "123");
  server.WriteFile("a/f", "victim");
  const ScratchDir scratch;

  struct Row {
    const char* name;
    std::optional<uint64_t> size;  // of "f"; nullopt: refused
  };

  const Row rows[] = {
      {":", std::nullopt},   {"/", std::nullopt},   {".", std::nullopt},  {"a:", std::nullopt},
      {"a/b", std::nullopt}, {"::a", std::nullopt}, {"a:b", uint64_t{5}}, {"t1::x", uint64_t{3}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("common name '") + row.name + "'");
    const std::string file = scratch.PathOf("cn" + std::to_string(index++) + ".crt");
    ASSERT_TRUE(WriteCertificate(row.name, file));
    Client client;
    TestClient::TlsOptions options;
    options.certificate_file = file;
    options.key_file = FileServerProcess::PkiPath("names.key");
    ASSERT_TRUE(client.ConnectTls("127.0.0.1", server.Port(), options)) << client.LastError();
    const std::optional<TestClient::Answer<uint64_t>> answer =
        TestClient::GetFileSize(client, "f", "");
    if (!row.size) {
      EXPECT_FALSE(answer) << "answered " << answer->code;
      // Nothing of this tenant came near the plug-in.
      EXPECT_EQ(server.JournalLines("stat"), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(answer) << client.LastError();
    EXPECT_EQ(answer->code, 0U);
    EXPECT_EQ(answer->value, row.size);
  }
  EXPECT_TRUE(server.WaitForText("'Common Name' is not a folder name in certificate.", 6))
      << server.Output();
  EXPECT_EQ(server.Stop(), 0);
}

// A sample frame carries at most 0x3FFFFFFF bytes: a sample size of 1 GiB or more would end
// every read beyond it after its initial answer, without a final code. It is refused by a
// reload (which ends the process, as every refused reload does) and at the start, naming the
// key.
TEST(HostileClientsTest, ASampleSizeNoFrameCanCarryIsRefusedAtReloadAndAtStart) {
  const std::string refused = "The check parameter SampleSize ended with error.";
  FileServerProcess server;
  ASSERT_TRUE(server.Start());
  server.Reconfigure("<SampleSize><K>1048576</K></SampleSize>");
  // The output ends with the process.
  server.Program().WaitForOutput([](const std::string&) { return false; });
  EXPECT_NE(server.Program().Wait(), 0);
  EXPECT_NE((server.Program().Output() + server.Program().Errors()).find(refused),
            std::string::npos)
      << server.Program().Output() << server.Program().Errors();

  // The same file, read at a start.
  Testing::SpawnedProgram again(Testing::BinaryDirectory() + "/front_end_server",
                                {"--config-file=" + server.ConfigurationFile().string()});
  again.WaitForOutput([](const std::string&) { return false; });
  EXPECT_NE(again.Wait(), 0);
  EXPECT_NE((again.Output() + again.Errors()).find(refused), std::string::npos)
      << again.Output() << again.Errors();
  EXPECT_EQ(again.Output().find("Started. Built"), std::string::npos);
}

// Clients that send a burst of requests and vanish fail every answer in flight: each
// connection logs its first failure at Major and the rest as one count, not one line each.
TEST(HostileClientsTest, VanishingPipelinedClientsLogOneMajorLinePerConnection) {
  FileServerProcess::Options options;
  // The answers are due after the clients have gone.
  options.plugin_params = "threads=16;delay=stat:100";
  FileServerProcess server(options);
  ASSERT_TRUE(server.Start());
  server.WriteFile("owner2/f", "x");
  constexpr int kConnections = 3;
  constexpr int kRequests = 40;
  for (int connection = 0; connection < kConnections; ++connection) {
    const std::unique_ptr<Client> client = server.Connect("client_owner2");
    ASSERT_TRUE(client);
    for (int request = 0; request < kRequests; ++request) {
      ASSERT_TRUE(TestClient::SendGetFileSize(*client, "f", "")) << client->LastError();
    }
    client->Close();
  }
  ASSERT_TRUE(server.WaitForText("more client requests of the connection failed.", kConnections))
      << server.Output();
  EXPECT_EQ(server.CommandsStillLive({"GetFileSizeCommand"}), "");
  const std::vector<std::string> major = LinesWith(server.Output(), "Client request failed");
  EXPECT_EQ(major.size(), static_cast<std::size_t>(kConnections)) << server.Output();
  for (const std::string& line : major) {
    EXPECT_EQ(line.rfind("!!! ", 0), 0U) << line;
  }
  // Each count line tells how many more of its connection's requests failed.
  for (const std::string& line :
       LinesWith(server.Output(), "more client requests of the connection failed.")) {
    EXPECT_EQ(line.rfind("!! ", 0), 0U) << line;
  }
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova
