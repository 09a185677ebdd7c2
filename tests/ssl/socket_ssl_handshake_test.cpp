#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "ssl/socket_ssl.h"
#include "test_pki_helper.h"
#include "tls_pair_helper.h"

namespace Kestrova::Ssl {
namespace {

using Testing::MakeTestContext;
using Testing::MessageOf;
using Testing::ParamsOf;
using Testing::TlsPair;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Ca1() {
  return {{"ca1.crt", "ca1.crl"}};
}

std::shared_ptr<SSL_CTX> ServerContext(const Pairs& pairs) {
  return MakeTestContext("server.pem", "server.pem", pairs);
}

// A client context with the client `name` of the test certificates ("" for none).
std::shared_ptr<SSL_CTX> ClientContext(const std::string& name) {
  return name.empty() ? MakeTestContext("", "", {})
                      : MakeTestContext(name + ".crt", name + ".key", {});
}

std::shared_ptr<SSL_CTX> ClientContextWith(const Testing::MemoryCertificate& own) {
  std::shared_ptr<SSL_CTX> context = MakeTestContext("", "", {});
  EXPECT_EQ(SSL_CTX_use_certificate(context.get(), own.certificate.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(context.get(), own.key.get()), 1);
  return context;
}

std::shared_ptr<SSL_CTX> Pinned(std::shared_ptr<SSL_CTX> context, int version) {
  SSL_CTX_set_min_proto_version(context.get(), version);
  SSL_CTX_set_max_proto_version(context.get(), version);
  return context;
}

// Whether the rendered chain holds OpenSSL's reason text for `reason` of the TLS library.
bool HoldsReason(const Error& error, int reason) {
  const char* text = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reason));
  return text != nullptr && error.ToString().find(text) != std::string::npos;
}

TEST(PeerIdentityTest, AcceptedClientsGiveTheirIdentity) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<SSL_CTX>()> client;
    Pairs pairs;
    CertificateUserData want;
    int version;  // the protocol both sides agreed on
  };

  const std::string long_name(kMaxNameEntryBytes, 'n');
  const Pairs both = {{"ca1.crt", "ca1.crl"}, {"intermediate.crt", "intermediate.crl"}};
  const CertificateUserData owner1{"owner1", "Owner One", "1 Main Street", "owner1@example.com",
                                   "0123"};
  const Row rows[] = {
      {"full subject", [] { return ClientContext("client_owner1"); }, Ca1(), owner1,
       TLS1_3_VERSION},
      {"unstructuredAddress only",
       [] { return ClientContext("client_address_only"); },
       Ca1(),
       {"", "", "2 Side Street", "", "0202"},
       TLS1_3_VERSION},
      {"two commonNames",
       [] { return ClientContext("client_two_cns"); },
       Ca1(),
       {"first", "", "", "", "0203"},
       TLS1_3_VERSION},
      {"serial 0",
       [] { return ClientContext("client_serial_0"); },
       Ca1(),
       {"serial0", "", "", "", "0"},
       TLS1_3_VERSION},
      {"serial 10",
       [] { return ClientContext("client_serial_10"); },
       Ca1(),
       {"serial10", "", "", "", "0A"},
       TLS1_3_VERSION},
      {"serial 0x1234",
       [] { return ClientContext("client_serial_1234"); },
       Ca1(),
       {"serial1234", "", "", "", "1234"},
       TLS1_3_VERSION},
      {"intermediate's client, both pairs",
       [] { return ClientContext("client_intermediate"); },
       both,
       {"intermediate_client", "", "", "", "0301"},
       TLS1_3_VERSION},
      {"TLS 1.0", [] { return Pinned(ClientContext("client_owner1"), TLS1_VERSION); }, Ca1(),
       owner1, TLS1_VERSION},
      {"TLS 1.1", [] { return Pinned(ClientContext("client_owner1"), TLS1_1_VERSION); }, Ca1(),
       owner1, TLS1_1_VERSION},
      {"TLS 1.2", [] { return Pinned(ClientContext("client_owner1"), TLS1_2_VERSION); }, Ca1(),
       owner1, TLS1_2_VERSION},
      {"TLS 1.3", [] { return Pinned(ClientContext("client_owner1"), TLS1_3_VERSION); }, Ca1(),
       owner1, TLS1_3_VERSION},
      // Controls for the refused names: the same kind of certificate with a plain name passes.
      {"built in memory, plain name",
       [] {
         return ClientContextWith(
             Testing::MakeCertificateWithCommonName(V_ASN1_UTF8STRING, "owner1"));
       },
       Ca1(),
       {"owner1", "", "", "", "0600"},
       TLS1_3_VERSION},
      {"longest name",
       [&long_name] {
         return ClientContextWith(
             Testing::MakeCertificateWithCommonName(V_ASN1_UTF8STRING, long_name));
       },
       Ca1(),
       {long_name, "", "", "", "0600"},
       TLS1_3_VERSION},
      // The string types whose bytes are the text they say.
      {"PrintableString name",
       [] {
         return ClientContextWith(
             Testing::MakeCertificateWithCommonName(V_ASN1_PRINTABLESTRING, "Owner 1"));
       },
       Ca1(),
       {"Owner 1", "", "", "", "0600"},
       TLS1_3_VERSION},
      {"IA5String name",
       [] {
         return ClientContextWith(
             Testing::MakeCertificateWithCommonName(V_ASN1_IA5STRING, "owner_1"));
       },
       Ca1(),
       {"owner_1", "", "", "", "0600"},
       TLS1_3_VERSION},
      {"UTF8String name beyond ASCII",
       [] {
         return ClientContextWith(
             Testing::MakeCertificateWithCommonName(V_ASN1_UTF8STRING, "jos\xc3\xa9"));
       },
       Ca1(),
       {"jos\xc3\xa9", "", "", "", "0600"},
       TLS1_3_VERSION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<SSL_CTX> server = ServerContext(row.pairs);
    const std::shared_ptr<SSL_CTX> client = row.client();
    TlsPair pair(server.get(), client.get());
    const TlsPair::Outcome outcome = pair.Handshake();
    ASSERT_FALSE(outcome.server) << outcome.server.ToString();
    ASSERT_FALSE(outcome.client) << outcome.client.ToString();
    EXPECT_EQ(SSL_version(pair.Server()), row.version);
    EXPECT_EQ(outcome.user_data.commonName, row.want.commonName);
    EXPECT_EQ(outcome.user_data.unstructuredName, row.want.unstructuredName);
    EXPECT_EQ(outcome.user_data.unstructuredAddress, row.want.unstructuredAddress);
    EXPECT_EQ(outcome.user_data.emailAddress, row.want.emailAddress);
    EXPECT_EQ(outcome.user_data.serialNumber, row.want.serialNumber);
  }
}

TEST(PeerIdentityTest, RefusedInsideTheHandshake) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<SSL_CTX>()> client;
    Pairs pairs;
    int reason;          // of the TLS library, in the folded chain
    long verify_result;  // the server's verification result
  };

  const auto sending_intermediate = [] {
    std::shared_ptr<SSL_CTX> context = ClientContext("client_intermediate");
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(
                  context.get(), Testing::TestPkiPath("client_intermediate_chain.crt").c_str()),
              1);
    return context;
  };
  const auto sending_chain = [](const char* name) {
    return [name] {
      std::shared_ptr<SSL_CTX> context = ClientContext(name);
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(
                    context.get(), Testing::TestPkiPath(std::string(name) + "_chain.crt").c_str()),
                1);
      return context;
    };
  };
  const Pairs both = {{"ca1.crt", "ca1.crl"}, {"intermediate.crt", "intermediate.crl"}};
  const Row rows[] = {
      {"revoked", [] { return ClientContext("client_revoked"); }, Ca1(),
       SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_CERT_REVOKED},
      // Revocation down the chain: the root's list revokes the intermediate CA, whose own
      // pair is listed, and the intermediate's list revokes one of its clients.
      {"intermediate CA revoked by the root",
       sending_chain("client_under_revoked_intermediate"),
       {{"ca1.crt", "ca1.crl"}, {"intermediate_revoked.crt", "intermediate_revoked.crl"}},
       SSL_R_CERTIFICATE_VERIFY_FAILED,
       X509_V_ERR_CERT_REVOKED},
      {"intermediate CA revoked by the root, pair alone",
       [] { return ClientContext("client_under_revoked_intermediate"); },
       {{"ca1.crt", "ca1.crl"}, {"intermediate_revoked.crt", "intermediate_revoked.crl"}},
       SSL_R_CERTIFICATE_VERIFY_FAILED,
       X509_V_ERR_CERT_REVOKED},
      {"client revoked by the intermediate",
       [] { return ClientContext("client_intermediate_revoked"); }, both,
       SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_CERT_REVOKED},
      {"expired", [] { return ClientContext("client_expired"); }, Ca1(),
       SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", [] { return ClientContext("client_not_yet_valid"); }, Ca1(),
       SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_CERT_NOT_YET_VALID},
      {"other CA", [] { return ClientContext("client_ca2"); }, Ca1(),
       SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired revocation list",
       [] { return ClientContext("client_owner1"); },
       {{"ca1.crt", "ca1_expired.crl"}},
       SSL_R_CERTIFICATE_VERIFY_FAILED,
       X509_V_ERR_CRL_HAS_EXPIRED},
      {"intermediate's client", [] { return ClientContext("client_intermediate"); }, Ca1(),
       SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"sending the intermediate, no list for its issuer", sending_intermediate, Ca1(),
       SSL_R_CERTIFICATE_VERIFY_FAILED, X509_V_ERR_UNABLE_TO_GET_CRL},
      {"no client certificate", [] { return ClientContext(""); }, Ca1(),
       SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, X509_V_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<SSL_CTX> server = ServerContext(row.pairs);
    const std::shared_ptr<SSL_CTX> client = row.client();
    TlsPair pair(server.get(), client.get());
    const TlsPair::Outcome outcome = pair.Handshake();
    EXPECT_EQ(outcome.server.GetCode(), 0x9800D1U) << outcome.server.ToString();
    const Testing::ErrorParams params = ParamsOf(outcome.server);
    ASSERT_EQ(params.errors.size(), 2U);
    EXPECT_EQ(params.errors[0].GetCode(), 0x9800C8U);
    EXPECT_EQ(MessageOf(params.errors[0]), "SSL_accept");
    EXPECT_TRUE(HoldsReason(outcome.server, row.reason)) << outcome.server.ToString();
    EXPECT_EQ(SSL_get_verify_result(pair.Server()), row.verify_result);
    EXPECT_EQ(SSL_get_shutdown(pair.Server()), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    EXPECT_TRUE(outcome.user_data.serialNumber.empty());
  }
}

// Certificates serve their purpose only: accepted connections take client-authentication
// certificates, outgoing ones server-authentication certificates, so a user's certificate
// cannot pass for a metadata server's, nor a server-only certificate for a user's.
TEST(PeerIdentityTest, CertificatesAreTakenForTheirPurposeOnly) {
  struct Row {
    const char* name;
    std::shared_ptr<SSL_CTX> server;
    std::shared_ptr<SSL_CTX> client;
    bool server_refuses;
    bool client_refuses;
  };

  const auto accepting = [](const std::string& name) {
    return MakeTestContext(name, name, Ca1(), false, X509_PURPOSE_SSL_CLIENT);
  };
  const auto connecting = [](const std::string& name) {
    return MakeTestContext(name.empty() ? "" : name + ".crt", name.empty() ? "" : name + ".key",
                           Ca1(), true, X509_PURPOSE_SSL_SERVER);
  };
  const Row rows[] = {
      {"each for its purpose", accepting("server.pem"), connecting("client_owner1"), false, false},
      {"a user's certificate shown by a server",
       MakeTestContext("client_owner1.crt", "client_owner1.key", Ca1(), false,
                       X509_PURPOSE_SSL_CLIENT),
       connecting("client_owner1"), false, true},
      {"a server-only certificate shown by a client", accepting("server.pem"),
       MakeTestContext("server_only.pem", "server_only.pem", Ca1(), true, X509_PURPOSE_SSL_SERVER),
       true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsPair pair(row.server.get(), row.client.get());
    const TlsPair::Outcome outcome = pair.Handshake();
    if (row.client_refuses) {
      // Refused inside the handshake: the verification fails there.
      EXPECT_EQ(outcome.client.GetCode(), 0x9800D1U) << outcome.client.ToString();
      EXPECT_EQ(SSL_get_verify_result(pair.Client()), X509_V_ERR_INVALID_PURPOSE);
    } else if (row.server_refuses) {
      EXPECT_NE(outcome.server.GetCode(), 0U);
      EXPECT_EQ(SSL_get_verify_result(pair.Server()), X509_V_ERR_INVALID_PURPOSE);
      EXPECT_TRUE(outcome.user_data.commonName.empty());
    } else {
      EXPECT_FALSE(outcome.server) << outcome.server.ToString();
      EXPECT_FALSE(outcome.client) << outcome.client.ToString();
      EXPECT_EQ(outcome.user_data.commonName, "owner1");
    }
  }
}

int AcceptEverything(int /*preverified*/, X509_STORE_CTX* /*store*/) {
  return 1;
}

TEST(PeerIdentityTest, RefusedByTheCheck) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<SSL_CTX>()> client;
    std::function<std::shared_ptr<SSL_CTX>()> server;
    uint32_t code;
    const char* message;
  };

  const auto with_ca1 = [] {
    return ServerContext(Ca1());
  };
  const auto memory_client = [](int type, const std::string& bytes) {
    return [type, bytes] {
      return ClientContextWith(Testing::MakeCertificateWithCommonName(type, bytes));
    };
  };
  const Row rows[] = {
      {"emailAddress only", [] { return ClientContext("client_email_only"); }, with_ca1, 0x9800C8,
       "Wrong user data in peer certificate"},
      // U+6F77 U+6E65 U+7231: its bytes read "owner1".
      {"BMPString commonName", memory_client(V_ASN1_BMPSTRING, "owner1"), with_ca1, 0x9800C8,
       "Wrong user data in peer certificate"},
      {"commonName with a NUL byte", memory_client(V_ASN1_UTF8STRING, std::string("owner1\0x", 8)),
       with_ca1, 0x9800C8, "Wrong user data in peer certificate"},
      {"commonName of 3,000 bytes", memory_client(V_ASN1_UTF8STRING, std::string(3000, 'o')),
       with_ca1, 0x9800C8, "Wrong user data in peer certificate"},
      {"one byte too long",
       memory_client(V_ASN1_UTF8STRING, std::string(kMaxNameEntryBytes + 1, 'o')), with_ca1,
       0x9800C8, "Wrong user data in peer certificate"},
      {"UniversalString commonName",
       memory_client(V_ASN1_UNIVERSALSTRING, std::string("\0\0\0o\0\0\0w", 8)), with_ca1, 0x9800C8,
       "Wrong user data in peer certificate"},
      // Only UTF-8 and the ASCII string types are read: the Teletex bytes of "jos\xc3\xa9"
      // read as they stand would be the UTF-8 name "jos\xc3\xa9", and every other type is
      // refused the same way.
      {"T61String commonName", memory_client(V_ASN1_T61STRING, "jos\xc3\xa9"), with_ca1, 0x9800C8,
       "Wrong user data in peer certificate"},
      {"NumericString commonName", memory_client(V_ASN1_NUMERICSTRING, "1234"), with_ca1, 0x9800C8,
       "Wrong user data in peer certificate"},
      // A serial number must not be negative; the library verifies one all the same.
      {"negative serial number",
       [] {
         return ClientContextWith(
             Testing::MakeCertificateWithCommonName(V_ASN1_UTF8STRING, "owner1", -0x1234));
       },
       with_ca1, 0x9800C8, "Wrong user data in peer certificate"},
      {"server without check pairs", [] { return ClientContext("client_owner1"); },
       [] { return ServerContext({}); }, 0x9800CA, "No peer certificate was presented"},
      {"verification overridden, revoked client", [] { return ClientContext("client_revoked"); },
       [] {
         std::shared_ptr<SSL_CTX> context = ServerContext(Ca1());
         SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                            &AcceptEverything);
         return context;
       },
       0x9800CA, "certificate not valid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<SSL_CTX> server = row.server();
    const std::shared_ptr<SSL_CTX> client = row.client();
    TlsPair pair(server.get(), client.get());
    const TlsPair::Outcome outcome = pair.Handshake();
    EXPECT_EQ(outcome.server.GetCode(), row.code) << outcome.server.ToString();
    EXPECT_EQ(MessageOf(outcome.server), row.message);
    EXPECT_STREQ(outcome.server.GetFunction().GetText(), "TryAccept");
    EXPECT_STREQ(outcome.server.GetFile().GetText(), "ssl/socket_ssl");
    // The check leaves the connection open: a close notification can still be sent.
    EXPECT_EQ(SSL_get_shutdown(pair.Server()), 0);
    EXPECT_TRUE(outcome.user_data.commonName.empty());
    EXPECT_TRUE(outcome.user_data.serialNumber.empty());
  }
}

// Handshakes, then the server closes and the client reads to the end (taking any session
// ticket on the way); returns whether the server resumed, and the client's session.
bool HandshakeAndClose(SSL_CTX* server_context, SSL_CTX* client_context, SSL_SESSION* offer,
                       SSL_SESSION** session) {
  TlsPair pair(server_context, client_context);
  if (offer != nullptr) {
    EXPECT_EQ(SSL_set_session(pair.Client(), offer), 1);
  }
  SSL* const server = pair.Server();
  SSL* const client = pair.Client();
  const Error accept_base = KESTROVA_ERROR(0x9800C8, "SSL_accept");
  const Error shutdown_base = KESTROVA_ERROR(0x9800C8, "SSL_shutdown");
  const Error connect_base = KESTROVA_ERROR(0x9800C8, "SSL_connect");
  const Error read_base = KESTROVA_ERROR(0x9800C8, "SSL_read");
  const auto [server_result, client_result] = Testing::RunBothSides(
      [&] {
        Error result = Testing::DriveTls(server, pair.ServerFd(), accept_base,
                                         [server] { return SSL_accept(server); });
        if (result.GetCode() == 0) {
          result = Testing::DriveTls(server, pair.ServerFd(), shutdown_base, [server] {
            const int done = SSL_shutdown(server);
            return done >= 0 ? 1 : done;
          });
        }
        return result;
      },
      [&] {
        Error result = Testing::DriveTls(client, pair.ClientFd(), connect_base,
                                         [client] { return SSL_connect(client); });
        char buffer[16];
        if (result.GetCode() == 0) {
          result = Testing::DriveTls(client, pair.ClientFd(), read_base, [client, &buffer] {
            return SSL_read(client, buffer, sizeof buffer);
          });
        }
        return result;
      });
  EXPECT_FALSE(server_result) << server_result.ToString();
  EXPECT_EQ(client_result.GetCode(), 0x9800CFU) << client_result.ToString();
  // A connection freed before it sent its own close notification spoils its session.
  EXPECT_EQ(SSL_shutdown(client), 1);
  *session = SSL_get1_session(client);
  return SSL_session_reused(server) == 1;
}

TEST(PeerIdentityTest, OfferedSessionIsNotResumedWhileVerifying) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    const std::shared_ptr<SSL_CTX> client = Pinned(ClientContext("client_owner1"), version);

    struct Case {
      std::shared_ptr<SSL_CTX> server;
      bool resumed;
    };

    // Control: a server that verifies nobody resumes the session, so the client offers one.
    const Case cases[] = {{ServerContext({}), true}, {ServerContext(Ca1()), false}};
    for (const Case& tried : cases) {
      SSL_SESSION* first = nullptr;
      EXPECT_FALSE(HandshakeAndClose(tried.server.get(), client.get(), nullptr, &first));
      ASSERT_NE(first, nullptr);
      SSL_SESSION* second = nullptr;
      EXPECT_EQ(HandshakeAndClose(tried.server.get(), client.get(), first, &second), tried.resumed);
      SSL_SESSION_free(first);
      SSL_SESSION_free(second);
    }
  }
}

TEST(PeerIdentityTest, OutgoingConnections) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<SSL_CTX>()> client;
    uint32_t code;
    const char* message;  // of the error, or of the base inside the folded chain
  };

  const Row rows[] = {
      {"verifying flag, no CA", [] { return MakeTestContext("", "", {}, true); }, 0x9800D1,
       "SSL_connect"},
      {"verifying flag, CA 1", [] { return MakeTestContext("", "", Ca1(), true); }, 0, ""},
      {"no flag, no CA: not judged", [] { return MakeTestContext("", "", {}); }, 0, ""},
      {"verification overridden, no CA",
       [] {
         std::shared_ptr<SSL_CTX> context = MakeTestContext("", "", {}, true);
         SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, &AcceptEverything);
         return context;
       },
       0x9800CA, "SSL_connect"},
  };
  const std::shared_ptr<SSL_CTX> server = ServerContext({});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<SSL_CTX> client = row.client();
    TlsPair pair(server.get(), client.get());
    const TlsPair::Outcome outcome = pair.Handshake();
    EXPECT_EQ(outcome.client.GetCode(), row.code) << outcome.client.ToString();
    if (row.code == 0x9800D1) {
      EXPECT_EQ(MessageOf(ParamsOf(outcome.client).errors.at(0)), row.message);
      EXPECT_TRUE(HoldsReason(outcome.client, SSL_R_CERTIFICATE_VERIFY_FAILED))
          << outcome.client.ToString();
    } else if (row.code == 0x9800CA) {
      EXPECT_EQ(MessageOf(outcome.client), row.message);
      EXPECT_STREQ(outcome.client.GetFunction().GetText(), "TryConnect");
      EXPECT_EQ(SSL_get_shutdown(pair.Client()), 0);
    }
  }
}

}  // namespace
}  // namespace Kestrova::Ssl
