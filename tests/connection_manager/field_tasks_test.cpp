/*
 * Pins down the bytes that fields take on the wire and how sending and receiving tasks group, copy
 * and refuse them. Send runs a TieSender on a FakeStream and returns the recorded writes; Receive
 * feeds given bytes to a TieReceiver and returns the tree's error. The golden table passes each
 * value through both directions. The other tests build trees or ties themselves to check write
 * grouping, the order of children, the lifetime of the data, input cut short and count limits.
 */
#include "connection_manager/field_tasks.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/fake_stream_helper.h"
#include "connection_manager/ties.h"

namespace Kestrova {
namespace {

using Testing::FakeStream;
using Testing::Hex;

using FileInfo = std::tuple<unsigned long, unsigned long, unsigned long>;
using FileInfoList = std::map<std::string, FileInfo>;
using Quota = std::tuple<unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                         unsigned long>;
using XInfo = std::tuple<unsigned long, unsigned long, unsigned long, unsigned int, unsigned char,
                         unsigned char, unsigned char, unsigned long>;
using U32Temporary = SendTieTask::Temporary<unsigned int>;

// Puts the parameters into the message, so tests can compare the finished text and not only the
// code.
std::string Rendered(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

// Send, Receive and LastStream are public because the lambdas in GoldenRow call them from outside
// the fixture. Fields are passed by reference and may be read or filled while the tree runs, so
// they must live until RunTree returns.
class FieldTasksTest : public ::testing::Test {
 public:
  // Sends `fields` as one block through a TieSender; returns each write's bytes.
  template <class... Fields>
  std::vector<std::string> Send(Fields&... fields) {
    auto stream = std::make_shared<FakeStream>();
    std::shared_ptr<TieSender> sender = TieSender::Make();
    SerializeFields(*sender, fields...);
    const Error error = Testing::RunTree(sender, stream).error;
    EXPECT_EQ(error.GetCode(), 0u) << error.ToString();
    // There is one entry per Write, so the result shows how the fields were grouped as well as
    // their bytes.
    return stream->Writes();
  }

  // Receives `fields` as one block from `bytes` (after which the peer closes).
  template <class... Fields>
  Error Receive(const std::string& bytes, Fields&... fields) {
    stream_ = std::make_shared<FakeStream>();
    stream_->AddIncoming(bytes);
    // Closing up front makes a receive that wants more than `bytes` fail with 0x980190 instead of
    // waiting. Input that is complete still succeeds, since FakeStream serves available bytes
    // before it looks at the close.
    stream_->CloseIncoming();
    std::shared_ptr<TieReceiver> receiver = TieReceiver::Make();
    SerializeFields(*receiver, fields...);
    return Testing::RunTree(receiver, stream_).error;
  }

  std::shared_ptr<FakeStream>& LastStream() { return stream_; }

 protected:
  // FakeStream posts its completions to the pool, so it must be running whenever a tree runs.
  Testing::StartedThreadPool pool_{2};
  // The stream of the last Receive.
  std::shared_ptr<FakeStream> stream_;
};

// The two functions hide the field's type, which lets rows of different types stand in one array.
struct GoldenRow {
  const char* name;
  std::string bytes;
  // Sends the row's value; returns each write's bytes.
  std::function<std::vector<std::string>(FieldTasksTest&)> send;
  // Receives the row's bytes; checks the value that arrived.
  std::function<void(FieldTasksTest&, const std::string&)> receive;
};

template <class T>
GoldenRow Row(const char* name, T value, const std::string& hex) {
  return {name, Hex(hex),
          [value](FieldTasksTest& test) {
            // Send takes non-const references, while the captured value is const inside this
            // lambda, so a copy is needed.
            T copy = value;
            return test.Send(copy);
          },
          [value](FieldTasksTest& test, const std::string& bytes) {
            // Starts as zero, false or empty. For rows that expect just that, such as "false", the
            // comparison below proves little; the check for unread bytes in the test shows that
            // the input was consumed.
            T target{};
            const Error error = test.Receive(bytes, target);
            EXPECT_EQ(error.GetCode(), 0u) << error.ToString();
            // Compared through its member. With if constexpr the == below is not compiled for this
            // type, so it needs no operator of its own.
            if constexpr (std::is_same_v<T, U32Temporary>) {
              EXPECT_EQ(target.value, value.value);
            } else {
              EXPECT_TRUE(target == value);
            }
          }};
}

TEST_F(FieldTasksTest, EveryFieldTypeHasItsGoldenBytesBothWays) {
  FileInfoList listing;
  // Added out of key order: the wire carries the entries by key.
  listing.emplace("b", FileInfo{1, 2, 3});
  listing.emplace("a", FileInfo{4, 5, 6});

  // Numbers go lowest byte first: 0x01020304 becomes 04 03 02 01. Strings, vectors and maps start
  // with a 4-byte count, while pairs and tuples add neither count nor padding: the extended
  // information takes 3 * 8 + 4 + 3 * 1 + 8 = 39 bytes.
  const GoldenRow rows[] = {
      Row("false", false, "00"),
      Row("true", true, "01"),
      Row("char", 'x', "78"),
      Row("u8", static_cast<unsigned char>(0xAB), "AB"),
      Row("state", RedundancyTraits::StateType{2}, "02"),
      Row("redirect format", FesRequests::HandshakeRedirectFormat{0x0102}, "0201"),
      Row("u32", 0x01020304u, "04030201"),
      Row("u64", 0x0102030405060708ul, "0807060504030201"),
      Row("empty string", std::string(), "00000000"),
      Row("string", std::string("abc"), "03000000 616263"),
      Row("empty u8 vector", std::vector<unsigned char>(), "00000000"),
      Row("char vector", std::vector<char>{'h', 'i'}, "02000000 6869"),
      Row("u32 vector", std::vector<unsigned int>{1, 2}, "02000000 01000000 02000000"),
      Row("u64 vector", std::vector<unsigned long>{0x0102030405060708ul, 9},
          "02000000 0807060504030201 0900000000000000"),
      Row("map, by key", listing,
          "02000000"
          " 01000000 61 0400000000000000 0500000000000000 0600000000000000"
          " 01000000 62 0100000000000000 0200000000000000 0300000000000000"),
      Row("pair", std::pair<std::string, FileInfo>("k", FileInfo{1, 2, 3}),
          "01000000 6B 0100000000000000 0200000000000000 0300000000000000"),
      Row("create/replace block",
          std::tuple<std::string, std::string, unsigned long>("p", "", 0x10),
          "01000000 70 00000000 1000000000000000"),
      Row("read block",
          std::tuple<std::string, std::string, unsigned long, unsigned long>("p", "s", 1, 2),
          "01000000 70 01000000 73 0100000000000000 0200000000000000"),
      Row("append block",
          std::tuple<std::string, std::string, unsigned long, bool>("", "", 3, true),
          "00000000 00000000 0300000000000000 01"),
      Row("file information", FileInfo{1, 2, 0xFFFFFFFFFFFFFFFFul},
          "0100000000000000 0200000000000000 FFFFFFFFFFFFFFFF"),
      Row("quota", Quota{1, 2, 3, 4, 5, 6},
          "0100000000000000 0200000000000000 0300000000000000"
          " 0400000000000000 0500000000000000 0600000000000000"),
      Row("extended information", XInfo{1, 2, 3, 0x0A0B0C0D, 4, 5, 6, 7},
          "0100000000000000 0200000000000000 0300000000000000 0D0C0B0A 04 05 06"
          " 0700000000000000"),
      Row("temporary u32", U32Temporary{0xCAFE}, "FECA0000"),
  };
  for (const GoldenRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> writes = row.send(*this);
    // Comparing with a list of one string also fails if the right bytes were split over several
    // writes.
    EXPECT_EQ(writes, std::vector<std::string>{row.bytes}) << "one gathered write";
    row.receive(*this, row.bytes);
    EXPECT_EQ(stream_->UnreadBytes(), 0u) << "every byte is read, none beyond";
  }
}

TEST_F(FieldTasksTest, ABlockIsOneWriteWhateverItsFields) {
  std::string empty;
  unsigned long size = 0x1122334455667788ul;
  // The empty string contributes only its count of 0, and the number follows directly in the same
  // write.
  EXPECT_EQ(Send(empty, size), std::vector<std::string>{Hex("00000000 8877665544332211")});

  // Two blocks added to one task share its tie: a header and the body after it.
  auto stream = std::make_shared<FakeStream>();
  std::shared_ptr<TieSender> sender = TieSender::Make();
  unsigned long id = 7;
  std::string path = "/a";
  SerializeFields(*sender, id);
  SerializeFields(*sender, path);
  EXPECT_EQ(Testing::RunTree(sender, stream).error.GetCode(), 0u);
  EXPECT_EQ(stream->Writes(), std::vector<std::string>{Hex("0700000000000000 02000000 2F61")});
}

TEST_F(FieldTasksTest, ATieRunsItsQueuedChildrenAfterItsWrite) {
  auto stream = std::make_shared<FakeStream>();
  auto root = std::make_shared<CompositeTask<RootTask>>();
  auto tie = std::make_shared<SendTieTask>();
  tie->AddCopy(1);
  // A start value that this stream cannot produce, so a callback that never ran is told apart from
  // one that ran before the write and saw 0.
  std::size_t writes_seen = 99;
  tie->AddChild(std::make_shared<CallbackTask>([&] { writes_seen = stream->Writes().size(); }));
  root->AddChild(tie);

  EXPECT_EQ(Testing::RunTree(root, stream).error.GetCode(), 0u);
  EXPECT_EQ(writes_seen, 1u);
}

TEST_F(FieldTasksTest, AFailedWriteDropsTheTiesChildren) {
  auto stream = std::make_shared<FakeStream>();
  // The failure arrives through the write's completion, not as an exception. The child must then
  // not run, and the root's callback must get the same error.
  stream->FailWrites(KESTROVA_ERROR(0x980190, "Peer disconnected."));
  auto root = std::make_shared<CompositeTask<RootTask>>();
  auto tie = std::make_shared<SendTieTask>();
  tie->AddCopy(1);
  bool ran = false;
  tie->AddChild(std::make_shared<CallbackTask>([&] { ran = true; }));
  root->AddChild(tie);

  EXPECT_EQ(Testing::RunTree(root, stream).error.GetCode(), 0x980190u);
  EXPECT_FALSE(ran);
}

TEST_F(FieldTasksTest, PiecesAreReferencedAndTemporariesCopied) {
  auto stream = std::make_shared<FakeStream>();
  auto root = std::make_shared<CompositeTask<RootTask>>();
  auto tie = std::make_shared<SendTieTask>();
  unsigned int referenced = 1;
  unsigned int copied = 1;
  tie->Add(referenced);
  // AddTemporary copies the four bytes at once and returns the buffer of that copy, which
  // AddBuffer then queues.
  tie->AddBuffer(tie->AddTemporary(ConstBuffer(&copied, sizeof copied)));
  tie->AddBuffer(ConstBuffer(&copied, 0));  // adds nothing
  root->AddChild(tie);
  // Changed after being added, before the write: only the reference sees it.
  referenced = 2;
  copied = 2;

  EXPECT_EQ(Testing::RunTree(root, stream).error.GetCode(), 0u);
  EXPECT_EQ(referenced, 2u);
  // The referenced value goes out as changed, 2, and the temporary as it was when added, 1.
  // Whatever is passed to Add must therefore outlive the write.
  EXPECT_EQ(stream->Writes(), std::vector<std::string>{Hex("02000000 01000000")});
}

// Short temporaries share room in the tie, the rest get their own: each one keeps its own
// bytes whichever room it went to, also the one that no longer fits beside the others.
TEST_F(FieldTasksTest, TemporariesKeepTheirOwnBytesWhereverTheyAreKept) {
  auto stream = std::make_shared<FakeStream>();
  auto root = std::make_shared<CompositeTask<RootTask>>();
  auto tie = std::make_shared<SendTieTask>();
  std::string expected;
  std::string source;
  // Sizes that fill the tie's room to its last byte, then pass it, then take up long copies.
  for (const std::size_t size : {4, 4, 8, 3, 13, 1, 5, 40, 4, 0, 2, 100}) {
    source.assign(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // The letters run on from one piece to the next: the first is "abcd", the second starts at
      // offset 4 with 'e'. A piece that was overwritten or put in the wrong place thus shows up in
      // the comparison.
      source[i] = static_cast<char>('a' + (expected.size() + i) % 26);
    }
    tie->AddBuffer(tie->AddTemporary(ConstBuffer(source.data(), source.size())));
    expected += source;
    // The source is gone before the write: only the copies may be sent.
    source.assign(source.size(), '#');
  }
  root->AddChild(tie);

  EXPECT_EQ(Testing::RunTree(root, stream).error.GetCode(), 0u);
  // The sizes add up to 184 bytes, all in one write; the piece of size 0 adds nothing.
  EXPECT_EQ(stream->Writes(), std::vector<std::string>{expected});
}

TEST_F(FieldTasksTest, ANewTieFollowsALastChildThatIsNotOne) {
  auto stream = std::make_shared<FakeStream>();
  std::shared_ptr<TieSender> sender = TieSender::Make();
  unsigned int first = 1;
  unsigned int second = 2;
  SerializeFields(*sender, first);
  // With this child last, the second SerializeFields has no tie at the end to extend. Joining the
  // first one instead would send the second field ahead of the callback.
  sender->AddChild(std::make_shared<CallbackTask>(nullptr));
  SerializeFields(*sender, second);

  EXPECT_EQ(Testing::RunTree(sender, stream).error.GetCode(), 0u);
  EXPECT_EQ(stream->Writes(), (std::vector<std::string>{Hex("01000000"), Hex("02000000")}));
}

TEST_F(FieldTasksTest, ReceiveFaults) {
  {
    SCOPED_TRACE("a string cut short by the peer's close leaves the target unchanged");
    std::string target = "kept";
    // The count says 5 but only 3 bytes follow. They must not reach the target, which is to change
    // only once the whole string is there.
    const Error error = Receive(Hex("05000000 616263"), target);
    EXPECT_EQ(error.GetCode(), 0x980190u);
    EXPECT_EQ(target, "kept");
  }
  {
    SCOPED_TRACE("a map keeps the first of two entries with one key, and what it held");
    FileInfoList target{{"z", FileInfo{9, 9, 9}}};
    // Both entries have the key "k" (6B). The second is read in full, and its numbers 4, 5 and 6
    // are dropped. The entry "z" stays because receiving a map adds to it.
    const Error error =
        Receive(Hex("02000000"
                    " 01000000 6B 0100000000000000 0200000000000000 0300000000000000"
                    " 01000000 6B 0400000000000000 0500000000000000 0600000000000000"),
                target);
    EXPECT_EQ(error.GetCode(), 0u);
    EXPECT_EQ(target, (FileInfoList{{"k", FileInfo{1, 2, 3}}, {"z", FileInfo{9, 9, 9}}}));
  }
  {
    SCOPED_TRACE("a map cut short keeps the entries that arrived whole");
    FileInfoList target;
    // The second entry has its key and just 8 of its 24 number bytes, so it must not appear in the
    // map at all.
    const Error error =
        Receive(Hex("02000000"
                    " 01000000 61 0100000000000000 0200000000000000 0300000000000000"
                    " 01000000 62 0400000000000000"),
                target);
    EXPECT_EQ(error.GetCode(), 0x980190u);
    EXPECT_EQ(target, (FileInfoList{{"a", FileInfo{1, 2, 3}}}));
  }
  {
    SCOPED_TRACE("a count of 0 empties the vector without a second read");
    // Filled beforehand, so that an empty result shows the old elements were removed.
    std::vector<unsigned int> target{9, 9};
    EXPECT_EQ(Receive(Hex("00000000"), target).GetCode(), 0u);
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(stream_->ReadSizes(), std::vector<uint64_t>{4});
  }
  {
    SCOPED_TRACE("an empty map reads only its count");
    FileInfoList target;
    EXPECT_EQ(Receive(Hex("00000000"), target).GetCode(), 0u);
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(stream_->ReadSizes(), std::vector<uint64_t>{4});
  }
  {
    SCOPED_TRACE("a vector cut short holds the pieces that arrived whole, not the count");
    std::vector<unsigned char> target;
    // 100000 bytes announced, 70000 sent: one whole 64 KiB piece and part of the next.
    const Error error = Receive(Hex("A0860100") + std::string(70000, 'v'), target);
    EXPECT_EQ(error.GetCode(), 0x980190u);
    // Of the second piece 70000 - 65536 = 4464 bytes arrive, and none of them stay. The size shows
    // only whole pieces, so a caller cannot mistake the announced count for data.
    EXPECT_EQ(target, std::vector<unsigned char>(65536, 'v'));
  }
  {
    SCOPED_TRACE("a bool byte other than 0 and 1 reads as true");
    bool target = false;
    EXPECT_EQ(Receive(Hex("02"), target).GetCode(), 0u);
    EXPECT_TRUE(target);
  }
  {
    SCOPED_TRACE("a failed field drops the fields after it");
    unsigned long first = 0;
    std::string second = "kept";
    unsigned int third = 7;
    // The first field takes 8 bytes. The string's count needs 4 and finds 2, so it fails; the
    // third field is never started, which leaves two reads.
    EXPECT_EQ(Receive(Hex("0100000000000000 0100"), first, second, third).GetCode(), 0x980190u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, "kept");
    EXPECT_EQ(third, 7u);
    EXPECT_EQ(stream_->ReadSizes().size(), 2u);
  }
}

TEST_F(FieldTasksTest, ALongStringArrivesWholeInBoundedPieces) {
  std::string sent(std::size_t{200} * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // i * 7 alone repeats every 256 bytes, which would make all 64 KiB pieces look alike. The i /
    // 251 term shifts the pattern, so pieces that are swapped or repeated are noticed.
    sent[i] = static_cast<char>(i * 7 + i / 251);
  }
  std::string length(4, '\0');
  const auto size = static_cast<uint32_t>(sent.size());
  // Copies the host's byte order, which matches the wire on a little-endian machine.
  std::memcpy(length.data(), &size, sizeof size);

  std::string target;
  EXPECT_EQ(Receive(length + sent, target).GetCode(), 0u);
  // EXPECT_TRUE keeps a mismatch from printing two strings of 204800 bytes.
  EXPECT_TRUE(target == sent);
  // The count comes first, then 204800 = 3 * 65536 + 8192.
  EXPECT_EQ(stream_->ReadSizes(), (std::vector<uint64_t>{4, 65536, 65536, 65536, 8192}));
}

TEST_F(FieldTasksTest, ARefusedFieldQueuesNoNewTie) {
  std::shared_ptr<TieSender> sender = TieSender::Make();
  EXPECT_THROW(ExtendTie<SendTieTask>(*sender,
                                      [](SendTieTask& tie) {
                                        // Something is added before the throw on purpose: the
                                        // half-built tie must be discarded, or the sender would
                                        // later write a block that lacks its refused field.
                                        tie.AddCopy(1);
                                        CheckSentCount(0x100000000ul);
                                      }),
               Error);
  EXPECT_TRUE(sender->IsEmpty());
}

TEST_F(FieldTasksTest, AnEmptyReceiveBufferAddsNothing) {
  auto tie = std::make_shared<ReceiveTieTask>();
  char byte = 0;
  // The pointer is valid and only the size is 0, so it is the size that decides whether a buffer
  // is added.
  tie->AddReceive(MutableBuffer(&byte, 0));
  EXPECT_TRUE(tie->IsEmpty());
  tie->AddReceive(MutableBuffer(&byte, 1));
  EXPECT_FALSE(tie->IsEmpty());
}

TEST(SentCountTest, ACountMustFitThirtyTwoBits) {
  EXPECT_EQ(CheckSentCount(0), 0u);
  // 2^32 - 1 is the largest count that the 4-byte field can carry. One more would be cut to 0 and
  // announce an empty field, so it has to be refused.
  EXPECT_EQ(CheckSentCount(0xFFFFFFFFul), 0xFFFFFFFFu);
  // Caught by hand, since EXPECT_THROW would check the type but not the code and the text.
  try {
    CheckSentCount(0x100000000ul);
    ADD_FAILURE() << "2^32 elements were accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x9880B0u);
    EXPECT_EQ(Rendered(error), "Too large size: 4294967296");
  }
}

}  // namespace
}  // namespace Kestrova
