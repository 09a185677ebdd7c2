// config/make_certificates.sh, which makes the certificates that config/sample.xml names.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "certificates_manager_helper.h"
#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "common/thread_pool_helper.h"
#include "ssl/certificates_manager.h"

namespace Kestrova::Ssl {
namespace {

using Testing::PairElement;
using Testing::ProgramSection;
using Testing::SpawnedProgram;

const char* const kFiles[] = {"ca.crt", "ca.crl", "server.pem", "client.crt", "client.key"};

std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> contents;
  for (const char* name : kFiles) {
    std::ostringstream content;
    content << std::ifstream(folder + "/" + name).rdbuf();
    contents[name] = content.str();
  }
  return contents;
}

TEST(MakeCertificatesTest, MakesTheFilesOnceAndTheServerAndAClientLoadThem) {
  const ScratchDir scratch;
  const std::string folder = scratch.PathOf("run");
  {
    SpawnedProgram first(KESTROVA_MAKE_CERTIFICATES, {folder});
    ASSERT_EQ(first.Wait(), 0) << first.Errors();
  }
  const std::map<std::string, std::string> made = Contents(folder);
  for (const auto& [name, content] : made) {
    EXPECT_NE(content.find("-----BEGIN "), std::string::npos) << name;
  }
  {
    SpawnedProgram again(KESTROVA_MAKE_CERTIFICATES, {folder});
    EXPECT_EQ(again.Wait(), 0) << again.Errors();
    EXPECT_EQ(again.Errors(), "");
  }
  EXPECT_EQ(Contents(folder), made);

  // A set with a file missing is not completed with a CA that would not match the rest.
  std::filesystem::rename(folder + "/ca.crl", folder + "/ca.crl.kept");
  {
    SpawnedProgram partial(KESTROVA_MAKE_CERTIFICATES, {folder});
    EXPECT_EQ(partial.Wait(), 1);
    EXPECT_NE(partial.Errors().find("holds part of a set"), std::string::npos) << partial.Errors();
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/ca.crl"));
  std::filesystem::rename(folder + "/ca.crl.kept", folder + "/ca.crl");

  Testing::CapturedErrors captured;
  const std::string pair =
      "<CheckFiles>" + PairElement(folder + "/ca.crt", folder + "/ca.crl") + "</CheckFiles>";
  ServerCertificatesManager server;
  server.LoadConfiguration(
      *ProgramSection("<Security><CertificatePath>" + folder +
                      "/server.pem</CertificatePath><CheckFilesReloadPeriod><Minutes>1</Minutes>"
                      "</CheckFilesReloadPeriod>" +
                      pair + "</Security>"));
  Testing::PublishedContexts published(server);
  server.Start();
  const bool passed = published.WaitFor(1);
  server.Stop();
  ASSERT_TRUE(passed);

  UniversalCertificatesManager client;
  client.LoadConfiguration(*ProgramSection(
      "<Security><CertificatePath>" + folder + "/client.crt</CertificatePath><PrivateKeyPath>" +
      folder + "/client.key</PrivateKeyPath>" + pair + "</Security>"));
  client.Start();

  const Testing::TlsPair::Outcome outcome =
      Testing::Handshake(server.GetContext(), client.GetContext());
  EXPECT_EQ(outcome.server.GetCode(), 0U) << outcome.server.ToString();
  EXPECT_EQ(outcome.client.GetCode(), 0U) << outcome.client.ToString();
  EXPECT_EQ(outcome.user_data.commonName, "client1");
  // The quota field: `openssl ca` drops every subject field its policy does not list.
  EXPECT_EQ(outcome.user_data.unstructuredAddress, "@1024");
  EXPECT_EQ(outcome.user_data.emailAddress, "client1@localhost");
  EXPECT_TRUE(captured.Lines().empty());
}

}  // namespace
}  // namespace Kestrova::Ssl
