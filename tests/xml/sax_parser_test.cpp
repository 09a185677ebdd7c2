/*
 * Checks the parser at two levels: through the section tree that LoadBuffer builds, and through
 * the raw events that Parse sends to a handler. Most cases pass a document to Outcome, which gives
 * one string for either a tree dump or an error, so good and bad input can share a table. Tests
 * that inspect the error object or the events supply the two terminating zero bytes themselves or
 * through Terminated. The last test cuts and corrupts a realistic configuration.
 */
#include "xml/sax_parser.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "xml/load_file.h"
#include "xml/tree_outcome_helper.h"

namespace Kestrova::Xml {
namespace {

using TestSupport::Dump;
using TestSupport::Outcome;
using TestSupport::Terminated;

// Only the innermost element holds text: Nested(2) is "<r><r>x</r></r>".
std::string Nested(std::size_t depth) {
  std::string document;
  for (std::size_t i = 0; i < depth; ++i) {
    document += "<r>";
  }
  document += "x";
  for (std::size_t i = 0; i < depth; ++i) {
    document += "</r>";
  }
  return document;
}

// The tree of Nested(depth) with "r" as the root name.
std::string NestedDump(std::size_t depth) {
  // Built from the inside out, with the innermost element already counted, hence the loop from 1.
  // Depth 3 gives "r[]{r[]{r[x]}}"; depth must be at least 1 to match Nested.
  std::string dump = "r[x]";
  for (std::size_t i = 1; i < depth; ++i) {
    dump = "r[]{" + dump + "}";
  }
  return dump;
}

// The root "r" holding `count` elements "b", each closed by an end tag of another name, so
// that each stays open and the next becomes its child: the tree deepens while the parser
// never descends more than two levels.
std::string MismatchedChain(std::size_t count) {
  // MismatchedChain(2) is "<r><b></x><b></x></r>", whose tree is "r[]{b[]{b[]}}".
  std::string document = "<r>";
  for (std::size_t i = 0; i < count; ++i) {
    document += "<b></x>";
  }
  return document + "</r>";
}

// The tree is count + 1 levels deep because the root takes one. The table therefore expects
// success with kMaxNestingDepth - 1 elements and failure with one more.
std::string MismatchedChainDump(std::size_t count) {
  std::string dump = count == 0 ? "" : "b[]";
  for (std::size_t i = 1; i < count; ++i) {
    dump = "b[]{" + dump + "}";
  }
  // Without children the braces must go as well, or a count of zero would give "r[]{}".
  return count == 0 ? "r[]" : "r[]{" + dump + "}";
}

constexpr const char* kBad = "error 98001c: Bad XML.";

TEST(LoadBufferTest, DocumentsGiveTheirTreeOrBadXml) {
  // The document is a std::string rather than a C string so that a row can hold a zero byte, given
  // with an explicit length.
  struct Row {
    const char* name;
    std::string document;
    std::string want;
  };

  // The overflow rows use numbers that would pass if the sum wrapped at 32 bits: 4294967361 is
  // 2^32 + 65 and would turn into "A". The rows for kMaxNestingDepth come in pairs, one at the
  // limit and one past it, so moving the check by one level breaks a row.
  const Row rows[] = {
      {"empty document", "", kBad},
      {"declaration and comment only", "<?xml version=\"1.0\"?><!-- nothing -->", kBad},
      {"bom, declaration, comment, root",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<r>v</r>\n", "r[v]"},
      {"bom after the first byte", " \xEF\xBB\xBF<r/>", kBad},
      {"bxml marker", "BXML<r/>", kBad},
      {"other root names only", "<a><b>x</b></a>", "<none>"},
      {"nested root, later sibling ignored", "<top><r><k>1</k></r><r>2</r><k>3</k></top>",
       "r[]{k[1]}"},
      {"whitespace dropped, pieces joined", "<r> Hello \t World\r\n<a/> tail </r>",
       "r[HelloWorldtail]{a[]}"},
      {"cdata keeps spaces, drops cr", "<r><![CDATA[Hello World\r\n\tx & <y>]]]></r>",
       "r[Hello World\n\tx & <y>]]"},
      {"reference keeps a space", "<r>Hello&#32;World</r>", "r[Hello World]"},
      {"named references", "<r>a &amp; b&lt;&gt;&apos;&quot;</r>", "r[a&b<>'\"]"},
      {"decimal and hex references", "<r>&#65;&#x41;&#x4a;&#0066;</r>", "r[AAJB]"},
      {"upper-case X", "<r>&#X41;</r>", kBad},
      // A reference is one byte: 1 to 0xFF keep it; 0 and larger numbers have none, and their
      // low byte would smuggle a NUL or a "../" into a path.
      {"smallest allowed", "<r>&#1;</r>", "r[\x01]"},
      {"largest allowed", "<r>&#xFF;</r>", "r[\xFF]"},
      {"zero", "<r>&#0;</r>", kBad},
      {"zero with leading zeros", "<r>&#x000;</r>", kBad},
      {"just above a byte", "<r>&#256;</r>", kBad},
      {"low byte would be a full stop", "<r>&#x12E;&#x12E;&#x12F;</r>", kBad},
      {"beyond every code point", "<r>&#x110000;</r>", kBad},
      {"surrogate", "<r>&#xD800;</r>", kBad},
      {"above 0xFFFD", "<r>&#65534;</r>", kBad},
      {"in an attribute value", "<r a=\"&#256;\"/>", kBad},
      {"overflowing digits never wrap", "<r>&#4294967361;</r>", kBad},
      {"overflowing hex never wraps", "<r>&#x100000041;</r>", kBad},
      {"unknown named reference", "<r>&nbsp;</r>", kBad},
      {"reference without digits", "<r>&#;</r>", kBad},
      {"reference without semicolon", "<r>&#65</r>", kBad},
      {"lone ampersand at end", "<r>&", kBad},
      {"control byte in content", "<r>a\x01</r>", kBad},
      {"control byte in comment", "<r><!-- \x01 --></r>", kBad},
      {"control byte after root", "<r/>\x01", kBad},
      {"zero byte inside the document", std::string("<r>a\0b</r>", 10), kBad},
      {"high bytes pass through", "<r>\xC3\xA9t\xC3\xA9</r>", "r[\xC3\xA9t\xC3\xA9]"},
      {"attributes dropped, other quote is data", "<r a=\"it's\" b = 'say \"x\"'>v</r>", "r[v]"},
      {"attribute value with reference", "<r a=\"&lt;&#65;\"/>", "r[]"},
      {"attribute without value", "<r a>v</r>", kBad},
      {"attribute name without quote", "<r a=v>v</r>", kBad},
      {"less-than in attribute value", "<r a=\"<\"/>", kBad},
      {"attribute in end tag", "<r></r a=\"1\">", kBad},
      {"mismatched end tag keeps element open", "<r><a>1</b><c>2</c></r>", "r[]{a[1]{c[2]}}"},
      {"trailing text", "<r/>x", kBad},
      {"trailing element", "<r/><r/>", kBad},
      {"trailing end tag", "<r></r></r>", kBad},
      {"trailing comment and instruction", "<r/><!-- c --><?pi x?>\n", "r[]"},
      {"unterminated trailing comment", "<r/><!-- never closed", "r[]"},
      {"unterminated trailing instruction", "<r/><?pi", "r[]"},
      {"unclosed document element", "<r><a/>", kBad},
      {"document type declaration", "<!DOCTYPE r><r/>", kBad},
      {"text before the element", "x<r/>", kBad},
      {"lone less-than", "<r><</r>", kBad},
      {"end tag without name", "<r></>", kBad},
      {"cut in a cdata opening", "<r><![CDA", kBad},
      {"double hyphen in comment", "<r><!-- a -- b --></r>", "r[]"},
      {"nesting at the limit", Nested(kMaxNestingDepth), NestedDump(kMaxNestingDepth)},
      {"nesting past the limit", Nested(kMaxNestingDepth + 1), kBad},
      {"deep nesting never overflows the stack", Nested(100000), kBad},
      {"mismatched end tags up to the depth limit", MismatchedChain(kMaxNestingDepth - 1),
       MismatchedChainDump(kMaxNestingDepth - 1)},
      {"mismatched end tags past the depth limit", MismatchedChain(kMaxNestingDepth), kBad},
      {"mismatched end tags never build a tree too deep to free", MismatchedChain(300000), kBad},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Outcome(row.document), row.want);
  }
}

// A zero-length view carries the same code as malformed XML, so only the message tells the two
// apart. The "empty document" row, which goes through Outcome, expects "Bad XML." instead.
TEST(LoadBufferTest, EmptyBufferIsReportedApart) {
  const Error error = InvokeCatchingError([] { LoadBuffer(std::string_view(), "r"); });
  EXPECT_EQ(error.GetCode(), 0x98001Cu);
  EXPECT_EQ(Trace::Render(error.GetMessage(), error.GetParams()), "Empty XML buffer.");
}

TEST(LoadBufferTest, ErrorsRecordTheStepThatFailed) {
  struct Row {
    const char* name;
    std::string document;  // without the two terminating zero bytes
    const char* function;
  };

  // Errors before or after the document element are recorded under Parse, and those inside it,
  // from its start tag on, under ParseNext.
  const Row rows[] = {
      {"no element first", "x<r/>", "Parse"},
      {"text after the element", "<r/>x", "Parse"},
      {"inside a start tag", "<r a>", "ParseNext"},
      {"inside the content", "<r>\x01</r>", "ParseNext"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The count-and-char constructor is needed because a literal "\0\0" would be read as an empty
    // C string and append nothing.
    const std::string buffer = row.document + std::string(2, '\0');
    const Error error = InvokeCatchingError([&] { LoadBuffer(buffer, "r"); });
    EXPECT_EQ(error.GetCode(), 0x98001Cu);
    EXPECT_EQ(Trace::Render(error.GetMessage(), error.GetParams()), "Bad XML.");
    EXPECT_STREQ(error.GetFile().GetText(), "xml/sax_parser");
    EXPECT_STREQ(error.GetFunction().GetText(), row.function);
  }
  const Error empty = InvokeCatchingError([] { LoadBuffer(std::string_view(), "r"); });
  EXPECT_STREQ(empty.GetFunction().GetText(), "Parse");
}

// When "&bad;" is reached, "r" and "a" are still open while "b" and "c" are complete, so the error
// arrives with sections in both states.
TEST(LoadBufferTest, FailedParseReleasesThePartialTree) {
  // The handler's sections must not leak when the document breaks half-way (ASan checks).
  EXPECT_EQ(Outcome("<r><a><b>1</b><c>2</c>&bad;</a></r>"), kBad);
}

// Missing terminators are a caller's mistake, so the process ends on an assertion instead of
// throwing an Error. The view covers just the four characters and leaves out the literal's own
// zero.
TEST(LoadBufferDeathTest, BufferWithoutTerminatingZerosIsABrokenInvariant) {
  EXPECT_DEATH(LoadBuffer(std::string_view("<r/>", 4), "r"), "Assertion fail");
}

// Records the events so the parser's own contract shows, apart from the tree.
class RecordingHandler final : public sax_handler {
 public:
  // The opening and closing marks show that every other event falls between the two document
  // events.
  void StartDocument() override { log += "D("; }

  void EndDocument() override { log += ")D"; }

  // No ">" is added because attributes arrive afterwards as events of their own.
  void StartElement(const std::string& name) override { log += "<" + name; }

  void EndElement(const std::string& name) override { log += "/" + name + ">"; }

  void Attribute(const std::string& name, const std::string& value) override {
    log += " " + name + "=" + value;
  }

  // The quotes make an empty text event visible and show where one piece ends and the next begins.
  void Characters(const std::string& text) override { log += "'" + text + "'"; }

  // Only ever appended to, so each parse needs a fresh handler.
  std::string log;
};

TEST(SaxParserTest, ReportsEventsInDocumentOrder) {
  RecordingHandler handler;
  // The log shows that plain whitespace is dropped from attribute values ("1 2" becomes "12"),
  // that "<b/>" gives both a start and an end event, and that an empty CDATA section still reports
  // text. The closing "</z>" is passed on under its own name: the parser does not match it against
  // "a".
  const std::string buffer = Terminated("<a x=\"1 2\" y='&amp;'><b/>t<![CDATA[]]><c></c>&#65;</z>");
  Parse(buffer, handler);
  EXPECT_EQ(handler.log, "D(<a x=12 y=&<b/b>'t'''<c/c>'A'/z>)D");
}

// A small real configuration, the base of the corruption loop below.
constexpr std::string_view kConfiguration = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- front end server -->
<KestrovaSystemConfiguration>
  <FrontEndServer>
    <MaxFiles>65536</MaxFiles>
    <ThreadCount>8</ThreadCount>
    <config-file>/etc/server.xml</config-file>
    <LoggingSettings level="info">
      <Prefix><![CDATA[/var/log/fes/ binary]]></Prefix>
      <Name>a &amp; b&#32;&#x41;</Name>
      <Timeout><Seconds>30</Seconds><Milliseconds>500</Milliseconds></Timeout>
    </LoggingSettings>
    <?processing instruction?>
    <Flag/>
  </FrontEndServer>
</KestrovaSystemConfiguration>
)";

TEST(LoadBufferTest, CorruptedConfigurationGivesATreeOrBadXml) {
  // Makes sure the untouched configuration parses, as otherwise the corrupted copies would prove
  // little.
  ASSERT_NE(Outcome(kConfiguration, kRootSectionName).find("MaxFiles[65536]"), std::string::npos);
  std::vector<std::string> documents;
  // Covers each proper prefix, the empty one included. The longest lacks just the final newline
  // and so still parses.
  for (std::size_t size = 0; size < kConfiguration.size(); ++size) {
    documents.emplace_back(kConfiguration.substr(0, size));
  }
  // Deterministic byte flips: every position, a few replacement bytes that steer the scanner
  // into other contexts.
  const char replacements[] = {'\0', '\x01', '<', '>', '&', '/', '"', ']', '\xFF'};
  uint32_t seed = 12345;
  for (std::size_t at = 0; at < kConfiguration.size(); ++at) {
    for (int i = 0; i < 3; ++i) {
      // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
      // run. The index comes from the upper half because the low bits of such a generator repeat
      // after short periods.
      seed = seed * 1103515245 + 12345;
      std::string document(kConfiguration);
      // The chosen byte may equal the one already there, which leaves that copy intact.
      document[at] = replacements[(seed >> 16) % sizeof replacements];
      documents.push_back(std::move(document));
    }
  }
  std::size_t parsed = 0;
  for (const std::string& document : documents) {
    const std::string got = Outcome(document, kRootSectionName);
    if (got.rfind("error", 0) == 0) {
      ASSERT_EQ(got, kBad) << document;
    } else {
      ++parsed;
    }
  }
  // Both outcomes must occur, or the loop tests nothing.
  EXPECT_GT(parsed, 0u);
  EXPECT_LT(parsed, documents.size());
}

}  // namespace
}  // namespace Kestrova::Xml
