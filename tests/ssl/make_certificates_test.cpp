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

// The files the script leaves directly in its output folder. The CA's own working folder, ca/, is
// not listed, so the comparisons below say nothing about it.
const char* const kFiles[] = {"ca.crt", "ca.crl", "server.pem", "client.crt", "client.key"};

// A file that cannot be opened still gets an entry, with empty text: inserting from its buffer
// copies no characters. A missing file therefore shows up as a failed check on its name, not as a
// shorter map.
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
  // Taken before the second run so the two sets can be compared. Remade keys and certificates
  // would differ in their bytes, so equal contents mean that the script kept what it found.
  const std::map<std::string, std::string> made = Contents(folder);
  for (const auto& [name, content] : made) {
    EXPECT_NE(content.find("-----BEGIN "), std::string::npos) << name;
  }
  {
    SpawnedProgram again(KESTROVA_MAKE_CERTIFICATES, {folder});
    EXPECT_EQ(again.Wait(), 0) << again.Errors();
    // Finding a whole set is a plain success: status 0 and nothing on standard error either.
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
  // The refusal must leave the gap as it was. A fresh revocation list here would be the start of a
  // second, mixed set.
  EXPECT_FALSE(std::filesystem::exists(folder + "/ca.crl"));
  // Puts the original list back, since both managers below name it in their CheckFiles.
  std::filesystem::rename(folder + "/ca.crl.kept", folder + "/ca.crl");

  // Capturing starts before either manager exists, so the check at the end covers loading, the
  // server's pass and the handshake.
  Testing::CapturedErrors captured;
  const std::string pair =
      "<CheckFiles>" + PairElement(folder + "/ca.crt", folder + "/ca.crl") + "</CheckFiles>";
  ServerCertificatesManager server;
  // No PrivateKeyPath is given, so the server takes its key from server.pem as well. The client
  // below has its key in a file of its own and must name it.
  server.LoadConfiguration(
      *ProgramSection("<Security><CertificatePath>" + folder +
                      "/server.pem</CertificatePath><CheckFilesReloadPeriod><Minutes>1</Minutes>"
                      "</CheckFilesReloadPeriod>" +
                      pair + "</Security>"));
  // Attached before Start, so that the first pass cannot publish unnoticed.
  Testing::PublishedContexts published(server);
  server.Start();
  // The result is kept and asserted only after Stop: a failed ASSERT leaves the test at once, and
  // the server's thread must not still be running then.
  const bool passed = published.WaitFor(1);
  server.Stop();
  ASSERT_TRUE(passed);

  UniversalCertificatesManager client;
  client.LoadConfiguration(*ProgramSection(
      "<Security><CertificatePath>" + folder + "/client.crt</CertificatePath><PrivateKeyPath>" +
      folder + "/client.key</PrivateKeyPath>" + pair + "</Security>"));
  // Unlike the server, the client is not waited for: its context is used as soon as Start returns.
  client.Start();

  const Testing::TlsPair::Outcome outcome =
      Testing::Handshake(server.GetContext(), client.GetContext());
  // Both ends are checked because each verifies the other against the same CA and list; one could
  // succeed while the other fails.
  EXPECT_EQ(outcome.server.GetCode(), 0U) << outcome.server.ToString();
  EXPECT_EQ(outcome.client.GetCode(), 0U) << outcome.client.ToString();
  EXPECT_EQ(outcome.user_data.commonName, "client1");
  // The quota field: `openssl ca` drops every subject field its policy does not list.
  EXPECT_EQ(outcome.user_data.unstructuredAddress, "@1024");
  EXPECT_EQ(outcome.user_data.emailAddress, "client1@localhost");
  EXPECT_TRUE(captured.Lines().empty());
}

// The lines the README gives an operator: a user's certificate issued by the CA the script
// made keeps the subject fields the server reads (the quota and the sub name), and the two
// commands that revoke it make the server refuse it.
TEST(MakeCertificatesTest, TheCaIssuesAUsersCertificateWithQuotaAndSubNameAndRevokesIt) {
  const ScratchDir scratch;
  const std::string folder = scratch.PathOf("run");
  {
    SpawnedProgram made(KESTROVA_MAKE_CERTIFICATES, {folder});
    ASSERT_EQ(made.Wait(), 0) << made.Errors();
  }
  // Runs shell lines with R set to the output folder. With -e the shell stops at the first failing
  // command, so a status of 0 covers all of them. The lambda returns a bool because ASSERT macros
  // work only in functions returning void; the caller asserts on the result instead.
  const auto run = [&folder](const std::string& lines) {
    SpawnedProgram shell("/bin/sh", {"-ec", "R=" + folder + "\n" + lines});
    const int status = shell.Wait();
    EXPECT_EQ(status, 0) << lines << "\n" << shell.Errors();
    return status == 0;
  };
  // Makes a key, a request with the three subject fields, and a certificate signed by the CA.
  // Without -batch, openssl ca would stop to ask for confirmation.
  ASSERT_TRUE(
      run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $R/alice.key\n"
          "openssl req -new -key $R/alice.key -subj "
          "\"/CN=alice/unstructuredAddress=@500/unstructuredName=v1\" -out $R/alice.csr\n"
          "CA_DIR=$R/ca openssl ca -config $R/ca/openssl.cnf -batch -notext -in $R/alice.csr "
          "-out $R/alice.crt\n"));

  Testing::CapturedErrors captured;
  const std::string pair =
      "<CheckFiles>" + PairElement(folder + "/ca.crt", folder + "/ca.crl") + "</CheckFiles>";
  // Shared by both servers below. The paths stay the same; what changes between the two loads is
  // the content of ca.crl.
  const auto server_section =
      ProgramSection("<Security><CertificatePath>" + folder +
                     "/server.pem</CertificatePath><CheckFilesReloadPeriod><Minutes>1</Minutes>"
                     "</CheckFilesReloadPeriod>" +
                     pair + "</Security>");
  UniversalCertificatesManager alice;
  alice.LoadConfiguration(*ProgramSection("<Security><CertificatePath>" + folder +
                                          "/alice.crt</CertificatePath><PrivateKeyPath>" + folder +
                                          "/alice.key</PrivateKeyPath>" + pair + "</Security>"));
  // Alice's context is built once and used in both handshakes, so the revocation is the only
  // difference between them.
  alice.Start();
  {
    ServerCertificatesManager server;
    server.LoadConfiguration(*server_section);
    Testing::PublishedContexts published(server);
    server.Start();
    const bool passed = published.WaitFor(1);
    server.Stop();
    ASSERT_TRUE(passed);
    const Testing::TlsPair::Outcome outcome =
        Testing::Handshake(server.GetContext(), alice.GetContext());
    // The control for the last check: alice is admitted before the revocation, so the later
    // refusal cannot come from a badly made certificate.
    EXPECT_EQ(outcome.server.GetCode(), 0U) << outcome.server.ToString();
    EXPECT_EQ(outcome.user_data.commonName, "alice");
    EXPECT_EQ(outcome.user_data.unstructuredAddress, "@500");
    EXPECT_EQ(outcome.user_data.unstructuredName, "v1");
  }

  // The order matters: -revoke only marks the certificate in the CA's database, and -gencrl then
  // writes the list from that database. The other way round, the new list would not name alice.
  // The output replaces the file that CheckFiles names.
  ASSERT_TRUE(
      run("CA_DIR=$R/ca openssl ca -config $R/ca/openssl.cnf -revoke $R/alice.crt\n"
          "CA_DIR=$R/ca openssl ca -config $R/ca/openssl.cnf -gencrl -out $R/ca.crl\n"));
  // A new server reads the new list in its first pass, so the test need not wait a minute for a
  // reload.
  ServerCertificatesManager server;
  server.LoadConfiguration(*server_section);
  Testing::PublishedContexts published(server);
  server.Start();
  const bool passed = published.WaitFor(1);
  server.Stop();
  ASSERT_TRUE(passed);
  const Testing::TlsPair::Outcome outcome =
      Testing::Handshake(server.GetContext(), alice.GetContext());
  // Only the server's result is judged, since it is the side that checks alice's certificate.
  EXPECT_NE(outcome.server.GetCode(), 0U) << "a revoked certificate was admitted";
}

}  // namespace
}  // namespace Kestrova::Ssl
