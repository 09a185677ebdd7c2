/*
 * Checks how the results of OpenSSL calls become a finished step, a retry or a thrown Error. A
 * table drives HandleResult with chosen results, errno values and queue entries, while
 * ProcessErrorQueue is also called directly, from several threads and with an empty queue. The
 * last tests use real sockets: a connected TLS pair closed with and without notification, and a
 * handshake whose peer stays silent. Since OpenSSL keeps its error queue per thread, leftovers
 * from an earlier step could change the next outcome, so the tests clear, count or peek at it.
 */
#include "ssl/socket_ssl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "test_pki_helper.h"
#include "tls_pair_helper.h"

namespace Kestrova::Ssl {
namespace {

using Testing::MakeTestContext;
using Testing::MessageOf;
using Testing::ParamsOf;
using Testing::TlsPair;

// Picks the HandleResult overload that takes no classification. OpenSSL's SSL_ERROR_ values start
// at 0, so -1 cannot collide with a classification given in a row.
constexpr int kRealClassification = -1;

// Each entry 0x9800D3 of a folded chain, outermost first, and checks the chain's shape.
std::vector<unsigned long> FoldedCodes(const Error& folded, const Error& base) {
  // A mismatch in shape returns the codes gathered so far instead of indexing past the end, so the
  // caller's comparison fails as well. Three queued entries a, b, c nest as D1{base, D1{D3(a),
  // D1{D3(b), D3(c)}}} and give {a, b, c}.
  std::vector<unsigned long> codes;
  EXPECT_EQ(folded.GetCode(), 0x9800D1U);
  Testing::ErrorParams outer = ParamsOf(folded);
  EXPECT_EQ(outer.errors.size(), 2U);
  if (outer.errors.size() != 2) {
    return codes;
  }
  EXPECT_EQ(outer.errors[0].GetCode(), base.GetCode());
  EXPECT_EQ(MessageOf(outer.errors[0]), MessageOf(base));
  Error rest = outer.errors[1];
  // With a single queued entry, the second error is already a 0x9800D3 and this loop does not run.
  while (rest.GetCode() == 0x9800D1U) {
    const Testing::ErrorParams level = ParamsOf(rest);
    EXPECT_EQ(level.errors.size(), 2U);
    if (level.errors.size() != 2) {
      return codes;
    }
    EXPECT_EQ(level.errors[0].GetCode(), 0x9800D3U);
    codes.push_back(ParamsOf(level.errors[0]).numbers.at(0));
    rest = level.errors[1];
  }
  EXPECT_EQ(rest.GetCode(), 0x9800D3U);
  codes.push_back(ParamsOf(rest).numbers.at(0));
  return codes;
}

Error ReadBase() {
  return KESTROVA_ERROR(0x9800C8, "SSL_read");
}

// Has the same code as ReadBase but another text. The base error is the only argument by which
// HandleResult can tell closing from reading: result -1 with errno 0 finishes the former and
// throws for the latter.
Error ShutdownBase() {
  return KESTROVA_ERROR(0x9800C8, "SSL_shutdown");
}

TEST(HandleResultTest, ResultMapping) {
  const std::shared_ptr<SSL_CTX> context = MakeTestContext("", "", {});
  enum class Outcome {
    Finished,
    Retry,
    Throws
  };

  struct Row {
    const char* name;
    int classification;  // kRealClassification: what SSL_get_error says of a fresh object
    int result;
    int system_error;
    // Selects ShutdownBase over ReadBase as the base error.
    bool shutdown_step;
    int queued;  // entries pushed before the call
    Outcome outcome;
    uint32_t code;  // of the thrown error
    // Compared only when the outcome is Retry; a finished or throwing row leaves it unchecked.
    bool want_write;
    // 3 is SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN, meaning the connection was marked as closed
    // both ways; 0 means it was left untouched.
    int shutdown_flags;
    int left_in_queue;
  };

  // The flags and the queue count show which path was taken. With one entry queued, a zero return
  // throws 0x9800CF, keeps the entry and leaves the flags at 0, whereas a lookup throws 0x9800D1,
  // uses up the entry and sets the flags to 3.
  const Row rows[] = {
      {"result 0: end of stream", kRealClassification, 0, 0, false, 0, Outcome::Throws, 0x9800C9,
       false, 3, 0},
      {"result -1 with a system error", kRealClassification, -1, ECONNRESET, false, 0,
       Outcome::Throws, 0x9800D1, false, 3, 0},
      {"result -1 without a system error, closing", kRealClassification, -1, 0, true, 0,
       Outcome::Finished, 0, false, 0, 0},
      {"result -1 without a system error, reading", kRealClassification, -1, 0, false, 0,
       Outcome::Throws, 0x9800C8, false, 3, 0},
      {"system call failure empties the queue, closing", SSL_ERROR_SYSCALL, -1, 0, true, 2,
       Outcome::Finished, 0, false, 0, 0},
      {"three queued entries", kRealClassification, -1, 0, false, 3, Outcome::Throws, 0x9800D1,
       false, 3, 0},
      {"SSL error with an empty queue", SSL_ERROR_SSL, -1, 0, false, 0, Outcome::Throws, 0x9800C8,
       false, 3, 0},
      {"zero return leaves the queue", SSL_ERROR_ZERO_RETURN, 0, 0, false, 1, Outcome::Throws,
       0x9800CF, false, 0, 1},
      {"want write", SSL_ERROR_WANT_WRITE, -1, 0, false, 1, Outcome::Retry, 0, true, 0, 1},
      {"want read", SSL_ERROR_WANT_READ, -1, 0, false, 0, Outcome::Retry, 0, false, 0, 0},
      {"none", SSL_ERROR_NONE, 0, 0, false, 0, Outcome::Finished, 0, true, 0, 0},
      {"lookup", SSL_ERROR_WANT_X509_LOOKUP, -1, 0, false, 1, Outcome::Throws, 0x9800D1, false, 3,
       0},
      {"want accept", SSL_ERROR_WANT_ACCEPT, -1, 0, false, 0, Outcome::Throws, 0x9800C8, false, 3,
       0},
  };
  // Indexed by the queued count, so a row can ask for three entries at most.
  const int reasons[] = {SSL_R_BAD_LENGTH, SSL_R_BAD_PACKET, SSL_R_BAD_SIGNATURE};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SSL_get_error looks at this thread's queue, so a stale entry would turn a system call
    // classification into an SSL error.
    ERR_clear_error();
    // Shutdown flags live in the SSL object, so every row needs a new one to start from 0.
    const std::unique_ptr<SSL, decltype(&SSL_free)> connection(SSL_new(context.get()), &SSL_free);
    ASSERT_TRUE(connection);
    std::vector<unsigned long> pushed;
    for (int i = 0; i < row.queued; ++i) {
      ERR_raise(ERR_LIB_SSL, reasons[i]);
      // The newest entry is the one just raised, which makes the list run oldest first, the order
      // in which FoldedCodes returns them.
      pushed.push_back(ERR_peek_last_error());
    }
    const Error given_base = row.shutdown_step ? ShutdownBase() : ReadBase();
    Error base = given_base;
    // Starts opposite to what the row expects, so that the row shows it was set.
    bool want_write = !row.want_write;
    // Stays empty if the call throws, which keeps a throw distinct from a returned false.
    std::optional<bool> returned;
    Error thrown;
    // Set last, because the allocations and OpenSSL calls above may overwrite errno.
    errno = row.system_error;
    try {
      returned =
          row.classification == kRealClassification
              ? HandleResult(connection.get(), row.result, want_write, base)
              : HandleResult(connection.get(), row.result, row.classification, want_write, base);
    } catch (const Error& error) {
      thrown = error;
    }
    int left = 0;
    // Counting removes the entries, so this has to come after the call and before anything else
    // uses the queue.
    while (ERR_get_error() != 0) {
      ++left;
    }
    EXPECT_EQ(left, row.left_in_queue);
    EXPECT_EQ(SSL_get_shutdown(connection.get()), row.shutdown_flags);
    switch (row.outcome) {
      case Outcome::Finished:
      case Outcome::Retry:
        ASSERT_TRUE(returned.has_value()) << thrown.ToString();
        EXPECT_EQ(*returned, row.outcome == Outcome::Finished);
        if (row.outcome == Outcome::Retry) {
          EXPECT_EQ(want_write, row.want_write);
        }
        // Continues with the next row; the checks below the switch are for thrown errors.
        continue;
      case Outcome::Throws:
        break;
    }
    ASSERT_FALSE(returned.has_value());
    EXPECT_EQ(thrown.GetCode(), row.code);
    // The file tells a rethrown base, raised in this test, from an error newly built around it.
    EXPECT_STREQ(thrown.GetFile().GetText(),
                 row.code == 0x9800C8 ? "tests/ssl/socket_ssl_test" : "ssl/socket_ssl");
    // The step's base error becomes what was raised.
    EXPECT_EQ(base.GetCode(), thrown.GetCode());
    EXPECT_EQ(MessageOf(base), MessageOf(thrown));
    if (row.code == 0x9800C8) {
      EXPECT_EQ(MessageOf(thrown), MessageOf(given_base));  // the base itself
    } else if (row.code == 0x9800D1 && row.queued > 0) {
      EXPECT_EQ(FoldedCodes(thrown, given_base), pushed);
    } else {
      const Testing::ErrorParams params = ParamsOf(thrown);
      ASSERT_FALSE(params.errors.empty());
      EXPECT_EQ(MessageOf(params.errors[0]), MessageOf(given_base));
      // With nothing queued, 0x9800D1 pairs the base with the system error, as in the ECONNRESET
      // row.
      if (row.code == 0x9800D1) {
        ASSERT_EQ(params.errors.size(), 2U);
        EXPECT_EQ(params.errors[1].GetCode(), static_cast<uint32_t>(ECONNRESET));
        EXPECT_EQ(MessageOf(params.errors[1]), std::strerror(ECONNRESET));
      }
    }
  }
  ERR_clear_error();
}

// Threads fold their own queues at the same time, and every text must match its code. A text
// buffer shared between threads would let one thread's message appear under another's code.
TEST(HandleResultTest, ErrorTextsBelongToTheirCodesOnEveryThread) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  // Sized before the threads start and read after they are joined; each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      // The offset t gives the threads different codes for the first two entries, so a mixed-up
      // text can be noticed.
      const int reasons[] = {SSL_R_BAD_LENGTH + t, SSL_R_BAD_PACKET + t,
                             SSL_R_UNEXPECTED_EOF_WHILE_READING};
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        std::vector<unsigned long> pushed;
        for (const int reason : reasons) {
          ERR_raise(ERR_LIB_SSL, reason);
          pushed.push_back(ERR_peek_last_error());
        }
        const Error folded = ProcessErrorQueue(ReadBase());
        // Element 0 is the base; element 1 starts the chain of queued entries.
        Error rest = ParamsOf(folded).errors.at(1);
        for (const unsigned long code : pushed) {
          // The innermost entry is not wrapped in a 0x9800D1, so the last step takes it as it is.
          const Error entry = rest.GetCode() == 0x9800D1U ? ParamsOf(rest).errors.at(0) : rest;
          const Testing::ErrorParams params = ParamsOf(entry);
          char own[256];
          // Writes into a local buffer, since ERR_error_string with a null buffer would use static
          // storage shared by the threads.
          ERR_error_string_n(code, own, sizeof own);
          if (params.numbers.at(0) != code || params.strings.at(0) != own) {
            failures[t] = "code " + std::to_string(code) + " got " + params.strings.at(0);
          }
          if (rest.GetCode() == 0x9800D1U) {
            rest = ParamsOf(rest).errors.at(1);
          }
        }
        if (ERR_peek_error() != 0) {
          failures[t] = "queue left";
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
}

TEST(HandleResultTest, EmptyQueueGivesTheBase) {
  ERR_clear_error();
  const Error base = ReadBase();
  const Error folded = ProcessErrorQueue(base);
  EXPECT_EQ(folded.GetCode(), 0x9800C8U);
  // An equal line number shows that the error raised in ReadBase comes back, not a new one with
  // the same code.
  EXPECT_EQ(folded.GetLine(), base.GetLine());
  EXPECT_EQ(MessageOf(folded), "SSL_read");
}

// A connection whose handshake passed, with the client owner1 and a server that checks it.
class ConnectedPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_context_ = MakeTestContext("server.pem", "server.pem", {{"ca1.crt", "ca1.crl"}});
    client_context_ = MakeTestContext("client_owner1.crt", "client_owner1.key", {});
    pair_.emplace(server_context_.get(), client_context_.get());
    const TlsPair::Outcome outcome = pair_->Handshake();
    // A fatal failure in SetUp keeps the test body from running on a pair that is not connected.
    ASSERT_FALSE(outcome.server) << outcome.server.ToString();
    ASSERT_FALSE(outcome.client) << outcome.client.ToString();
  }

  // Reads on the client until something other than a retry comes.
  Error ClientRead() {
    char buffer[64];
    SSL* const client = pair_->Client();
    return Testing::DriveTls(client, pair_->ClientFd(), ReadBase(),
                             [client, &buffer] { return SSL_read(client, buffer, sizeof buffer); });
  }

  std::shared_ptr<SSL_CTX> server_context_;
  std::shared_ptr<SSL_CTX> client_context_;
  // Optional because it can be built only once SetUp has made both contexts. Declared after them,
  // it is destroyed before they are released.
  std::optional<TlsPair> pair_;
};

TEST_F(ConnectedPairTest, CloseNotificationIsZeroReturn) {
  // SSL_shutdown returns 0 when the notification has been sent but the peer's has not arrived, so
  // 0 counts as success here.
  ASSERT_GE(SSL_shutdown(pair_->Server()), 0);
  const Error error = ClientRead();
  EXPECT_EQ(error.GetCode(), 0x9800CFU) << error.ToString();
  EXPECT_EQ(MessageOf(ParamsOf(error).errors.at(0)), "SSL_read");
  // Only the library's own record of the received notification: nothing marked by us.
  EXPECT_EQ(SSL_get_shutdown(pair_->Client()), SSL_RECEIVED_SHUTDOWN);
}

TEST_F(ConnectedPairTest, ConnectionClosedWithoutNotificationIsUnexpectedEnd) {
  // Closes the descriptor without SSL_shutdown, so the client meets the end of the stream with no
  // close notification.
  pair_->CloseServerFd();
  const Error error = ClientRead();
  EXPECT_EQ(error.GetCode(), 0x9800C9U) << error.ToString();
  // The first inner error is itself a folded chain, holding both the failed step and OpenSSL's
  // queued reason.
  const Error folded = ParamsOf(error).errors.at(0);
  EXPECT_NE(folded.ToString().find("SSL_read"), std::string::npos);
  EXPECT_NE(folded.ToString().find("unexpected eof while reading"), std::string::npos);
  // Both flags are set although the server sent no notification, unlike the orderly close, where
  // just the received flag is.
  EXPECT_EQ(SSL_get_shutdown(pair_->Client()), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(HandleResultTest, HandshakeWithASilentPeerWaitsToRead) {
  const std::shared_ptr<SSL_CTX> context = MakeTestContext("", "", {});
  int ends[2];
  // Non-blocking, because the peer end never answers and SSL_connect would otherwise wait forever.
  // That end stays open until the checks are done, so the client sees no end of stream.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
  const std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(context.get()), &SSL_free);
  ASSERT_EQ(SSL_set_fd(client.get(), ends[0]), 1);
  const int result = SSL_connect(client.get());
  // Starts true so that the later check proves it was changed to false.
  bool want_write = true;
  Error base = KESTROVA_ERROR(0x9800C8, "SSL_connect");
  EXPECT_FALSE(HandleResult(client.get(), result, want_write, base));
  EXPECT_FALSE(want_write);
  EXPECT_EQ(SSL_get_shutdown(client.get()), 0);
  // SSL_set_fd does not hand over the descriptor, so freeing the SSL object will not close it.
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace Kestrova::Ssl
