/*
 * Checks what the File base class does by itself, using three small subclasses that override
 * nothing or only TryRead. One table calls the operations on a bare object and compares the code,
 * source, function name and message of the error each raises. The remaining tests drive Read,
 * which gets its bytes through the virtual TryRead: a full count is accepted, a short one becomes
 * a truncation error, and an error thrown by TryRead reaches the caller unchanged.
 */
#include "common/file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova {
namespace {

// Overrides nothing: every operation is the refusing default.
class BareFile final : public File {};

// Overrides only the read, which returns up to `available` bytes of 'r' and counts its calls.
class ShortFile final : public File {
 public:
  explicit ShortFile(uint64_t available) : available_(available) {}

  uint64_t TryRead(uint64_t /*offset*/, const MutableBuffer& buffer) override {
    ++calls;
    // The smaller value keeps the fill inside the caller's buffer: 10 available for a buffer of 8
    // gives 8, while 3 available for a buffer of 10 gives a short count of 3.
    const uint64_t count = std::min(buffer.Size(), available_);
    memset(buffer.Data(), 'r', count);
    return count;
  }

  int calls = 0;

 private:
  uint64_t available_;
};

// Fails its read with an error of its own.
class FailingFile final : public File {
 public:
  uint64_t TryRead(uint64_t /*offset*/, const MutableBuffer& /*buffer*/) override {
    // The code differs from the 0x980001 of the refusing defaults and of a truncated read, so a
    // test can tell this error from one raised by File.
    KESTROVA_THROW(0x980005, "Disk gone.");
  }
};

// Fills the parameters into the message template, so that tests compare the final text, numbers
// included.
std::string MessageOf(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

TEST(FileTest, EveryDefaultRefusesUnderItsOwnName) {
  BareFile file;
  const auto source = std::make_shared<BareFile>();
  char bytes[4] = {};
  MutableBuffer buffer(bytes, sizeof(bytes));
  FileStat stat;

  struct Row {
    const char* name;
    std::function<void()> call;
  };

  // Each name is also the expected function name in the error, so it must match the method's
  // spelling exactly. The lambdas capture the locals above by reference and must run within this
  // test.
  const Row rows[] = {
      {"GetSize",
       [&] {
         file.GetSize();
       }},
      {"GetRealSize",
       [&] {
         file.GetRealSize();
       }},
      {"GetFileStat",
       [&] {
         file.GetFileStat(stat);
       }},
      {"Truncate",
       [&] {
         file.Truncate(1);
       }},
      {"Clone",
       [&] {
         file.Clone(source);
       }},
      {"PunchHole",
       [&] {
         file.PunchHole(0, 1);
       }},
      {"Allocate",
       [&] {
         file.Allocate(0, 1);
       }},
      {"GetAllocationMap",
       [&] {
         file.GetAllocationMap(0, 1);
       }},
      {"Advise",
       [&] {
         file.Advise(0, 1);
       }},
      {"Write",
       [&] {
         file.Write(0, buffer);
       }},
      {"SyncRange",
       [&] {
         file.SyncRange(0, 1);
       }},
      {"TryRead",
       [&] {
         file.TryRead(0, buffer);
       }},
      {"Flush",
       [&] {
         file.Flush();
       }},
      {"MapForRead",
       [&] {
         file.MapForRead(0, 4096);
       }},
      {"MapForWrite",
       [&] {
         file.MapForWrite(0, 4096);
       }},
      {"SetXAttr",
       [&] {
         file.SetXAttr("user.a", buffer);
       }},
      {"GetXAttr",
       [&] {
         file.GetXAttr("user.a", buffer);
       }},
      {"LockShared",
       [&] {
         file.LockShared();
       }},
      {"LockExclusive",
       [&] {
         file.LockExclusive();
       }},
      {"Unlock",
       [&] {
         file.Unlock();
       }},
      {"GetPlatformHandle",
       [&] {
         file.GetPlatformHandle();
       }},
  };
  // Catches a row lost from the table; a row added for a new operation needs this number raised
  // too.
  EXPECT_EQ(std::size(rows), 21U);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error error = InvokeCatchingError(row.call);
    EXPECT_EQ(error.GetCode(), 0x980001U);
    EXPECT_STREQ(error.GetFile().GetText(), "common/file");
    EXPECT_STREQ(error.GetFunction().GetText(), row.name);
    EXPECT_EQ(MessageOf(error), "Operation is not supported.");
  }
  // Refusing touched nothing.
  EXPECT_EQ(buffer.Size(), sizeof(bytes));
}

TEST(FileTest, ReadAsksTryReadOnceAndAcceptsAFullCount) {
  struct Row {
    const char* name;
    uint64_t available;
    uint64_t size;
  };

  // With 0 bytes wanted and 0 returned the count is still full, so an empty buffer raises no
  // error, yet TryRead is called once. Sizes may not exceed the 8 bytes of the array below.
  const Row rows[] = {{"full buffer", 10, 8}, {"exact", 8, 8}, {"empty buffer", 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShortFile file(row.available);
    char bytes[8] = {};
    file.Read(100, MutableBuffer(bytes, row.size));
    EXPECT_EQ(file.calls, 1);
    EXPECT_EQ(std::string(bytes, row.size), std::string(row.size, 'r'));
  }
}

TEST(FileTest, ShortReadRaisesTruncationWithTheNumbersAndKeepsTheBytes) {
  ShortFile file(3);
  char bytes[10] = {};
  const Error error = InvokeCatchingError([&] { file.Read(5, MutableBuffer(bytes, 10)); });
  EXPECT_EQ(file.calls, 1);  // no retry
  EXPECT_EQ(error.GetCode(), 0x980001U);
  EXPECT_STREQ(error.GetFunction().GetText(), "Read");
  EXPECT_EQ(MessageOf(error), "Read 10 bytes from offset 5 return truncated read 3 bytes.");
  // The fourth byte is still the zero from the initializer, so nothing was written past the 3
  // bytes read. The NUL is appended separately because building the string from a literal would
  // stop at it.
  EXPECT_EQ(std::string(bytes, 4), std::string("rrr") + '\0');
}

TEST(FileTest, ReadPassesTheReadersErrorThrough) {
  char bytes[4] = {};

  struct Row {
    const char* name;
    std::shared_ptr<File> file;
    uint32_t want_code;
    const char* want_function;
  };

  // The first row's code equals that of a truncated read, so only the function name, TryRead and
  // not Read, shows that the error was passed through.
  const Row rows[] = {
      {"no read at all", std::make_shared<BareFile>(), 0x980001, "TryRead"},
      {"read fails", std::make_shared<FailingFile>(), 0x980005, "TryRead"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Error error = InvokeCatchingError([&] { row.file->Read(0, MutableBuffer(bytes, 4)); });
    EXPECT_EQ(error.GetCode(), row.want_code);
    EXPECT_STREQ(error.GetFunction().GetText(), row.want_function);
  }
}

}  // namespace
}  // namespace Kestrova
