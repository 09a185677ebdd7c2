/*
 * Checks a binary request protocol from both ends: encoders and decoders are compared with
 * hand-written hexadecimal, and a Client is driven over loopback against a scripted server. The
 * connection tests start a ScriptedPeer, whose thread reads the requests and writes canned answers
 * while the test body sends, receives and asserts. For TLS the script runs inside ServeTls, which
 * adds an OpenSSL handshake and records what the server saw. Peer and test share plain locals
 * captured by reference, so these are declared before the peer and read after an answer has
 * arrived or after the peer's destructor has joined the thread.
 */
#include "test_client/test_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "test_client/file_server_requests.h"

namespace Kestrova::TestClient {
namespace {

// Bytes from hexadecimal text; spaces are ignored.
std::string Hex(const std::string& text) {
  // Spaces go first, so the hex rows can be grouped by field: "AB 0201" becomes "AB0201" and then
  // the three bytes AB 02 01.
  std::string digits;
  for (const char c : text) {
    if (c != ' ') {
      digits += c;
    }
  }
  std::string bytes;
  // The bound is written as i + 1 < size rather than i < size - 1, which would wrap around for
  // empty text. A last digit without a partner is dropped.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    // std::stoi throws on a pair such as "GG", so a typing error of that kind in a row ends the
    // test instead of yielding a wrong byte.
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The expected side is typed by hand and not built with the encoders, so a mistake in byte order
// or field order cannot cancel itself out. Integers are little-endian, and strings and vectors
// start with a u32 count.
TEST(TestClientFrameTest, FramesMatchTheWireLayoutByteForByte) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* hex;
  };

  // The sample rows pack two bits into the size word. Size 1 with bit 31 is 0x80000001, sent as 01
  // 00 00 80; a zero frame of 0x20000 with bit 30 is 0x40020000, sent as 00 00 02 40 with no
  // payload after it.
  const Row rows[] = {
      {"a request without fields is the 16-byte header",
       ShortRequestFrame(0x1122334455667788, 0x0102030405060708, ""),
       "8877665544332211 0807060504030201"},
      {"a request body follows the header",
       ShortRequestFrame(0x0A0B0C0D0E, 2,
                         Writer().String("ab").U64(0x1234).VectorU32({1, 0x10000}).Bytes()),
       "0E0D0C0B0A000000 0200000000000000 02000000 6162 3412000000000000"
       " 02000000 01000000 00000100"},
      {"a failed response is 12 bytes whatever the body",
       ResponseFrame(0x98006A, 5, Writer().U32(1).Bytes()), "6A009800 0500000000000000"},
      {"a response body follows code 0", ResponseFrame(0, 5, Writer().String("xyz").U64(7).Bytes()),
       "00000000 0500000000000000 03000000 78797A 0700000000000000"},
      {"an empty string is its zero length only", Writer().String("").Bytes(), "00000000"},
      {"small fields", Writer().U8(0xAB).U16(0x0102).Bool(true).Bool(false).Bytes(),
       "AB 0201 01 00"},
      {"a long request is its id and its parameters, no invoke id",
       LongRequestStart(0xDE300011, Writer().U32(4096).Bool(true).Bytes()),
       "110030DE00000000 00100000 01"},
      {"a sample frame: the size, then the payload", SampleFrame("abc"), "03000000 616263"},
      {"the flag is bit 31", SampleFrame("a", true), "01000080 61"},
      {"a zero frame is its header with bit 30", ZeroSampleFrame(0x20000), "00000240"},
      {"the empty frame", SampleFrame(""), "00000000"},
      {"a container message: type, u32 size, payload", ContainerMessage(2, "xy"),
       "02 02000000 7879"},
  };
  for (const Row& row : rows) {
    // The rows share one assertion, so the trace is what tells which row failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.bytes, Hex(row.hex));
  }
}

TEST(TestClientFrameTest, ReaderDecodesHandWrittenBytesAndRefusesShortOnes) {
  // The fields must be read back in exactly this order, because the bytes carry no type marks: a
  // string, a u64, a vector of u32, a u8 and a u16.
  Reader reader(Hex("02000000 6162 3412000000000000 02000000 01000000 00000100 AB 0201"));
  std::string text;
  uint64_t offset = 0;
  std::vector<uint32_t> regions;
  uint8_t byte = 0;
  uint16_t word = 0;
  // ASSERT rather than EXPECT, since after a refused read the following ones would start at the
  // wrong position and report misleading values.
  ASSERT_TRUE(reader.String(&text));
  ASSERT_TRUE(reader.U64(&offset));
  ASSERT_TRUE(reader.VectorU32(&regions));
  ASSERT_TRUE(reader.U8(&byte));
  ASSERT_TRUE(reader.U16(&word));
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(offset, 0x1234U);
  EXPECT_EQ(regions, (std::vector<uint32_t>{1, 0x10000}));
  EXPECT_EQ(byte, 0xABU);
  EXPECT_EQ(word, 0x0102U);
  // The reads above take 4 + 2, 8, 4 + 8, 1 and 2 bytes, which is all 29 of the buffer.
  EXPECT_TRUE(reader.AtEnd());

  struct Row {
    const char* name;
    const char* hex;
    std::function<bool(Reader&)> read;
  };

  // Each row fails at a different point: in a fixed-size field, after a string's length, and after
  // a vector's count. The last count claims 4294967295 elements, almost 16 GiB, with four bytes
  // behind it, so it also covers a count whose size in bytes does not fit 32 bits.
  const Row rows[] = {
      {"a u64 with 7 bytes", "01020304050607",
       [](Reader& r) {
         uint64_t v = 0;
         return r.U64(&v);
       }},
      {"a string shorter than its length", "05000000 6162",
       [](Reader& r) {
         std::string v;
         return r.String(&v);
       }},
      {"a vector shorter than its count", "FFFFFFFF 01000000",
       [](Reader& r) {
         std::vector<uint32_t> v;
         return r.VectorU32(&v);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reader short_reader(Hex(row.hex));
    // A refused read has to give back the length prefix too: the string row must still have 6
    // bytes remaining, not the 2 that follow its length.
    const std::size_t before = short_reader.Remaining();
    EXPECT_FALSE(row.read(short_reader));
    EXPECT_EQ(short_reader.Remaining(), before) << "a refused read moved the position";
  }
}

// A one-connection server on 127.0.0.1 that runs a script on its accepted socket, in a
// thread of its own.
class ScriptedPeer {
 public:
  // Binding, listening and finding the port happen here, before the thread starts. Port() is
  // therefore valid as soon as the constructor returns, and a client may connect before the thread
  // reaches accept, because the listen backlog holds the connection.
  explicit ScriptedPeer(std::function<void(int)> script)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The order matters: getsockname can report the chosen port only after bind, and it overwrites
    // address with it. A failed socket call needs no check of its own, since bind then fails on
    // the descriptor -1.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback address";
      return;
    }
    // Written before the thread is started and not changed later, so Port() needs no lock.
    port_ = ntohs(address.sin_port);
    // The thread keeps a pointer to this object, which therefore has to stay at its address until
    // the join. The script is moved into the closure because the constructor's parameter is gone
    // by the time it runs.
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      // Without a receive limit, a client that sends too little would leave the script in recv and
      // the destructor in join. After 30 seconds recv fails instead and Read returns what it has.
      // The limit is set on the accepted socket; accept itself waits until a client connects.
      timeval limit{};
      limit.tv_sec = 30;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // The socket is closed as soon as the script returns, so a script's last step decides when
      // the client sees the end of the stream.
      script(fd);
      ::close(fd);
    });
  }

  // Deleting the copy operations also keeps the compiler from generating moves, which would leave
  // the thread with a pointer to the old object.
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Joining here makes the end of the peer's scope the point after which the script's captured
  // variables can be read without a race. It also keeps them alive long enough, provided they are
  // declared before the peer.
  ~ScriptedPeer() {
    // When the constructor gave up early no thread was started, and join on such an object would
    // throw.
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(listener_);
  }

  uint16_t Port() const { return port_; }

  // Reads exactly `size` bytes; what arrived when the peer stopped short.
  static std::string Read(int fd, std::size_t size) {
    // The string is sized up front so recv can write straight into it; the resize after the loop
    // cuts off the unused zero bytes.
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      // TCP keeps no message boundaries, so one recv may return part of a request or parts of two.
      // For a size of 56 it may deliver 20 bytes and then 36, and the second call has to continue
      // at offset 20.
      const ssize_t n = ::recv(fd, bytes.data() + got, size - got, 0);
      // Zero means the client closed and a negative value an error or the expired receive limit.
      // Both end the loop, and the caller notices by the shorter string.
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  static void Write(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion; without it
    // SIGPIPE would kill the whole test process. ASSERT_EQ returns from Write alone, so the script
    // carries on after a failure.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A response holds a code, an invoke id and a body but no body length. The client can cut the
// stream correctly only if it remembers, for each invoke id, the shape that was given to Send.
TEST(TestClientTest, MatchesResponsesThatArriveInAnyOrderByInvokeId) {
  // Written by the peer's thread before it sends the answers and read after ReceiveAll has
  // returned them, which puts the two accesses in order.
  std::string received;
  ScriptedPeer peer([&received](int fd) {
    // Three pipelined requests: two of 16 bytes plus a u32, one bare.
    received = ScriptedPeer::Read(fd, 20 + 20 + 16);
    // Answered last first, the second one failed, and in one write.
    ScriptedPeer::Write(fd, Hex("00000000 0300000000000000") + Hex("6A009800 0200000000000000") +
                                Hex("00000000 0100000000000000 02000000 6F6B 0900000000000000"));
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port())) << client.LastError();
  // For the first answer this shape covers 4 + 2 bytes of string and 8 bytes of u64, 14 in all.
  const Shape answer = {Field::String, Field::U64};
  // Send returns the invoke id it assigned. Ids start at 1 and go up by one in sending order,
  // which is why the scripts can hard-code them.
  ASSERT_EQ(client.Send(0x51, Writer().U32(10).Bytes(), answer), 1U);
  ASSERT_EQ(client.Send(0x51, Writer().U32(20).Bytes(), answer), 2U);
  // An empty shape announces that a successful answer is the 12-byte header alone.
  ASSERT_EQ(client.Send(0x52, "", {}), 3U);
  EXPECT_EQ(client.Pending(), 3U);

  const std::optional<std::map<uint64_t, Response>> responses = client.ReceiveAll();
  ASSERT_TRUE(responses) << client.LastError();
  ASSERT_EQ(responses->size(), 3U);
  EXPECT_EQ(responses->at(1).code, 0U);
  EXPECT_EQ(responses->at(1).body, Hex("02000000 6F6B 0900000000000000"));
  // The code 6A 00 98 00 reads as 0x98006A. A nonzero code means that no body follows, whatever
  // shape was registered; a client that expected one here would swallow the start of the answer to
  // request 1.
  EXPECT_EQ(responses->at(2).code, 0x98006AU);
  EXPECT_TRUE(responses->at(2).body.empty());
  EXPECT_EQ(responses->at(3).code, 0U);
  EXPECT_TRUE(responses->at(3).body.empty());
  EXPECT_EQ(client.Pending(), 0U);

  Reader body(responses->at(1).body);
  std::string text;
  uint64_t size = 0;
  ASSERT_TRUE(body.String(&text) && body.U64(&size));
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(size, 9U);

  // The arguments 10 and 20 show up as 0A000000 and 14000000, so this also proves that the
  // requests left in sending order with their own bodies.
  EXPECT_EQ(received, Hex("5100000000000000 0100000000000000 0A000000"
                          "5100000000000000 0200000000000000 14000000"
                          "5200000000000000 0300000000000000"));
}

// Request 1 is the one in flight, and the peer answers invoke id 7.
TEST(TestClientTest, RefusesAnAnswerNoRequestWaitsForAndSeesTheClose) {
  ScriptedPeer peer([](int fd) {
    ScriptedPeer::Read(fd, 16);
    ScriptedPeer::Write(fd, Hex("00000000 0700000000000000"));
    // Then the connection closes, as a server does after bytes it cannot take.
    ScriptedPeer::Read(fd, 3);
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port())) << client.LastError();
  ASSERT_TRUE(client.Send(0x52, "", {}));
  EXPECT_FALSE(client.Receive());
  EXPECT_NE(client.LastError().find("invoke id 7"), std::string::npos) << client.LastError();
  // The stray answer must not be counted against the waiting request, so that one is still
  // pending.
  EXPECT_EQ(client.Pending(), 1U);

  // The script's second Read wants exactly these three bytes. Once it has them the script ends and
  // the socket closes with nothing unread, which gives an orderly end of stream rather than a
  // reset.
  ASSERT_TRUE(client.SendRaw(Hex("FFFFFF")));
  EXPECT_TRUE(client.WaitForClose()) << client.LastError();
}

TEST(TestClientTest, ReadsCodesSampleFramesAndContainerMessages) {
  ScriptedPeer peer([](int fd) {
    // Five items go out in one write, so the client has to stop exactly at the end of each. In
    // order: a bare code, a flagged sample of 2 bytes, a zero sample of 5 without payload bytes, a
    // container message of type 1 with 8 bytes, and a sample that announces 5 bytes but has 1.
    ScriptedPeer::Write(fd, Hex("D7018000") + Hex("02000080 6869") + Hex("05000040") +
                                Hex("01 08000000 0A00000000000000") + Hex("05000000 61"));
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port())) << client.LastError();
  EXPECT_EQ(client.ReadU32(), std::optional<uint32_t>(0x8001D7));
  const std::optional<Sample> flagged = client.ReceiveSample();
  ASSERT_TRUE(flagged) << client.LastError();
  EXPECT_TRUE(flagged->flag);
  EXPECT_FALSE(flagged->zero);
  EXPECT_EQ(flagged->payload, "hi");
  const std::optional<Sample> zeros = client.ReceiveSample();
  ASSERT_TRUE(zeros) << client.LastError();
  EXPECT_TRUE(zeros->zero);
  EXPECT_EQ(zeros->size, 5U);
  // The wire held just the 4-byte header; the five zero bytes are filled in on the client's side.
  EXPECT_EQ(zeros->payload, std::string(5, '\0'));
  const std::optional<Message> message = client.ReceiveMessage();
  ASSERT_TRUE(message) << client.LastError();
  EXPECT_EQ(message->type, 1U);
  EXPECT_EQ(message->payload, Hex("0A00000000000000"));
  // A frame cut short by the close is a failure, not a short sample.
  EXPECT_FALSE(client.ReceiveSample());
}

// The directory comes from a macro, so it is fixed when the tests are compiled and not looked up
// at run time.
std::string PkiPath(const std::string& name) {
  return std::string(KESTROVA_TEST_PKI_DIR) + "/" + name;
}

// What the server side of a TLS connection saw.
struct ServerView {
  // Filled with the rest of the view on the peer's thread, without a lock; tests read it once the
  // peer has been destroyed. Protocol, cipher and client name stay empty when the handshake fails.
  std::string protocol;
  std::string cipher;
  // The commonName of the certificate the client presented.
  std::string client_name;
  // OpenSSL's reason when the handshake failed; empty when it passed.
  std::string failure;
};

// Empties OpenSSL's error queue into one line, oldest entry first. The queue belongs to the
// calling thread, so this has to run on the thread where the call failed.
std::string TakeErrors() {
  std::string text;
  // ERR_get_error removes the entry it returns and answers 0 once the queue is empty, which ends
  // the loop and leaves nothing behind for a later call to report by mistake.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += std::string(text.empty() ? "" : "; ") + buffer;
  }
  // A handshake can fail with an empty queue, for instance when the other side just closes. The
  // fixed text keeps the result from being empty, since an empty failure in ServerView stands for
  // a handshake that passed.
  return text.empty() ? "no reason queued" : text;
}

// The server side of a TLS connection on an accepted socket: OpenSSL's server with the test
// server certificate, offering only `version`, demanding a client certificate issued by the
// test CA 1; runs `script` once the handshake passed. Each test peer has its own context.
void ServeTls(int fd, int version, ServerView* view, const std::function<void(SSL*)>& script) {
  // Nothing is allocated before the ASSERT that follows, so leaving there leaks nothing. The later
  // setup checks use EXPECT, so that the function still reaches the calls that free the context.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(context, nullptr);
  // One PEM file supplies both the certificate chain and the private key.
  const std::string server = PkiPath("server.pem");
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context, server.c_str()), 1) << TakeErrors();
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context, server.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_load_verify_locations(context, PkiPath("ca1.crt").c_str(), nullptr), 1);
  // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag turns
  // that case into a failed handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Equal lower and upper bounds leave a single version, so a client set to another one cannot
  // settle on a common version.
  SSL_CTX_set_min_proto_version(context, version);
  SSL_CTX_set_max_proto_version(context, version);
  // OpenSSL 3 allows TLS 1.0 and 1.1 at security level 0 and not above it, so the old-version rows
  // need this. The list governs suites up to TLS 1.2; those of TLS 1.3 are configured separately
  // and keep their defaults.
  SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
  SSL* ssl = SSL_new(context);
  // The SSL object does not take over the descriptor: SSL_free leaves it open and ScriptedPeer
  // closes it after the script.
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    view->failure = TakeErrors();
  } else {
    view->protocol = SSL_get_version(ssl);
    view->cipher = SSL_get_cipher_name(ssl);
    // The get1 form hands over a reference of its own, which the X509_free below gives back.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      // Zeroed, so that a certificate without a commonName gives an empty client_name rather than
      // stray bytes.
      char name[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
      view->client_name = name;
      X509_free(peer);
    }
    script(ssl);
    // Sends the close notification without waiting for the client's. It sits in this branch
    // because SSL_shutdown must not be called after a failed handshake.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
}

// The TLS counterpart of ScriptedPeer::Read, with the same contract: a result shorter than size
// means that the connection ended, failed or timed out.
std::string ReadTls(SSL* ssl, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // One SSL_read returns data from one record at most. Two requests sent separately, of 20 and
    // 16 bytes, can therefore need two rounds.
    const int n = SSL_read(ssl, bytes.data() + got, static_cast<int>(size - got));
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

void WriteTls(SSL* ssl, const std::string& bytes) {
  // By default SSL_write reports success only once the whole buffer is written, so no loop is
  // needed.
  ASSERT_EQ(SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
}

// A working set of options: the certificate pair with the commonName "owner1", which ServeTls
// accepts. The test of unusable settings starts from this and spoils one field at a time.
TlsOptions OwnerOne(TlsVersion version) {
  TlsOptions options;
  options.version = version;
  options.certificate_file = PkiPath("client_owner1.crt");
  options.key_file = PkiPath("client_owner1.key");
  return options;
}

// Each version is checked from both sides: the client reports the protocol it settled on, and the
// server's view must name the same one.
TEST(TestClientTlsTest, PipelinesRequestsAtEachVersionWithItsCertificate) {
  struct Row {
    const char* name;
    TlsVersion version;
    int protocol;
    // Two separate settings: cipher_list holds the choice for versions up to TLS 1.2 and
    // cipher_suites the one for TLS 1.3. An empty string marks a row that makes no choice there.
    const char* cipher_list;
    const char* cipher_suites;
    const char* want_protocol;
    const char* want_cipher;
  };

  // The TLS 1.1 row chooses no suite, so its expected cipher is null and the comparison is
  // skipped; which suite gets picked is then up to the two libraries' defaults.
  const Row rows[] = {
      {"TLS 1.0 with a SHA-1 suite", TlsVersion::Tls10, TLS1_VERSION, "AES128-SHA", "", "TLSv1",
       "AES128-SHA"},
      {"TLS 1.1", TlsVersion::Tls11, TLS1_1_VERSION, "", "", "TLSv1.1", nullptr},
      {"TLS 1.2", TlsVersion::Tls12, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", "", "TLSv1.2",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS 1.3 with a chosen suite", TlsVersion::Tls13, TLS1_3_VERSION, "",
       "TLS_AES_128_GCM_SHA256", "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // View and received live outside the inner block. The end of that block destroys the peer and
    // joins its thread, and only then are they compared.
    ServerView view;
    std::string received;
    {
      ScriptedPeer peer([&](int fd) {
        ServeTls(fd, row.protocol, &view, [&received](SSL* ssl) {
          // A 16-byte header with a u32 and then a bare header: the whole pipeline is read before
          // anything is answered.
          received = ReadTls(ssl, 20 + 16);
          // The second answered first, in one record.
          WriteTls(ssl, Hex("00000000 0200000000000000") +
                            Hex("00000000 0100000000000000 02000000 6F6B"));
        });
      });
      Client client;
      TlsOptions options = OwnerOne(row.version);
      options.cipher_list = row.cipher_list;
      options.cipher_suites = row.cipher_suites;
      ASSERT_TRUE(client.ConnectTls("127.0.0.1", peer.Port(), options)) << client.LastError();
      EXPECT_EQ(client.TlsProtocol(), row.want_protocol);
      ASSERT_EQ(client.Send(0x51, Writer().U32(10).Bytes(), {Field::String}), 1U);
      ASSERT_EQ(client.Send(0x52, "", {}), 2U);
      const std::optional<std::map<uint64_t, Response>> responses = client.ReceiveAll();
      ASSERT_TRUE(responses) << client.LastError();
      EXPECT_EQ(responses->at(1).body, Hex("02000000 6F6B"));
      EXPECT_EQ(responses->at(2).code, 0U);
      client.Close();
    }
    EXPECT_EQ(view.failure, "");
    EXPECT_EQ(view.protocol, row.want_protocol);
    if (row.want_cipher != nullptr) {
      EXPECT_EQ(view.cipher, row.want_cipher);
    }
    // The name is taken from the certificate as the server received it, so this shows that the
    // client really presented the one it was configured with.
    EXPECT_EQ(view.client_name, "owner1");
    EXPECT_EQ(received, Hex("5100000000000000 0100000000000000 0A000000"
                            "5200000000000000 0200000000000000"));
  }
}

TEST(TestClientTlsTest, SeesARefusedCertificateAtConnectOrAtItsFirstRead) {
  struct Row {
    const char* name;
    TlsVersion version;
    int protocol;
    // The file name without its ending, for both the .crt and the .key; null leaves the two
    // options unset, so no certificate is offered.
    const char* certificate;
  };

  // Up to TLS 1.2 the server's refusal ends the handshake; at TLS 1.3 the client has finished
  // its handshake before the server looks at its certificate, and the refusal meets its first
  // read.
  const Row rows[] = {
      {"no certificate, TLS 1.2", TlsVersion::Tls12, TLS1_2_VERSION, nullptr},
      {"another CA's, TLS 1.0", TlsVersion::Tls10, TLS1_VERSION, "client_ca2"},
      {"no certificate, TLS 1.3", TlsVersion::Tls13, TLS1_3_VERSION, nullptr},
      {"another CA's, TLS 1.3", TlsVersion::Tls13, TLS1_3_VERSION, "client_ca2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerView view;
    bool script_ran = false;
    {
      // The script does nothing but set the flag, which makes script_ran a direct sign of whether
      // the server let the client through.
      ScriptedPeer peer(
          [&](int fd) { ServeTls(fd, row.protocol, &view, [&](SSL*) { script_ran = true; }); });
      Client client;
      TlsOptions options;
      options.version = row.version;
      if (row.certificate != nullptr) {
        options.certificate_file = PkiPath(std::string(row.certificate) + ".crt");
        options.key_file = PkiPath(std::string(row.certificate) + ".key");
      }
      const bool connected = client.ConnectTls("127.0.0.1", peer.Port(), options);
      if (row.version == TlsVersion::Tls13) {
        ASSERT_TRUE(connected) << client.LastError();
        // The server's refusal has to count as a close for WaitForClose, although it comes after a
        // connect that succeeded.
        EXPECT_TRUE(client.WaitForClose()) << client.LastError();
      } else {
        EXPECT_FALSE(connected);
        // The prefix shows that the failure came from the handshake itself and not from loading
        // the options or from the TCP connection.
        EXPECT_NE(client.LastError().find("SSL_connect: "), std::string::npos)
            << client.LastError();
        EXPECT_FALSE(client.SendRaw("x")) << "a refused client still counts as connected";
      }
    }
    // The peer has been joined here, so both values are final. Together they show that the server
    // refused for a reason of its own and did not serve the client.
    EXPECT_FALSE(script_ran);
    EXPECT_NE(view.failure, "");
  }
}

TEST(TestClientTlsTest, RefusesUnusableSettingsBeforeTheHandshake) {
  struct Row {
    const char* name = nullptr;
    TlsOptions options;
    const char* want = nullptr;
  };

  // Each of the four settings has one fault. The cipher row uses TLS 1.0 because cipher_list has
  // no say over the suites of TLS 1.3.
  TlsOptions no_key = OwnerOne(TlsVersion::Tls13);
  no_key.key_file.clear();
  TlsOptions missing = OwnerOne(TlsVersion::Tls13);
  missing.certificate_file = PkiPath("no_such.crt");
  TlsOptions wrong_key = OwnerOne(TlsVersion::Tls12);
  wrong_key.key_file = PkiPath("client_ca2.key");
  TlsOptions bad_cipher = OwnerOne(TlsVersion::Tls10);
  bad_cipher.cipher_list = "NO-SUCH-CIPHER";
  // The last column is a piece of text that the error has to contain, so each message must point
  // at the file or the setting to blame.
  const Row rows[] = {
      {"a certificate without its key", no_key, "needs both"},
      {"a missing certificate file", missing, "no_such.crt"},
      {"a key of another certificate", wrong_key, "client_ca2.key"},
      {"a cipher list that names nothing", bad_cipher, "NO-SUCH-CIPHER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerView view;
    {
      // The server stays at TLS 1.2 although some rows ask for another version, because the client
      // is expected to give up before any version is negotiated. The TCP connection is still made
      // in every row: without it the peer would not get past accept and view.failure would stay
      // empty.
      ScriptedPeer peer([&](int fd) { ServeTls(fd, TLS1_2_VERSION, &view, [](SSL*) {}); });
      Client client;
      EXPECT_FALSE(client.ConnectTls("127.0.0.1", peer.Port(), row.options));
      EXPECT_NE(client.LastError().find(row.want), std::string::npos) << client.LastError();
    }
    // The client closed without a word: the server's handshake found no client.
    EXPECT_NE(view.failure, "");
  }
}

// The handshake answer of the file server: "Front end server" 1.7.23, the one bitmap byte 0x1C,
// redirect format 0 and an empty redirect; 43 bytes.
const char* const kHandshakeAnswerHex =
    "10000000 46726F6E7420656E6420736572766572 01000000 07000000 17000000"
    " 01000000 1C 0000 00000000";

// The decoded form of the constant above; the two must be changed together. Build 23 is the
// 17000000 in the hex, and the redirect fields keep their defaults, which have to equal a format
// of 0 and an empty string.
HandshakeAnswer ServerHandshakeAnswer() {
  HandshakeAnswer answer;
  answer.name = "Front end server";
  answer.major = 1;
  answer.minor = 7;
  answer.build = 23;
  answer.features = {0x1C};
  return answer;
}

// Here the request id constants meet literal bytes. The pipelining test further down builds its
// expectation from the same constants and body helpers, so a wrong id would pass there and is
// caught in this table.
TEST(FileServerRequestsTest, RequestFramesMatchTheWireLayoutByteForByte) {
  HandshakeRequest full;
  full.token = "tk";
  full.version_text = "v1.0";
  full.version1 = 1;
  full.version2 = 2;
  full.version3 = 0xFFFFFFFF;
  // The zero in the middle shows that the vector is written by its count and does not stop at a
  // zero byte.
  full.data = {0xAA, 0x00, 0xBB};

  struct Row {
    const char* name;
    std::string bytes;
    const char* hex;
  };

  // Field order differs between requests and is part of what is checked: AppendFile puts sub
  // before path, and RenameFile writes both paths before both subs. Locks such as
  // 0x1122334400000001 use the upper half of the u64, so a cut to 32 bits would lose the 44332211
  // at the end.
  const Row rows[] = {
      {"a handshake: two strings, three u32, a byte vector",
       ShortRequestFrame(kHandshakeRequestId, 1, HandshakeBody(full)),
       "2512D4E6F9298184 0100000000000000 02000000 746B 04000000 76312E30"
       " 01000000 02000000 FFFFFFFF 03000000 AA00BB"},
      {"an empty handshake is six zero fields",
       ShortRequestFrame(kHandshakeRequestId, 2, HandshakeBody({})),
       "2512D4E6F9298184 0200000000000000 00000000 00000000 00000000 00000000 00000000"
       " 00000000"},
      {"GetFileSize: path, then an empty sub",
       ShortRequestFrame(kGetFileSizeRequestId, 3, FileNameBody("/a", "")),
       "F74665F8A9D3774B 0300000000000000 02000000 2F61 00000000"},
      {"GetFileInfo: path, then sub",
       ShortRequestFrame(kGetFileInfoRequestId, 4, FileNameBody("d/f", "s")),
       "40C5F3E39B61C003 0400000000000000 03000000 642F66 01000000 73"},
      {"GetFileXInfo: the same body",
       ShortRequestFrame(kGetFileXInfoRequestId, 0x105, FileNameBody("x", "")),
       "D178FB026695739F 0501000000000000 01000000 78 00000000"},
      {"ReadFile: path, sub, offset, size; no invoke id",
       LongRequestStart(kReadFileRequestId, ReadFileParameters("/a", "s", 0x10, 0x200000)),
       "57695014AA4843CD 02000000 2F61 01000000 73 1000000000000000 0000200000000000"},
      {"CreateFile: path, sub, lock",
       LongRequestStart(kCreateFileRequestId, FileLockParameters("f", "", 0x0102)),
       "A037283549E69BB3 01000000 66 00000000 0201000000000000"},
      {"ReplaceFile: the same block, its own id",
       LongRequestStart(kReplaceFileRequestId, FileLockParameters("f", "", 0x0102)),
       "A44270121AF9773F 01000000 66 00000000 0201000000000000"},
      {"SparseFile: path, sub, lock, then a u32 count and the u64 offsets",
       ShortRequestFrame(kSparseFileRequestId, 6, SparseFileBody("f", "s", 0x0102, {10, 20, 30})),
       "0A61738999A42998 0600000000000000 01000000 66 01000000 73 0201000000000000 03000000"
       " 0A00000000000000 1400000000000000 1E00000000000000"},
      {"SparseFile with no offsets: the count 0 alone",
       ShortRequestFrame(kSparseFileRequestId, 7, SparseFileBody("f", "", 0, {})),
       "0A61738999A42998 0700000000000000 01000000 66 00000000 0000000000000000 00000000"},
      {"AppendFile: sub first, then path, lock and the pad byte",
       LongRequestStart(kAppendFileRequestId, AppendFileParameters("s", "p", 7, 2)),
       "49458A48A89E8E0D 01000000 73 01000000 70 0700000000000000 02"},
      {"LockFile: path, sub, u64 lock, u8 type",
       ShortRequestFrame(kLockFileRequestId, 6, LockFileBody("f", "", 0x1122334400000001, 2)),
       "B9445C27497F1975 0600000000000000 01000000 66 00000000 0100000044332211 02"},
      {"UnlockFile: path, sub, u64 lock",
       ShortRequestFrame(kUnlockFileRequestId, 7, UnlockFileBody("f", "s", 7)),
       "CA4A4EB43CD89DAE 0700000000000000 01000000 66 01000000 73 0700000000000000"},
      {"TruncateFile: path, sub, u64 lock, u64 size",
       ShortRequestFrame(kTruncateFileRequestId, 8, TruncateFileBody("f", "", 0, 1000)),
       "1C44AAE6C4BAF070 0800000000000000 01000000 66 00000000 0000000000000000"
       " E803000000000000"},
      {"DeleteFile: path, sub, then the lock as a u64",
       ShortRequestFrame(kDeleteFileRequestId, 6, DeleteFileBody("d/f", "", 0x1122334400000001)),
       "336F6B158BC364A1 0600000000000000 03000000 642F66 00000000 0100000044332211"},
      {"RenameFile: both paths first, then both subs, then the lock",
       ShortRequestFrame(kRenameFileRequestId, 7, RenameFileBody("a", "b", "s", "", 5)),
       "1A4DFB130CBCE306 0700000000000000 01000000 61 01000000 62 01000000 73 00000000"
       " 0500000000000000"},
      {"ExtendedOpenCreate: path, sub, the flags byte, the lock, the lock type byte",
       ShortRequestFrame(kExtendedOpenCreateRequestId, 8,
                         ExtendedOpenBody({"p", "", 0x0B, 0x1122334400000001, 2})),
       "104E90DD04575256 0800000000000000 01000000 70 00000000 0B 0100000044332211 02"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.bytes, Hex(row.hex));
  }
}

TEST(FileServerRequestsTest, DecodersTakeExactlyTheAnswerFields) {
  const std::optional<HandshakeAnswer> handshake = DecodeHandshakeAnswer(Hex(kHandshakeAnswerHex));
  // Guards the constant itself against typing errors: 4 + 16 for the name, 12 for the version, 4 +
  // 1 for the bitmap, 2 for the redirect format and 4 for the empty redirect.
  ASSERT_EQ(Hex(kHandshakeAnswerHex).size(), 43U);
  ASSERT_TRUE(handshake);
  EXPECT_EQ(*handshake, ServerHandshakeAnswer());

  HandshakeAnswer other;
  other.name = "n";
  // Two bitmap bytes and a nonempty redirect, where the answer above has one byte and none, so a
  // decoder that fixed either length would fail here.
  other.features = {0x01, 0x80};
  other.redirect_format = 0x0102;
  other.redirect = "r";
  EXPECT_EQ(DecodeHandshakeAnswer(Hex("01000000 6E 00000000 00000000 00000000 02000000 0180 0201"
                                      " 01000000 72")),
            other);
  // E8 03 read from the low end is 0x03E8, which is 1000. An optional without a value never equals
  // one that has a value, so this also checks that decoding succeeded.
  EXPECT_EQ(DecodeFileSizeAnswer(Hex("E803000000000000")), std::optional<uint64_t>(1000));
  EXPECT_EQ(DecodeFileInfoAnswer(Hex("0068E5CF8B010000 0100000000000000 0200000000000000")),
            (FileInfoAnswer{1700000000000ULL, 1, 2}));
  // A count of zero is a valid empty text and must stay distinct from the nullopt of a refused
  // body.
  EXPECT_EQ(DecodeFileXInfoAnswer(Hex("00000000")), std::optional<std::string>(""));
  EXPECT_EQ(DecodeExtendedOpenAnswer(Hex("0100000044332211 0068E5CF8B010000 0300000000000000"
                                         " 0010000000000000")),
            (ExtendedOpenAnswer{0x1122334400000001, 1700000000000ULL, 3, 4096}));

  struct Row {
    const char* name;
    std::string body;
    // The decoders return optionals of different types; each row wraps its own into a plain yes or
    // no so that one table can hold them all.
    std::function<bool(const std::string&)> decodes;
  };

  const std::string answer = Hex(kHandshakeAnswerHex);
  const auto handshake_decodes = [](const std::string& body) {
    return DecodeHandshakeAnswer(body).has_value();
  };
  const auto size_decodes = [](const std::string& body) {
    return DecodeFileSizeAnswer(body).has_value();
  };
  // Decoding is exact in both directions: a body that ends early and a body with bytes left over
  // are both refused. The bitmap row has 16 zero bytes for name and version, then a count of 5
  // with a single byte behind it.
  const Row rows[] = {
      {"a handshake answer cut by a byte", answer.substr(0, 42), handshake_decodes},
      {"a handshake answer with a byte more", answer + Hex("00"), handshake_decodes},
      {"a bitmap count past the end", Hex("00000000 00000000 00000000 00000000 05000000 1C"),
       handshake_decodes},
      {"a size of 7 bytes", Hex("01020304050607"), size_decodes},
      {"a size with a byte more", Hex("010203040506070809"), size_decodes},
      {"an empty size", "", size_decodes},
      {"information of two words", Hex("0100000000000000 0200000000000000"),
       [](const std::string& body) {
         return DecodeFileInfoAnswer(body).has_value();
       }},
      {"an open answer without its second size",
       Hex("0100000000000000 0200000000000000 0300000000000000"),
       [](const std::string& body) {
         return DecodeExtendedOpenAnswer(body).has_value();
       }},
      {"a text shorter than its count", Hex("03000000 6162"),
       [](const std::string& body) {
         return DecodeFileXInfoAnswer(body).has_value();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.decodes(row.body));
  }
}

TEST(FileServerRequestsTest, PipelinedRequestsAreSentAsWrittenAndTheirAnswersDecoded) {
  std::string received;
  // The invoke ids 1 to 5 are written out here and must match the ones the client hands out, so
  // the order of these frames has to follow the order of the Send calls below. The total length
  // also tells the peer how much to read.
  const std::string requests =
      ShortRequestFrame(kHandshakeRequestId, 1, HandshakeBody({})) +
      ShortRequestFrame(kGetFileSizeRequestId, 2, FileNameBody("/f", "")) +
      ShortRequestFrame(kGetFileInfoRequestId, 3, FileNameBody("/f", "s")) +
      ShortRequestFrame(kGetFileXInfoRequestId, 4, FileNameBody("/f", "")) +
      ShortRequestFrame(kGetFileSizeRequestId, 5, FileNameBody("/missing", ""));
  // The answers follow each other without separators and differ in length: text for 4, a bare
  // header for 5, 24 bytes for 3, 43 for 1 and 8 for 2. If one were cut with the shape of another
  // request, all that follow it would be misread.
  ScriptedPeer peer([&](int fd) {
    received = ScriptedPeer::Read(fd, requests.size());
    // In another order than asked, and the missing file's answer the 12-byte header alone.
    ScriptedPeer::Write(fd, Hex("00000000 0400000000000000 04000000 613D310A") +
                                Hex("28009800 0500000000000000") +
                                Hex("00000000 0300000000000000 0068E5CF8B010000"
                                    " E803000000000000 0010000000000000") +
                                Hex("00000000 0100000000000000") + Hex(kHandshakeAnswerHex) +
                                Hex("00000000 0200000000000000 0000000000000000"));
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port())) << client.LastError();
  ASSERT_EQ(SendHandshake(client, {}), 1U);
  ASSERT_EQ(SendGetFileSize(client, "/f", ""), 2U);
  ASSERT_EQ(SendGetFileInfo(client, "/f", "s"), 3U);
  ASSERT_EQ(SendGetFileXInfo(client, "/f", ""), 4U);
  ASSERT_EQ(SendGetFileSize(client, "/missing", ""), 5U);
  const std::optional<std::map<uint64_t, Response>> answers = client.ReceiveAll();
  ASSERT_TRUE(answers) << client.LastError();
  EXPECT_EQ(received, requests);

  EXPECT_EQ(DecodeHandshakeAnswer(answers->at(1).body), ServerHandshakeAnswer());
  // A file of size 0 decodes to a value of 0, not to a missing value.
  EXPECT_EQ(DecodeFileSizeAnswer(answers->at(2).body), std::optional<uint64_t>(0));
  EXPECT_EQ(DecodeFileInfoAnswer(answers->at(3).body),
            (FileInfoAnswer{1700000000000ULL, 1000, 4096}));
  EXPECT_EQ(DecodeFileXInfoAnswer(answers->at(4).body), std::optional<std::string>("a=1\n"));
  // 28 00 98 00 is 0x980028. The caller has to look at the code before decoding, because a failed
  // answer has an empty body.
  EXPECT_EQ(answers->at(5).code, 0x980028U);
  EXPECT_EQ(answers->at(5).body, "");
}

TEST(FileServerRequestsTest, BlockingCallsAnswerACodeOrAValue) {
  ScriptedPeer peer([](int fd) {
    // A header and the six zero u32 fields of an empty handshake request.
    ScriptedPeer::Read(fd, 16 + 24);
    ScriptedPeer::Write(fd, Hex("00000000 0100000000000000") + Hex(kHandshakeAnswerHex));
    ScriptedPeer::Read(fd, 16 + 8 + 4);
    ScriptedPeer::Write(fd, Hex("5C009800 0200000000000000"));
    ScriptedPeer::Read(fd, 16 + 5 + 4);
    ScriptedPeer::Write(fd, Hex("00000000 0300000000000000 0100000000000000"
                                " 0200000000000000 0300000000000000"));
    ScriptedPeer::Read(fd, 16 + 5 + 4);
    ScriptedPeer::Write(fd, Hex("00000000 0400000000000000 00000000"));
    // The last request is only read: its answer never comes before the test ends it.
    ScriptedPeer::Read(fd, 16 + 5 + 4);
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port())) << client.LastError();

  // Two layers of result: the outer optional is empty when the exchange itself failed and
  // LastError tells why, while a refusal by the server is a filled Answer with a nonzero code and
  // no value.
  const std::optional<Answer<HandshakeAnswer>> hello = Handshake(client, {});
  ASSERT_TRUE(hello) << client.LastError();
  EXPECT_EQ(hello->code, 0U);
  EXPECT_EQ(hello->value, ServerHandshakeAnswer());

  const std::optional<Answer<uint64_t>> refused = GetFileSize(client, "../x", "");
  ASSERT_TRUE(refused) << client.LastError();
  EXPECT_EQ(refused->code, 0x98005CU);
  EXPECT_FALSE(refused->value);

  const std::optional<Answer<FileInfoAnswer>> info = GetFileInfo(client, "/info", "");
  ASSERT_TRUE(info) << client.LastError();
  EXPECT_EQ(info->value, (FileInfoAnswer{1, 2, 3}));

  const std::optional<Answer<std::string>> text = GetFileXInfo(client, "/text", "");
  ASSERT_TRUE(text) << client.LastError();
  EXPECT_EQ(text->value, std::optional<std::string>(""));

  // A blocking call behind a request in flight would read that request's answer.
  ASSERT_EQ(SendGetFileSize(client, "/last", ""), 5U);
  // The call is turned down because of the waiting request, and the pending count stays at 1, so
  // the refused call leaves no request of its own behind.
  EXPECT_FALSE(GetFileSize(client, "/other", ""));
  EXPECT_NE(client.LastError().find("still wait for their answers: 1"), std::string::npos)
      << client.LastError();
  EXPECT_EQ(client.Pending(), 1U);
  client.Close();
}

TEST(FileServerRequestsTest, ListingAndQuotaAreSentAsWrittenAndReadToTheirEnd) {
  EXPECT_EQ(ShortRequestFrame(kGetFileInfoListRequestId, 1, PrefixBody("a::b")),
            Hex("B7CCD1F77D15FA47 0100000000000000 04000000 613A3A62"));
  EXPECT_EQ(ShortRequestFrame(kGetQuotaRequestId, 2, PrefixBody("")),
            Hex("ECE6FD81F7EA98F4 0200000000000000 00000000"));

  // Two entries, then the quota's six words: the list is read by its own counts, so the
  // quota's answer that follows it on the stream is read whole.
  const std::string list_answer =
      Hex("00000000 0100000000000000 02000000"
          " 01000000 61 0100000000000000 0200000000000000 0300000000000000"
          " 02000000 6263 0000000000000000 0000000000000000 0000000000000000");
  // The words go beyond the signed range on purpose: eight FF bytes are the largest u64, 00 up to
  // 80 has just the top bit set, and FE followed by seven FF is one below the largest.
  const std::string quota_answer =
      Hex("00000000 0200000000000000 FFFFFFFFFFFFFFFF 0000000000000080 0500000000000000"
          " FEFFFFFFFFFFFFFF FEFFFFFFFFFFFFFF 0300000000000000");
  ScriptedPeer peer([&](int fd) {
    // Two headers, then 4 + 4 bytes for the prefix "a::b" and 4 for the empty one.
    ScriptedPeer::Read(fd, 2 * 16 + 8 + 4);
    // The third answer is sent before the third request has been read. That works because the
    // client starts to receive only after its three sends, when invoke id 3 is already waiting.
    ScriptedPeer::Write(fd, list_answer + quota_answer + Hex("28009800 0300000000000000"));
    ScriptedPeer::Read(fd, 16 + 4);
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port())) << client.LastError();
  ASSERT_EQ(SendGetFileInfoList(client, "a::b"), 1U);
  ASSERT_EQ(SendGetQuota(client, ""), 2U);
  ASSERT_EQ(SendGetFileInfoList(client, ""), 3U);
  const std::optional<std::map<uint64_t, Response>> answers = client.ReceiveAll();
  ASSERT_TRUE(answers) << client.LastError();
  EXPECT_EQ(DecodeFileInfoListAnswer(answers->at(1).body),
            (FileInfoList{{"a", {1, 2, 3}}, {"bc", {0, 0, 0}}}));
  EXPECT_EQ(DecodeQuotaAnswer(answers->at(2).body),
            (QuotaAnswer{0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL, 5, 0xFFFFFFFFFFFFFFFEULL,
                         0xFFFFFFFFFFFFFFFEULL, 3}));
  EXPECT_EQ(answers->at(3).code, 0x980028U);
  EXPECT_EQ(DecodeFileInfoListAnswer(Hex("00000000")), FileInfoList{});

  // Drops the response header, a u32 code and a u64 invoke id, to leave the body that the decoders
  // take.
  const std::string list_body = list_answer.substr(12);
  EXPECT_FALSE(DecodeFileInfoListAnswer(list_body + Hex("00")));
  EXPECT_FALSE(DecodeFileInfoListAnswer(list_body.substr(0, list_body.size() - 1)));
  // The count goes from 2 to 3 while the entries stay the same, so the decoder runs out of bytes
  // at the third entry.
  EXPECT_FALSE(DecodeFileInfoListAnswer(Hex("03000000") + list_body.substr(4)));
  // Forty bytes are five of the six words.
  EXPECT_FALSE(DecodeQuotaAnswer(quota_answer.substr(12, 40)));
  EXPECT_FALSE(DecodeQuotaAnswer(quota_answer.substr(12) + Hex("00")));
}

// A write is a conversation on the connection: the head, the server's initial answer, the data in
// samples with the last one flagged, then one final code. Both sides wait for each other at every
// step, so the script has to follow the order of the client calls below.
TEST(FileServerRequestsTest, WritesSendTheDataInFlaggedSamplesAndReadEachInitialAnswer) {
  const std::string create_params = FileLockParameters("f", "", 9);
  // The two heads are needed for their length alone; the peer must take exactly that many bytes,
  // so that the samples start at the next read.
  const std::string create_head = LongRequestStart(kCreateFileRequestId, create_params);
  const std::string replace_head = LongRequestStart(kReplaceFileRequestId, create_params);
  ScriptedPeer peer([&](int fd) {
    // CreateFile: samples of 4 bytes announced, the client asks for 3.
    ScriptedPeer::Read(fd, create_head.size());
    // The initial answer of CreateFile: code 0, two sample sizes of 4, the start offset 1000 (E8
    // 03) and a quota of all ones, read back below as UINT64_MAX.
    ScriptedPeer::Write(fd, Hex("00000000 04000000 04000000 E803000000000000 FFFFFFFFFFFFFFFF"));
    // Three headers of 4 bytes and seven bytes of data. With samples of 3, "abcdefg" becomes
    // "abc", "def" and a flagged "g"; the client's 3 wins over the announced 4 because it is
    // smaller.
    EXPECT_EQ(ScriptedPeer::Read(fd, 3 * 4 + 7),
              SampleFrame("abc") + SampleFrame("def") + SampleFrame("g", true));
    ScriptedPeer::Write(fd, Hex("00000000"));
    // ReplaceFile of nothing: one empty flagged sample.
    ScriptedPeer::Read(fd, replace_head.size());
    // The initial answer of ReplaceFile is shorter: a code, one sample size and the quota, with no
    // second size and no offset.
    ScriptedPeer::Write(fd, Hex("00000000 04000000 0500000000000000"));
    // Even without data a flagged sample has to be sent, as it is what tells the server that the
    // data is complete. Size 0 with bit 31 set is 00 00 00 80.
    EXPECT_EQ(ScriptedPeer::Read(fd, 4), Hex("00000080"));
    ScriptedPeer::Write(fd, Hex("71009800"));
    // A refusal: one code in place of the initial answer.
    ScriptedPeer::Read(fd, create_head.size());
    // Nothing follows this code, so the client must look at it before it waits for the rest of an
    // initial answer.
    ScriptedPeer::Write(fd, Hex("72809800"));
  });
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port())) << client.LastError();

  const std::optional<WriteFileAnswer> created = CreateFile(client, "f", "", 9, "abcdefg", 3);
  ASSERT_TRUE(created) << client.LastError();
  EXPECT_EQ(created->start.code, 0U);
  EXPECT_EQ(created->start.sample_size, 4U);
  EXPECT_EQ(created->start.sample_size2, 4U);
  EXPECT_EQ(created->start.start_offset, 1000U);
  EXPECT_EQ(created->start.quota_left, UINT64_MAX);
  EXPECT_EQ(created->final_code, std::optional<uint32_t>(0));

  const std::optional<WriteFileAnswer> replaced = ReplaceFile(client, "f", "", 9, "");
  ASSERT_TRUE(replaced) << client.LastError();
  EXPECT_EQ(replaced->start.sample_size, 4U);
  EXPECT_EQ(replaced->start.quota_left, 5U);
  // A failure reported after the data shows up in final_code, while start.code keeps the 0 of the
  // initial answer.
  EXPECT_EQ(replaced->final_code, std::optional<uint32_t>(0x980071));

  const std::optional<WriteFileAnswer> refused = CreateFile(client, "f", "", 9, "x");
  ASSERT_TRUE(refused) << client.LastError();
  EXPECT_EQ(refused->start.code, 0x988072U);
  // Empty rather than 0: the write was refused before any data was sent, so there was no final
  // code to read.
  EXPECT_FALSE(refused->final_code);
  client.Close();
}

TEST(TestClientTest, ConnectTakesOnlyNumericAddresses) {
  Client client;
  // A host name is turned down for its form, as the error text shows, so the test needs neither a
  // resolver nor a listener on port 1.
  EXPECT_FALSE(client.Connect("localhost", 1));
  EXPECT_NE(client.LastError().find("not a numeric address"), std::string::npos);
  // A failed Connect must leave the client unconnected, and sending then reports failure.
  EXPECT_FALSE(client.SendRaw("x"));
}

}  // namespace
}  // namespace Kestrova::TestClient
