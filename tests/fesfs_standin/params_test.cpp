/*
 * Checks the parts of the module that need no mount: turning errno values into status codes,
 * parsing the parameter string and splitting paths. Most tests run a table of inputs through one
 * function and also look at its output argument, since a refused parameter string must leave a
 * message and a refused path an empty list.
 */
#include <errno.h>

#include <gtest/gtest.h>

#include "tools/fesfs_standin/fesfs_standin.h"

namespace Kestrova::FesfsStandin {
namespace {

TEST(StandinStatusTest, MapsErrnoToTheInterfaceCodesAndKeepsTheRestApart) {
  struct Row {
    int error;
    int32_t want;
  };

  // Codes without an entry of their own become 0x02860000 plus the errno value: ELOOP is 40, or
  // 0x28, and gives 0x02860028. EOPNOTSUPP and ENOSYS share one code.
  const Row rows[] = {
      {ENOENT, 0x02850002},
      {EEXIST, 0x02850011},
      {EOPNOTSUPP, 0x02850012},
      {ENOSYS, 0x02850012},
      // The escape refusal of the path resolution is no "not supported" (0x12 is EXDEV).
      {EXDEV, 0x02860012},
      {ELOOP, 0x02860028},
      {EBADF, 0x02860009},
      {EINVAL, 0x02860016},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(StatusFromErrno(row.error), row.want);
  }
}

TEST(StandinParamsTest, ReadsEveryKey) {
  std::string error;
  // Numbers may be hex or decimal, and a key such as fail may appear repeatedly, with its rules
  // kept in order. In open:0x02860005:2:1 the fields are operation, status, count and after.
  const std::optional<Params> params = ParseParams(
      "root=/r;threads=3;journal=/j;inline=1;alloc_unit=8192;pad_unit=0x1000;"
      "fail=open:0x02860005:2:1;fail=read:5;delay=append:20",
      error);
  ASSERT_TRUE(params.has_value()) << error;
  EXPECT_EQ(params->root, "/r");
  EXPECT_EQ(params->threads, 3u);
  EXPECT_EQ(params->journal, "/j");
  EXPECT_TRUE(params->inline_done);
  EXPECT_EQ(params->alloc_unit, 8192u);
  EXPECT_EQ(params->pad_unit, 4096u);
  ASSERT_EQ(params->fail.size(), 2u);
  EXPECT_EQ(params->fail[0].op, "open");
  EXPECT_EQ(params->fail[0].status, 0x02860005);
  EXPECT_EQ(params->fail[0].count, 2u);
  EXPECT_EQ(params->fail[0].after, 1u);
  EXPECT_EQ(params->fail[1].op, "read");
  EXPECT_EQ(params->fail[1].status, 5);
  // A rule without a count reads as 0, which stands for no limit and not for no failures.
  EXPECT_EQ(params->fail[1].count, 0u);
  EXPECT_EQ(params->fail[1].after, 0u);
  ASSERT_EQ(params->delay.size(), 1u);
  EXPECT_EQ(params->delay[0].op, "append");
  EXPECT_EQ(params->delay[0].milliseconds, 20u);
}

TEST(StandinParamsTest, DefaultsWhereOnlyRootIsGiven) {
  std::string error;
  // The closing semicolon is deliberate: the empty piece after it must not count as a bad key.
  const std::optional<Params> params = ParseParams("root=/r;", error);
  ASSERT_TRUE(params.has_value()) << error;
  EXPECT_EQ(params->threads, 4u);
  EXPECT_FALSE(params->inline_done);
  EXPECT_EQ(params->alloc_unit, 4096u);
  EXPECT_EQ(params->pad_unit, 4096u);
  EXPECT_TRUE(params->journal.empty());
}

TEST(StandinParamsTest, RefusesWhatItCannotUse) {
  // Among the less obvious rows, 0x100000000 is one more than 32 bits can hold, and open:5:1:2:3
  // has one field too many.
  const char* const rows[] = {
      "",
      "threads=2",
      "root=/r;colour=blue",
      "root=/r;threads=0",
      "root=/r;threads=4x",
      "root=/r;inline=yes",
      "root=/r;alloc_unit=0",
      "root=/r;pad_unit=0",
      "root=/r;fail=open",
      "root=/r;fail=opne:5",
      "root=/r;fail=open:5:1:2:3",
      "root=/r;fail=open:0x100000000",
      "root=/r;delay=read",
      "root=/r;delay=read:-1",
      "root=/r;novalue",
      "root=",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    // Fresh for each row, so a message left by the row before cannot satisfy the check.
    std::string error;
    EXPECT_FALSE(ParseParams(row, error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

TEST(StandinPathTest, SplitsBelowRootAndRefusesEveryDotDot) {
  struct Row {
    const char* path;
    int error;
    std::vector<std::string> want;
  };

  // A ".." is refused even where the result would stay below the root, as in /a/../b, while "..."
  // is an ordinary name.
  const Row rows[] = {
      {"/a/b", 0, {"a", "b"}},     {"", 0, {}},          {"/", 0, {}},
      {"//a///b/", 0, {"a", "b"}}, {"/./a/.", 0, {"a"}}, {"/../x", EXDEV, {}},
      {"/a/../b", EXDEV, {}},      {"/a/..", EXDEV, {}}, {"..", EXDEV, {}},
      {"/a/...", 0, {"a", "..."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // The old entry shows that the list is replaced, not appended to. For /a/../b it must end up
    // empty although "a" comes before the refusal.
    std::vector<std::string> components{"stale"};
    EXPECT_EQ(SplitPath(row.path, components), row.error);
    EXPECT_EQ(components, row.want);
  }
}

}  // namespace
}  // namespace Kestrova::FesfsStandin
