/*
 * Tests how socket addresses are read from text, resolved, printed, compared and copied, without a
 * look-up leaving the machine. SetAddressLookupForTest swaps the resolver for one of two tables:
 * the guarded one passes on numeric hosts and records the names it refuses, the scripted one
 * returns the addresses in g_script. The functions in these tables have no parameter for test
 * data, so they share globals with the tests. The fixture clears those and installs the guarded
 * table before each test; a test that needs the scripted one installs it itself.
 */
#include "network/end_point.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/trace.h"

namespace Kestrova::Network {
namespace {

// Gives the message with its parameters filled in, so that a test can compare the whole sentence.
std::string MessageOf(const Error& error) {
  return Trace::Render(error.GetMessage(), error.GetParams());
}

// The hosts the guarded look-up refused, in order.
std::vector<std::string> g_refused_hosts;

bool IsNumeric(const char* host) {
  // Large enough for either family; the parsed bytes are dropped and only the success of the parse
  // counts.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// Only numeric addresses reach the system's resolver, which answers them without any file or
// server; "localhost" is answered here as 127.0.0.1 (a machine without /etc/hosts knows no
// name at all), and every other name "no such name", so no look-up leaves the machine.
int GuardedResolve(const char* host, const char* service, const addrinfo* hints,
                   addrinfo** result) {
  if (std::strcmp(host, "localhost") == 0) {
    return getaddrinfo("127.0.0.1", service, hints, result);
  }
  if (!IsNumeric(host)) {
    g_refused_hosts.emplace_back(host);
    return EAI_NONAME;
  }
  return getaddrinfo(host, service, hints, result);
}

// Resolver and release function belong together: a list from getaddrinfo must go to freeaddrinfo,
// while the scripted list is made with new and needs ScriptedRelease.
const AddressLookup kGuardedLookup = {&GuardedResolve, &freeaddrinfo};

// A scripted answer: these addresses, whatever was asked.
struct ScriptedAddress {
  // The length is kept apart from the address so that a test can claim one that does not fit the
  // family.
  sockaddr_storage address;
  socklen_t length;
};

std::vector<ScriptedAddress> g_script;

int ScriptedResolve(const char* /*host*/, const char* /*service*/, const addrinfo* /*hints*/,
                    addrinfo** result) {
  addrinfo* first = nullptr;
  // Points at the link to be filled next, first the head and then each entry's ai_next. This keeps
  // the order of the script and needs no special case for the first entry.
  addrinfo** next = &first;
  for (ScriptedAddress& scripted : g_script) {
    auto* entry = new addrinfo{};
    // The entry refers to the storage in g_script, so the script must not change while a result is
    // in use.
    entry->ai_addr = reinterpret_cast<sockaddr*>(&scripted.address);
    entry->ai_addrlen = scripted.length;
    *next = entry;
    next = &entry->ai_next;
  }
  *result = first;
  // An empty script counts as an unknown name, so that success never comes with a null list.
  return first != nullptr ? 0 : EAI_NONAME;
}

void ScriptedRelease(addrinfo* result) {
  while (result != nullptr) {
    // Read before the delete, after which the entry's link may no longer be touched.
    addrinfo* next = result->ai_next;
    delete result;
    result = next;
  }
}

const AddressLookup kScriptedLookup = {&ScriptedResolve, &ScriptedRelease};

// Fills an IPv4 address as a resolver would, with the port in network byte order and the rest
// zeroed.
ScriptedAddress MakeIpv4(const char* host, uint16_t port) {
  ScriptedAddress scripted{};
  auto* address = reinterpret_cast<sockaddr_in*>(&scripted.address);
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  inet_pton(AF_INET, host, &address->sin_addr);
  scripted.length = sizeof(sockaddr_in);
  return scripted;
}

class EndPointTest : public testing::Test {
 protected:
  void SetUp() override {
    g_refused_hosts.clear();
    g_script.clear();
    SetAddressLookupForTest(&kGuardedLookup);
  }

  // Takes out whichever table the test installed last, so that it does not reach later tests in
  // the process.
  void TearDown() override { SetAddressLookupForTest(nullptr); }
};

TEST_F(EndPointTest, TextGivesTheFirstResolvedAddressAndTheLow16PortBits) {
  struct Row {
    const char* name;
    const char* text;
    // ToString of the result; "" for the empty endpoint.
    const char* want;
    // The host handed to the resolver and refused there, if any.
    const char* refused_host;
  };

  // 65616 - 65536 = 80 gives the port in the fourth row. "::1" splits at its last colon into the
  // host ":" and the port 1, so the resolver is asked for ":". The rows with an empty host never
  // get as far as the resolver.
  const Row rows[] = {
      {"IPv4 round trip", "127.0.0.1:443", "127.0.0.1:443", nullptr},
      {"no colon keeps port 0", "localhost", "127.0.0.1:0", nullptr},
      {"last colon splits an IPv6 host", "fe80::1:443", "fe80::1:443", nullptr},
      {"port cut to 16 bits", "127.0.0.1:65616", "127.0.0.1:80", nullptr},
      {"letters as port store 0", "127.0.0.1:http", "127.0.0.1:0", nullptr},
      {"only a port", ":443", "", nullptr},
      {"empty text", "", "", nullptr},
      {"IPv6 loopback alone asks for the host ':'", "::1", "", ":"},
      {"brackets are part of the host", "[::1]:80", "", "[::1]"},
      {"host that does not resolve", "nowhere.invalid:80", "", "nowhere.invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs once for the whole table, so each row has to clear the hosts refused by the row
    // before.
    g_refused_hosts.clear();
    const EndPoint end_point{std::string(row.text)};
    const std::string got = end_point.ToString();
    EXPECT_EQ(got, row.want);
    // An empty text and a length of 0 must go together: both mean that no address was found.
    EXPECT_EQ(end_point.GetLength() == 0, *row.want == '\0');
    if (row.refused_host != nullptr) {
      EXPECT_EQ(g_refused_hosts, std::vector<std::string>{row.refused_host});
    } else {
      EXPECT_TRUE(g_refused_hosts.empty());
    }
  }
}

// SplitPort does not cut to 16 bits: 70000 comes back whole, and the narrowing seen in the test
// above happens in EndPoint. A blank before the digits is skipped, and text that is no number
// gives 0.
TEST_F(EndPointTest, SplitReadsHostAndPortAtTheLastColon) {
  struct Row {
    const char* text;
    const char* host;
    uint32_t port;
  };

  const Row rows[] = {
      {"a:1", "a", 1},  {"a", "a", 0},   {"fe80::1:443", "fe80::1", 443},
      {"a: 7", "a", 7}, {"a:x", "a", 0}, {"a:70000", "a", 70000},
      {":", "", 0},     {"", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(SplitHost(row.text), row.host);
    EXPECT_EQ(SplitPort(row.text), row.port);
  }
}

TEST_F(EndPointTest, ResolveListsEveryAddressWithThePortAndReportsWhetherAnyCame) {
  std::list<EndPoint> list;
  // The number of entries is left open, because getaddrinfo may list one address several times,
  // once per socket type.
  ASSERT_TRUE(EndPoint::Resolve(list, "127.0.0.1", 443));
  for (const EndPoint& end_point : list) {
    EXPECT_EQ(end_point.ToString(), "127.0.0.1:443");
  }

  EXPECT_FALSE(EndPoint::Resolve(list, "", 80));
  EXPECT_TRUE(list.empty()) << "the list is cleared before the look-up";
  // Puts an entry back, as the list is already empty here and clearing it would otherwise not
  // show.
  list.emplace_back();
  EXPECT_FALSE(EndPoint::Resolve(list, nullptr, 80));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(EndPoint::Resolve(list, "nowhere.invalid", 80));
  EXPECT_TRUE(list.empty());
  // Only this host reached the resolver; the empty and the null one were turned down before the
  // look-up.
  EXPECT_TRUE(g_refused_hosts == std::vector<std::string>{"nowhere.invalid"});
}

// The overlong address comes first in the script, so both Resolve and the constructor have to step
// over it to reach a usable one.
TEST_F(EndPointTest, AddressesLongerThanTheCapacityAreLeftOut) {
  ScriptedAddress too_long{};
  too_long.address.ss_family = AF_INET6;
  too_long.length = EndPoint::kCapacity + 1;
  g_script = {too_long, MakeIpv4("127.0.0.2", 0), MakeIpv4("127.0.0.3", 0)};
  SetAddressLookupForTest(&kScriptedLookup);

  std::list<EndPoint> list;
  ASSERT_TRUE(EndPoint::Resolve(list, "any", 0));
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list.front().ToString(), "127.0.0.2:0");

  // The script holds port 0 and its resolver ignores the service, so the 9 must have been put in
  // after the look-up.
  EXPECT_EQ(EndPoint(std::string("any:9")).ToString(), "127.0.0.2:9");

  // The look-up itself succeeds here, yet with no address that fits the result is the same as for
  // an unknown host.
  g_script = {too_long};
  EXPECT_FALSE(EndPoint::Resolve(list, "any", 0));
  EXPECT_EQ(EndPoint(std::string("any:9")).ToString(), "");
}

// The 16 bytes fit the capacity, so the endpoint is made without complaint and the failure appears
// only when it is printed.
TEST_F(EndPointTest, AnAddressTheSystemCannotPrintThrows) {
  ScriptedAddress unknown{};
  unknown.address.ss_family = AF_APPLETALK;
  unknown.length = 16;
  g_script = {unknown};
  SetAddressLookupForTest(&kScriptedLookup);
  const EndPoint end_point{std::string("any:1")};
  ASSERT_EQ(end_point.GetLength(), 16U);

  try {
    end_point.ToString();
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x9800E3U);
    // Compares just the beginning, as the part inside the braces depends on the system.
    EXPECT_EQ(MessageOf(error).rfind("getnameinfo failed with error: {", 0), 0U);
    EXPECT_STREQ(error.GetFile().GetText(), "network/end_point");
  }
  // An empty endpoint differs by method: GetAddress throws, while ToString returns an empty text.
  EXPECT_THROW(EndPoint().GetAddress(), ErrorT<0x9800E3>);
  EXPECT_EQ(EndPoint().ToString(), "");
}

TEST_F(EndPointTest, CompareOrdersByFamilyEmptyFirstThenPortBytesThenAddress) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    // The sign of Compare(a, b).
    int want;
  };

  // The IPv4 and IPv6 row gives the IPv4 side the higher port, so the family must be decided
  // before the port. Likewise "port before address" pairs the lower port with the higher address.
  const Row rows[] = {
      {"both empty", "", "", 0},
      {"empty first", "", "127.0.0.1:1", -1},
      {"same", "127.0.0.1:80", "127.0.0.1:80", 0},
      {"same port by address bytes", "127.0.0.1:80", "127.0.0.2:80", -1},
      {"port before address", "127.0.0.2:80", "127.0.0.1:81", -1},
      // Ports compare as their network-order bytes read in host order: on this
      // little-endian host port 1 (bytes 00 01) reads as 256 and port 256 as 1.
      {"port by stored bytes", "127.0.0.1:1", "127.0.0.1:256", 1},
      {"IPv4 before IPv6", "127.0.0.9:9", "::1:1", -1},
      {"IPv6 by address bytes", "::1:80", "::2:80", -1},
  };
  // The row on stored bytes would have the opposite sign on a big-endian host.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EndPoint a{std::string(row.a)};
    const EndPoint b{std::string(row.b)};
    // Reduces the result to -1, 0 or 1, since just the sign of Compare is checked and not its
    // size.
    const auto sign = [](int value) {
      return static_cast<int>(value > 0) - static_cast<int>(value < 0);
    };
    EXPECT_EQ(sign(EndPoint::Compare(a, b)), row.want);
    // Swapping the arguments has to reverse the sign; sorting depends on that.
    EXPECT_EQ(sign(EndPoint::Compare(b, a)), -row.want);
    EXPECT_EQ(a < b, row.want < 0);
  }
}

TEST_F(EndPointTest, CopiesKeepTheAddressAndAssignmentRefusesAnOverlongSource) {
  const EndPoint original{std::string("::1:443")};
  const EndPoint copy(original);  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.ToString(), "::1:443");

  EndPoint assigned;
  assigned = original;
  EXPECT_EQ(assigned.ToString(), "::1:443");
  EndPoint& self = assigned;
  // Assigning an endpoint to itself must leave its address as it was.
  assigned = self;
  EXPECT_EQ(assigned.ToString(), "::1:443");

  EndPoint overlong{std::string("127.0.0.1:1")};
  // SetLength accepts the excessive value; the limit takes effect at the assignment below, where
  // 111 is compared with the capacity of 110.
  overlong.SetLength(EndPoint::kCapacity + 1);
  try {
    assigned = overlong;
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980044U);
    EXPECT_EQ(MessageOf(error), "Source length 111 exceeds data size 110");
  }
  // The length therefore has to be checked before the first byte is copied.
  EXPECT_EQ(assigned.ToString(), "::1:443") << "a refused assignment changes nothing";
}

}  // namespace
}  // namespace Kestrova::Network
