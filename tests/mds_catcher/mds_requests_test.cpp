// The seven metadata-server requests on the wire: every frame against hand-written bytes and
// against the independent test client's own writer, read back by the other end's class, and
// the answer handed to the answer function.
#include "mds_catcher/mds_requests.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/request_task.h"
#include "test_client/test_client.h"

namespace Kestrova::MdsRequests {
namespace {

using TestClient::Writer;
using Testing::FakeStream;
using Testing::Hex;

// All eight bytes differ, so the byte order shows in the frame: least significant first gives 08
// 07 06 05 04 03 02 01.
constexpr uint64_t kInvokeId = 0x0102030405060708;
// Both halves of the id are non-zero, so a lock id cut to 32 bits would not match. Its bytes on
// the wire are 01000000 44332211. The granted id differs from it by one, so an answer that merely
// repeated the requested id would be noticed.
constexpr unsigned long kLock = 0x1122334400000001;
constexpr unsigned long kGranted = 0x1122334400000002;

using ClientRequestTask = RequestTaskT<false, false>;
using ClientResponseTask = RequestTaskT<false, true>;
using ServerRequestTask = RequestTaskT<true, false>;
using ServerResponseTask = RequestTaskT<true, true>;

// The transaction words as the test client writes them.
Writer& Transaction(Writer& writer) {
  // Sixteen zero bytes, the same as `words` in the hex strings below. The writer is returned so
  // that the rest of the body can be chained on.
  return writer.U64(0).U64(0);
}

// Must stay in step with kTuple and kTupleHex. The widths are part of the check: three 64-bit
// words, one 32-bit word, three single bytes and a last 64-bit word, 39 bytes together.
void WriteTuple(Writer& writer) {
  writer.U64(1).U64(2).U64(3).U32(4).U8(5).U8(6).U8(7).U64(8);
}

// Each member has its own value, so two members swapped in reading or writing make the comparison
// fail.
const XInfoTuple kTuple{1, 2, 3, 4, 5, 6, 7, 8};
constexpr char kTupleHex[] =
    "0100000000000000 0200000000000000 0300000000000000 04000000 05 06 07 0800000000000000";

// Plays both ends of a connection in one process by running single request tasks on fake streams.
// Every Run replaces `stream_`, so Writes and UnreadBytes tell about the latest task and have to
// be looked at before the next one is run.
class MdsRequestsTest : public ::testing::Test {
 protected:
  // Runs `task` on a fresh stream holding `incoming`; returns the task's error.
  Error Run(const std::shared_ptr<RequestTaskBase>& task, const std::string& incoming = "") {
    stream_ = std::make_shared<FakeStream>();
    stream_->AddIncoming(incoming);
    // The incoming side is closed behind the given bytes, so a task that tries to read more than
    // the frame holds meets the end of the stream.
    stream_->CloseIncoming();
    return Testing::RunTree(task, stream_).error;
  }

  // The one write of `task`.
  std::string Written(const std::shared_ptr<RequestTaskBase>& task) {
    const Error error = Run(task);
    EXPECT_EQ(error.GetCode(), 0u) << error.ToString();
    const std::vector<std::string> writes = stream_->Writes();
    // Anything but exactly one write gives an empty string, so a frame sent in two pieces fails
    // the caller's comparison even if its bytes are right.
    return writes.size() == 1 ? writes[0] : "";
  }

  // The whole round of one request type: the client's request bytes, the server's reading of
  // them, the server's answer bytes, and the client's reading of the answer, whose handler
  // must then hand the answer to the answer function (`answered` says whether it ran right).
  template <class Request>
  void Check(const std::shared_ptr<Request>& client, const std::string& request_hex,
             const std::string& client_request_body, const std::function<void(Request&)>& fill,
             const std::function<bool(const Request&)>& read_right,
             const std::string& answer_body_hex, const std::string& client_answer_body,
             const std::function<bool()>& answered) {
    // The invoke id is part of the request header and has to be set before the frame is written.
    client->SetInvokeId(kInvokeId);
    const std::string sent = Written(ClientRequestTask::Make(client));
    EXPECT_EQ(sent, Hex(request_hex));
    // The second comparison uses bytes built by the test client's writer, so a slip in the
    // hand-written hex and one in the request class do not hide each other.
    EXPECT_EQ(sent, TestClient::ShortRequestFrame(client->GetRequestId(), kInvokeId,
                                                  client_request_body));

    // The server reads what follows the type id.
    auto served = std::make_shared<Request>();
    // The type id fills the first 8 bytes. `served` already has the right class, so its task
    // begins at the invoke id.
    ASSERT_EQ(Run(ServerRequestTask::Make(served), sent.substr(8)).GetCode(), 0u);
    // Nothing may be left over: a field the server forgot to read would still pass the error check
    // but leave its bytes here.
    EXPECT_EQ(stream_->UnreadBytes(), 0u);
    EXPECT_TRUE(read_right(*served));

    fill(*served);
    // Result 0 becomes the four zero bytes that open the answer. The invoke id after them is never
    // set on `served` here; it is the one read from the request, so the comparison also shows that
    // it is sent back.
    served->GetResult() = 0;
    const std::string answer = Written(ServerResponseTask::Make(served));
    EXPECT_EQ(answer, Hex("00000000 0807060504030201 " + answer_body_hex));
    EXPECT_EQ(answer, TestClient::ResponseFrame(0, kInvokeId, client_answer_body));

    // The result is set by hand because the bytes that carry it are cut off below: 4 bytes of code
    // and 8 bytes of invoke id make the 12 that are skipped. The response task then reads just the
    // answer's body.
    client->GetResult() = 0;
    ASSERT_EQ(Run(ClientResponseTask::Make(client), answer.substr(12)).GetCode(), 0u);
    EXPECT_EQ(stream_->UnreadBytes(), 0u);
    // Starts as an error, so a handler that never calls its completion fails the check for code 0.
    Error completed = KESTROVA_ERROR(0x980001, "not called");
    client->TakeHandler()([&completed](const Error& error) { completed = error; });
    EXPECT_EQ(completed.GetCode(), 0u) << completed.ToString();
    EXPECT_TRUE(answered());
  }

  // Declared before the stream, so the pool is destroyed after it.
  Testing::StartedThreadPool pool_{1};
  std::shared_ptr<FakeStream> stream_;
};

TEST_F(MdsRequestsTest, GetStateAndGetLockInfoCarryNoTransactionWords) {
  {
    SCOPED_TRACE("GetState");
    // Starts as the zero value, so finding 4 at the end shows that the answer function ran and
    // received the byte from the wire.
    RedundancyTraits::StateType got{};
    Check<GetState>(
        std::make_shared<GetState>([&got](RedundancyTraits::StateType state) { got = state; }),
        "42D29F471201C3AD 0807060504030201", "",
        [](GetState& served) { served.state = static_cast<RedundancyTraits::StateType>(4); },
        [](const GetState&) { return true; }, "04", Writer().U8(4).Bytes(),
        [&got] { return got == static_cast<RedundancyTraits::StateType>(4); });
  }
  {
    SCOPED_TRACE("GetLockInfo");
    // No unsigned char can be -1, so an answer function that was not called cannot pass for a
    // level.
    int got = -1;
    // A string travels as a 32-bit length and then its bytes: "a::b" is 04000000 613A3A62. The
    // name follows the invoke id directly, with no transaction words between them.
    Check<GetLockInfo>(
        std::make_shared<GetLockInfo>("a::b", kLock, [&got](unsigned char level) { got = level; }),
        "AF456B9B6C3DF633 0807060504030201 04000000 613A3A62 0100000044332211",
        Writer().String("a::b").U64(kLock).Bytes(), [](GetLockInfo& served) { served.level = 2; },
        [](const GetLockInfo& served) { return served.name == "a::b" && served.lock == kLock; },
        "02", Writer().U8(2).Bytes(), [&got] { return got == 2; });
  }
}

TEST_F(MdsRequestsTest, TransactionRequestsSendTwoZeroWordsFirst) {
  const std::string words = "0000000000000000 0000000000000000 ";
  {
    SCOPED_TRACE("LockFile");
    unsigned long got = 0;
    Writer body;
    // After the level byte comes one more zero word, which none of the constructor arguments used
    // here supplies; leaving it out would make the frame 8 bytes short.
    Transaction(body).String("a::b").U64(kLock).U8(2).U64(0);
    Check<LockFile>(
        std::make_shared<LockFile>("a::b", kLock, 2, [&got](unsigned long lock) { got = lock; }),
        "6636A945CA42613F 0807060504030201 " + words +
            "04000000 613A3A62 0100000044332211 02 0000000000000000",
        body.Bytes(), [](LockFile& served) { served.granted = kGranted; },
        [](const LockFile& served) {
          return served.name == "a::b" && served.lock == kLock && served.level == 2;
        },
        "0200000044332211", Writer().U64(kGranted).Bytes(), [&got] { return got == kGranted; });
  }
  {
    SCOPED_TRACE("UnlockFile");
    bool got = false;
    Writer body;
    Transaction(body).String("a::b").U64(kLock);
    // The answer has no body, so its frame is exactly 12 bytes and the client task runs on an
    // empty remainder. The flag set by the answer function is the one sign that success reached
    // the caller.
    Check<UnlockFile>(
        std::make_shared<UnlockFile>("a::b", kLock, [&got] { got = true; }),
        "945CBC17A3CD98A7 0807060504030201 " + words + "04000000 613A3A62 0100000044332211",
        body.Bytes(), [](UnlockFile&) {},
        [](const UnlockFile& served) { return served.name == "a::b" && served.lock == kLock; }, "",
        "", [&got] { return got; });
  }
  {
    SCOPED_TRACE("RenameFileOverwrite");
    bool got = false;
    Writer body;
    Transaction(body).String("a::b").String("a::c").U64(kLock).U64(0);
    // The two names differ in their last byte, 62 against 63, so a request that sent the
    // destination first would not match.
    Check<RenameFileOverwrite>(
        std::make_shared<RenameFileOverwrite>("a::b", "a::c", kLock, [&got] { got = true; }),
        "246D915613EFB552 0807060504030201 " + words +
            "04000000 613A3A62 04000000 613A3A63 0100000044332211 0000000000000000",
        body.Bytes(), [](RenameFileOverwrite&) {},
        [](const RenameFileOverwrite& served) {
          return served.source == "a::b" && served.destination == "a::c" && served.lock == kLock;
        },
        "", "", [&got] { return got; });
  }
  {
    SCOPED_TRACE("ExtendedOpenCreate");
    unsigned long got_lock = 0;
    XInfoTuple got_tuple{};
    Writer body;
    // The flags 1 | kReplaceLocks come out as the single byte 09. The trailer size 0x4000000 is a
    // 32-bit field, written as 00000004, and is not among the constructor arguments below, so it
    // is a default of the request class.
    Transaction(body)
        .String("a::b")
        .U8(1 | kReplaceLocks)
        .U8(2)
        .U64(0)
        .U64(0)
        .U8(1)
        .U8(1)
        .U8(1)
        .U32(0x4000000);
    Writer answer;
    // The lock id comes before the tuple, so the body is 8 + 39 = 47 bytes.
    answer.U64(kGranted);
    WriteTuple(answer);
    Check<ExtendedOpenCreate>(
        std::make_shared<ExtendedOpenCreate>("a::b", 1 | kReplaceLocks, 2, 0,
                                             [&](unsigned long lock, const XInfoTuple& tuple) {
                                               got_lock = lock;
                                               got_tuple = tuple;
                                             }),
        "2AF65DDB04323399 0807060504030201 " + words +
            "04000000 613A3A62 09 02 0000000000000000 0000000000000000 01 01 01 00000004",
        body.Bytes(),
        [](ExtendedOpenCreate& served) {
          served.granted = kGranted;
          served.info = kTuple;
        },
        [](const ExtendedOpenCreate& served) {
          return served.name == "a::b" && served.flags == 9 && served.lock_type == 2 &&
                 served.lock == 0 && served.trailer_size == 0x4000000;
        },
        std::string("0200000044332211 ") + kTupleHex, answer.Bytes(),
        [&] { return got_lock == kGranted && got_tuple == kTuple; });
  }
}

TEST_F(MdsRequestsTest, GetFileXInfoAnswersTheTupleThenTheText) {
  // The empty text is a case of its own: its length word is still sent, as 00000000, and the
  // answer does not simply end after the tuple.
  const struct Row {
    const char* name;
    std::string text;
    std::string text_hex;
  } rows[] = {{"a text", "x=1\n", "04000000 783D310A"}, {"an empty text", "", "00000000"}};

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Neither row has this text, so the row with the empty text cannot pass unless the answer
    // function has stored it.
    std::string got = "unset";
    XInfoTuple got_tuple{};
    Writer answer;
    WriteTuple(answer);
    answer.String(row.text);
    Check<GetFileXInfo>(
        std::make_shared<GetFileXInfo>("a::b",
                                       [&](const XInfoTuple& tuple, const std::string& text) {
                                         got_tuple = tuple;
                                         got = text;
                                       }),
        "E48BC11D7EAE03B2 0807060504030201 04000000 613A3A62", Writer().String("a::b").Bytes(),
        [&row](GetFileXInfo& served) {
          served.info = kTuple;
          served.xData = row.text;
        },
        [](const GetFileXInfo& served) { return served.name == "a::b"; },
        std::string(kTupleHex) + " " + row.text_hex, answer.Bytes(),
        [&] { return got == row.text && got_tuple == kTuple; });
  }
}

TEST_F(MdsRequestsTest, AnErrorOfTheAnswerFunctionGoesToTheCompletion) {
  // No stream is needed: the handler is taken straight from the request. The exception of the
  // answer function has to be caught inside that handler and passed on; if it escaped, the
  // completion would never learn how the request ended.
  auto request = std::make_shared<GetLockInfo>(
      "a::b", kLock, [](unsigned char) { KESTROVA_THROW(0x98005C, "refused"); });
  Error completed;
  request->TakeHandler()([&completed](const Error& error) { completed = error; });
  EXPECT_EQ(completed.GetCode(), 0x98005Cu);
}

}  // namespace
}  // namespace Kestrova::MdsRequests
