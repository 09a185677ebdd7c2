#include "gateway/file_name.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "gateway/front_end_server.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/severity.h"
#include "logging_lib/syslog_capture_helper.h"

namespace Kestrova {
namespace {

FesUserDataManager MakeUser(const char* common_name, const char* unstructured_name = "") {
  return FesUserDataManager(
      Ssl::CertificateUserData{common_name, unstructured_name, "100", "user@example.org", "1F2E"},
      "127.0.0.1");
}

// Whether MakeFileName refuses the name with 0x98005C; any other error fails the test.
bool IsRefused(const UserDataManager& user, const std::string& path, const std::string& sub) {
  try {
    MakeFileName(user, path, sub);
    return false;
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x98005CU) << error.ToString();
    return true;
  }
}

// The refusals log through a writer that sends every severity to the captured system log.
class FileNameRuleTest : public TestSupport::CapturedSyslogTest {};

// A folder name that ends with ':' is refused, because its metadata-server name would read back as
// another file; every other placement of a colon is kept, the user's prefixes included.
TEST_F(FileNameRuleTest, RefusesOnlyFolderNamesEndingWithAColon) {
  StartEverySeverityWriter();
  const FesUserDataManager tenant = MakeUser("t1");
  const FesUserDataManager grouped = MakeUser("t1", "g");
  const FesUserDataManager colon_group = MakeUser("t1", "g:");
  const FesUserDataManager whole = MakeUser("Front End Server");

  struct Row {
    const char* name;
    const UserDataManager& user;
    const char* path;
    const char* sub;
    const char* want;  // null: refused with 0x98005C
  };

  const Row rows[] = {
      // The two files that shared "t1::x:::b" at the metadata server: only one is kept.
      {"folder ending with a colon", tenant, "x:/b", "", nullptr},
      {"file beginning with a colon", tenant, "x/:b", "", "/t1/x/:b"},
      {"three colons are a separator and a colon", tenant, "x:::b", "", "/t1/x/:b"},
      {"a colon folder", tenant, "1/:/b", "", nullptr},
      {"colon folder at the root", whole, ":/b", "", nullptr},
      {"folder ending with a colon, other spellings", tenant, "x://./b/", "", nullptr},
      {"deep folder ending with a colon", tenant, "a/b:/c/d", "", nullptr},
      // Read back, its metadata-server name would even hold a parent component.
      {"folder of two dots and a colon", tenant, "..:/b", "", nullptr},
      {"sub below a folder ending with a colon", tenant, "d:/", "s", nullptr},
      // The join's "::" after a final colon is a separator and a colon.
      {"sub after a name ending with a colon", tenant, "d:", "s", "/t1/d/:s"},
      // A last component may end with ':', and any component may begin with one.
      {"file ending with a colon", tenant, "x:", "", "/t1/x:"},
      {"file that is a colon", tenant, "d/:", "", "/t1/d/:"},
      {"trailing slash after a colon", tenant, "d/x:/", "", "/t1/d/x:"},
      {"trailing dot after a colon", tenant, "d/x:/.", "", "/t1/d/x:"},
      {"colons inside", tenant, ":a:b/:c:", "", "/t1/:a:b/:c:"},
      {"second prefix after a colon", grouped, "x:", "", "/t1/x/:g"},
      // The examples of the name functions keep their names.
      {"three colons alone", whole, ":::", "", "/:"},
      {"two parts", whole, "a::b", "", "/a/b"},
      {"one colon", whole, "a:b", "", "/a:b"},
      {"dots in a longer part", whole, "a::..b", "", "/a/..b"},
      {"three dots", whole, "...", "", "/..."},
      {"the root", whole, "", "", "/"},
      {"named common name", whole, "CN::a::b", "", "/CN/a/b"},
      // The second prefix is joined before the rule is applied.
      {"second prefix ending with a colon", colon_group, "d/x", "", "/t1/d/x/g:"},
      {"second prefix after a folder ending with a colon", colon_group, "d:/x", "", nullptr},
  };
  std::size_t refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.want == nullptr) {
      ++refused;
      try {
        MakeFileName(row.user, row.path, row.sub);
        ADD_FAILURE() << "not refused";
      } catch (const Error& error) {
        EXPECT_EQ(error.GetCode(), 0x98005CU);
        EXPECT_STREQ(error.GetFunction().GetText(), "MakeFileName");
        const std::string joined = row.user.MakeUserPath(row.path, row.sub);
        const std::string text = error.ToString();
        EXPECT_TRUE(text.ends_with("Path '" + joined + "' contains a folder name ending with ':'"))
            << text;
      }
      continue;
    }
    const FileName name = MakeFileName(row.user, row.path, row.sub);
    EXPECT_EQ(name.Path(), row.want);
    EXPECT_EQ(MakeFesfsPath(MakeMdsPath(name.Path())), name.Path());
  }
  // One Minor line per refusal.
  const int minor = LoggingLib::StyleOf(LoggingLib::kMinor).syslog_priority;
  ASSERT_TRUE(TestSupport::SyslogCapture::Get().WaitForTextStarting("E:98005C"));
  writer_->Stop();
  std::size_t lines = 0;
  for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
    if (line.text.find("(MakeFileName) Path '") == std::string::npos) {
      continue;
    }
    ++lines;
    EXPECT_EQ(line.priority, minor) << line.text;
    EXPECT_TRUE(line.text.ends_with("contains a folder name ending with ':'.")) << line.text;
  }
  EXPECT_EQ(lines, refused);
}

// Over generated names, heavy in the characters that make names meet (':' '/' '.'), for users with
// and without prefixes: every accepted name's metadata-server name reads back to it, no two
// different accepted names share a metadata-server name, and a name is refused only when its
// metadata-server name would not read back.
TEST(FileNamePropertyTest, MetadataNamesOfAcceptedNamesAreOneToOne) {
  // Common names may not begin or end with ':' (such a certificate is refused); the second prefix
  // may.
  const FesUserDataManager users[] = {
      MakeUser("t1"),
      MakeUser("t1", "g"),
      MakeUser("t1", ":"),
      MakeUser("t1", ":g:"),
      MakeUser("x#y"),
      MakeUser("a::b"),
      MakeUser("Web access client"),
      MakeUser("Front End Server"),
  };
  constexpr uint64_t kSeed = 0x6d6473u;
  constexpr int kCases = 40000;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937_64 random(kSeed);
  const std::string_view alphabet = "::::///..ab";
  const auto text = [&](std::size_t longest) {
    std::string made(random() % (longest + 1), ' ');
    for (char& c : made) {
      c = alphabet[random() % alphabet.size()];
    }
    return made;
  };

  std::map<std::string, std::string> by_mds_name;  // metadata-server name -> plug-in path
  std::size_t accepted = 0;
  std::size_t refused_by_rule = 0;
  std::size_t leading_colon = 0;
  std::size_t trailing_colon = 0;
  for (int at = 0; at < kCases; ++at) {
    const UserDataManager& user = users[random() % std::size(users)];
    const std::string path = text(10);
    const std::string sub = random() % 2 == 0 ? std::string() : text(4);
    SCOPED_TRACE("case " + std::to_string(at) + ": '" + path + "' '" + sub + "'");
    std::string fesfs;
    try {
      fesfs = MakeFesfsPath(user.MakeUserPath(path, sub));
    } catch (const Error&) {
      // A parent component: refused before the rule, as before.
      EXPECT_TRUE(IsRefused(user, path, sub));
      continue;
    }
    const FileName canonical(fesfs);
    // Read back, "..:/b" would even become a parent component, which MakeFesfsPath refuses.
    bool reads_back = false;
    try {
      reads_back = MakeFesfsPath(MakeMdsPath(canonical.Path())) == canonical.Path();
    } catch (const Error&) {
      reads_back = false;
    }
    if (!reads_back) {
      ++refused_by_rule;
      EXPECT_TRUE(IsRefused(user, path, sub));
      continue;
    }
    ASSERT_FALSE(IsRefused(user, path, sub));
    const FileName name = MakeFileName(user, path, sub);
    ASSERT_EQ(name, canonical);
    ++accepted;
    const std::string mds = MakeMdsPath(name.Path());
    EXPECT_EQ(MakeFesfsPath(mds), name.Path());
    EXPECT_EQ(FileName(MakeFesfsPath(mds)), name);
    const auto [known, added] = by_mds_name.emplace(mds, name.Path());
    if (!added) {
      EXPECT_EQ(known->second, name.Path()) << "metadata-server name '" << mds << "'";
    }
    leading_colon += name.Path().find("/:") != std::string::npos ? 1 : 0;
    trailing_colon += name.Path().ends_with(':') ? 1 : 0;
  }
  RecordProperty("accepted", static_cast<int>(accepted));
  RecordProperty("refused_by_rule", static_cast<int>(refused_by_rule));
  RecordProperty("metadata_names", static_cast<int>(by_mds_name.size()));
  // The generator reached every edge the rule is about.
  EXPECT_GT(accepted, 5000U);
  EXPECT_GT(refused_by_rule, 1000U);
  EXPECT_GT(leading_colon, 1000U);
  EXPECT_GT(trailing_colon, 500U);
  EXPECT_GT(by_mds_name.size(), 1000U);
}

}  // namespace
}  // namespace Kestrova
