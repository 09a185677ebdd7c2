// The user data of a request: prefixes, quota and internal names from the client certificate.
#include "gateway/user_data_manager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/exception.h"

namespace Kestrova {
namespace {

// Quota numbers in the certificates count units of this size: "5" is expected to give 5 * 1048576
// = 5242880 bytes.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// The address argument carries the quota text and the last one the second prefix, which is empty
// unless a row gives it. The e-mail address and serial number are fixed here, and the table test
// below expects exactly these two values back.
Ssl::CertificateUserData Certificate(const std::string& common_name,
                                     const std::string& unstructured_address,
                                     const std::string& unstructured_name = "") {
  Ssl::CertificateUserData certificate;
  certificate.commonName = common_name;
  certificate.unstructuredName = unstructured_name;
  certificate.unstructuredAddress = unstructured_address;
  certificate.emailAddress = "user@example.org";
  certificate.serialNumber = "1F2E";
  return certificate;
}

TEST(FesUserDataManagerTest, NamesAndQuotaFollowTheCertificate) {
  struct Row {
    const char* name;
    Ssl::CertificateUserData certificate;
    // In bytes; -1 for the two special names, even where the certificate has a number in its
    // address ("5" for the front end server).
    int64_t quota;
    std::string plain;  // MakeUserPath("a/b", "")
    // The data name takes the place of the second prefix: with "g" the plain path ends in "::g",
    // but the data path ends in "::data" without it. A name with a hash and no second prefix is
    // the exception, where "data" goes before the path: "x#y::data::a/b".
    std::string data;   // MakeUserPath("a/b", "data")
    // The common name up to its first "::", with the separator kept: "a::b" gives "a::". It is
    // empty for the special names, whose paths get no owner in front.
    std::string head;
    // False for the special names, which have no head, and for names that hold a hash.
    bool plain_head;
  };

  // The quota rows pin both ends of the range. 8796093022207 is 2^43 - 1, and times 2^20 that is
  // 2^63 - 2^20, the largest whole MiB count that fits. 2^43 MiB is one byte more than int64_t
  // holds and has to stop at the maximum. 2^44 MiB is 2^64, which a plain 64-bit product would
  // wrap to 0, so that row tells a real limit from a wrapped result. Text without a leading number
  // and negative numbers give 0.
  const Row rows[] = {
      {"front end server", Certificate("Front End Server", "5", "g"), -1, "a/b", "a/b::data", "",
       false},
      {"web access client", Certificate("Web access client", ""), -1, "a/b", "a/b::data", "",
       false},
      {"a case variant is an ordinary name", Certificate("web access client", "100"), 100 * kMiB,
       "web access client::a/b", "web access client::a/b::data", "web access client::", true},
      {"MiB", Certificate("owner1", "100"), 100 * kMiB, "owner1::a/b", "owner1::a/b::data",
       "owner1::", true},
      {"at sign", Certificate("owner1", "@5"), 5 * kMiB, "owner1::a/b", "owner1::a/b::data",
       "owner1::", true},
      {"leading blank", Certificate("owner1", " 7"), 7 * kMiB, "owner1::a/b", "owner1::a/b::data",
       "owner1::", true},
      {"blank after the at sign", Certificate("owner1", "@ 7"), 7 * kMiB, "owner1::a/b",
       "owner1::a/b::data", "owner1::", true},
      {"trailing text", Certificate("owner1", "12abc"), 12 * kMiB, "owner1::a/b",
       "owner1::a/b::data", "owner1::", true},
      {"empty", Certificate("owner1", ""), 0, "owner1::a/b", "owner1::a/b::data", "owner1::", true},
      {"no number", Certificate("owner1", "abc"), 0, "owner1::a/b", "owner1::a/b::data",
       "owner1::", true},
      {"negative", Certificate("owner1", "-5"), 0, "owner1::a/b", "owner1::a/b::data",
       "owner1::", true},
      {"negative after the at sign", Certificate("owner1", "@-5"), 0, "owner1::a/b",
       "owner1::a/b::data", "owner1::", true},
      {"largest exact", Certificate("owner1", "8796093022207"), kLargest - (kMiB - 1),
       "owner1::a/b", "owner1::a/b::data", "owner1::", true},
      {"2^43 MiB", Certificate("owner1", "8796093022208"), kLargest, "owner1::a/b",
       "owner1::a/b::data", "owner1::", true},
      {"2^44 MiB", Certificate("owner1", "17592186044416"), kLargest, "owner1::a/b",
       "owner1::a/b::data", "owner1::", true},
      {"beyond 64 bits", Certificate("owner1", "@99999999999999999999999"), kLargest, "owner1::a/b",
       "owner1::a/b::data", "owner1::", true},
      {"second prefix", Certificate("owner1", "1", "g"), kMiB, "owner1::a/b::g",
       "owner1::a/b::data", "owner1::", true},
      {"hash in the name", Certificate("x#y", "1"), kMiB, "x#y::a/b", "x#y::data::a/b",
       "x#y::", false},
      {"hash in the name with a second prefix", Certificate("x#y", "1", "g"), kMiB, "x#y::a/b::g",
       "x#y::a/b::data", "x#y::", false},
      {"separator in the name", Certificate("a::b", "1"), kMiB, "a::b::a/b", "a::a/b::data",
       "a::", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FesUserDataManager user(row.certificate, "10.1.2.3");
    EXPECT_EQ(user.GetQuota(), row.quota);
    // The paths are asked for through the base class, as a caller that knows only a
    // UserDataManager would get them.
    const UserDataManager& base = user;
    EXPECT_EQ(base.MakeUserPath("a/b", ""), row.plain);
    EXPECT_EQ(base.MakeUserPath("a/b", "data"), row.data);
    EXPECT_EQ(user.GetPrefixHead(), row.head);
    EXPECT_EQ(user.IsPlainPrefixHead(), row.plain_head);
    EXPECT_EQ(user.GetEmail(), "user@example.org");
    EXPECT_EQ(user.GetCertificateSerial(), "1F2E");
    EXPECT_EQ(user.GetPeer(), "10.1.2.3");
  }
}

// The other fields are filled in, so the empty common name alone has to cause the refusal. Code,
// function, file and message are all checked, since the code is shared with other certificate
// errors.
TEST(FesUserDataManagerTest, ACertificateWithoutCommonNameIsRefused) {
  try {
    const FesUserDataManager user(Certificate("", "5", "g"), "10.1.2.3");
    // Reached only when the constructor does not throw; without it an accepted certificate would
    // let the test pass with nothing checked.
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x9800C8U);
    EXPECT_STREQ(error.GetFunction().GetText(), "FesUserDataManager");
    // Just the end of the path is compared, because what comes before it may depend on where the
    // sources were built.
    EXPECT_TRUE(std::string(error.GetFile().GetText()).ends_with("gateway/user_data_manager"));
    EXPECT_TRUE(error.ToString().ends_with("'Common Name' is missing in certificate."))
        << error.ToString();
  }
}

// The head of a common name (before its first "::") becomes the tenant's folder: one that is
// not a single folder name of its own would put the tenant above its folder or inside another
// tenant's ("a:" with a sub reaches "a"'s folder through the run of colons, "a/b" lies in "a"'s).
TEST(FesUserDataManagerTest, ACommonNameWhoseHeadIsNotOneFolderNameIsRefused) {
  // The name with a zero byte needs its explicit length: built from the bare literal it would end
  // at that byte and become the ordinary name "a". For "./::x" and "a/::b" the head is "./" and
  // "a/", and for "::x" and ":::" it is empty.
  const std::string refused[] = {":",    "/",   ".",   "..",    "a:",   ":a",
                                 "a/b",  "::x", ":::", "./::x", "../a", std::string("a\0b", 3),
                                 "a/::b"};
  for (const std::string& name : refused) {
    SCOPED_TRACE("common name '" + name + "'");
    const Error error =
        InvokeCatchingError([&] { const FesUserDataManager user(Certificate(name, "5"), "p"); });
    // This is the same code as for a missing common name, so the message check after it is what
    // tells the two refusals apart.
    EXPECT_EQ(error.GetCode(), 0x9800C8U);
    EXPECT_TRUE(error.ToString().ends_with("'Common Name' is not a folder name in certificate."))
        << error.ToString();
  }
  // Colons inside a head, dots that are more than a whole name and a "::" after a safe head
  // stay served, and the special names have no head at all.
  const std::string served[] = {"a:b", "t1::x", "a:::b", "a.b",
                                "...", "a::/",  "a::..", "Front End Server"};
  for (const std::string& name : served) {
    SCOPED_TRACE("common name '" + name + "'");
    const Error error =
        InvokeCatchingError([&] { const FesUserDataManager user(Certificate(name, "5"), "p"); });
    // Code 0 is the Error of a call that threw nothing.
    EXPECT_EQ(error.GetCode(), 0U) << error.ToString();
  }
}

TEST(FesUserDataManagerTest, TheUnitsConstantsAreShared) {
  EXPECT_EQ(GetNameSeparator(), "::");
  EXPECT_EQ(GetDataStreamName(), "data");
  // Equal addresses show that each call returns a reference to one and the same object, not a new
  // string.
  EXPECT_EQ(&GetNameSeparator(), &GetNameSeparator());
  EXPECT_EQ(&GetDataStreamName(), &GetDataStreamName());
}

// An inner stream that only knows its peer; the TLS stream over it is never used for data.
class PeerStream : public Network::AsyncStream {
 public:
  // The handle is borrowed: this class has no destructor that closes it, so the test that made the
  // descriptor closes it.
  PeerStream(const Network::EndPoint& peer, int handle) : peer_(peer), handle_(handle) {}

  // Like the other transfer methods here, this drops its callback without calling it, so an
  // operation started on this stream would not complete.
  void Write(const std::shared_ptr<Network::Buffers>& /*buffers*/,
             std::function<void(const Error&)>&& /*callback*/,
             const Clock::time_point& /*deadline*/) override {}

  void Read(const std::shared_ptr<Network::Buffers>& /*buffers*/,
            std::function<void(const Error&)>&& /*callback*/,
            const Clock::time_point& /*deadline*/) override {}

  void WatchRead(std::function<void(const Error&)>&& /*callback*/,
                 const Clock::time_point& /*deadline*/) override {}

  void WatchWrite(std::function<void(const Error&)>&& /*callback*/,
                  const Clock::time_point& /*deadline*/) override {}

  void SendFile(const FileRange& /*range*/, std::function<void(const Error&)>&& /*callback*/,
                const Clock::time_point& /*deadline*/) override {}

  void ReadFile(const FileRange& /*range*/, std::function<void(const Error&)>&& /*callback*/,
                const Clock::time_point& /*deadline*/) override {}

  Network::EndPoint GetPeer() override { return peer_; }

  int GetHandle() override { return handle_; }

  void Shutdown(const Error& /*reason*/) override {}

  void SetSendBufferSize(int /*size*/) override {}

  void SetReceiveBufferSize(int /*size*/) override {}

 private:
  Network::EndPoint peer_;
  int handle_;
};

// From a TLS stream: the peer is asked first, so its failure comes before the certificate's.
TEST(FesUserDataManagerTest, AStreamGivesItsPeerBeforeItsCertificateIsChecked) {
  // The context is freed with the last shared_ptr to it. A failed SSL_CTX_new leaves a null
  // pointer, which the next line catches and which SSL_CTX_free accepts.
  const std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_NE(context, nullptr);

  struct Row {
    const char* name;
    Network::EndPoint peer;
    uint32_t code;
  };

  // Both rows have an empty certificate record, so the first one would fail on the certificate
  // too; getting the peer's code there proves the order of the two checks.
  const Row rows[] = {
      {"no peer address", Network::EndPoint(), 0x9800E3},
      // Not accepted: the certificate record is empty.
      {"a peer, no certificate", Network::EndPoint("127.0.0.1:5"), 0x9800C8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A real but unconnected socket, so that the TLS stream is built on a valid descriptor.
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(descriptor, 0);
    {
      // The inner block ends the life of the TLS stream before the descriptor is closed below, so
      // the stream does not outlast the number it was given.
      const auto stream = std::make_shared<Ssl::Socket>(
          std::make_shared<PeerStream>(row.peer, descriptor), context);
      try {
        const FesUserDataManager user(*stream);
        ADD_FAILURE() << "accepted";
      } catch (const Error& error) {
        EXPECT_EQ(error.GetCode(), row.code) << error.ToString();
      }
    }
    close(descriptor);
  }
}

}  // namespace
}  // namespace Kestrova
