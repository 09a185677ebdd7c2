/*
 * Builds random XML documents together with the tree dump each one must give, and compares the
 * parser's outcome with it. The maker takes both strings from the same random draws, so the
 * expected result needs no second parser. Three tests use these documents whole, cut short, or
 * with a few bytes edited or a control byte added, while the last one assembles large inputs by
 * hand. Documents and edits depend on the sequence of draws, so adding or reordering a draw
 * changes what the later rounds test.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "xml/load_file.h"
#include "xml/sax_parser.h"
#include "xml/tree_outcome_helper.h"

// Randomized documents, cut at every byte and mutated: the parser gives the tree or exactly
// "Bad XML.", never anything else, and never reads past the buffer (the sanitizers watch).
// Fixed seeds, so a failure repeats.

namespace Kestrova::Xml {
namespace {

using TestSupport::Outcome;

// Tests compare the whole string, so an error with another code or message fails too.
constexpr const char* kBad = "error 98001c: Bad XML.";

// A well-formed document and the dump of the tree it must give.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : random_(seed) {}

  // Overwrites both strings, so callers can reuse them from round to round. The byte order mark,
  // declaration and comment add nothing to the dump, and the mark must come first. Nothing may be
  // written after the root element, since the cut test relies on the last byte closing it.
  void Make(std::string& document, std::string& dump) {
    document.clear();
    if (Pick(2) == 0) {
      document += "\xEF\xBB\xBF";
    }
    if (Pick(2) == 0) {
      document += "<?xml version=\"1.0\"?>\n";
    }
    if (Pick(3) == 0) {
      document += "<!-- before -->";
    }
    dump = Element("r", 0, document);
  }

 private:
  // Uniform over 0 to count - 1, so Pick(3) == 0 holds one time in three. count must be at least
  // 1, as zero would wrap to the largest size_t.
  std::size_t Pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }

  void Attributes(std::string& document) {
    static constexpr std::string_view kAttributes[] = {
        " a=\"1\"",      " b = 'x y'", " c=\"it's\"",  " d='say \"x\"'", " e=\"&lt;&#65;&amp;\"",
        "\tf.g-h:i='2'", " j=\"\"",    " _k='&#x20;'",
    };
    // Adds up to two attributes, perhaps the same one twice, and none may show in the dump. Each
    // entry starts with its own space or tab, which separates it from what precedes it.
    for (std::size_t n = Pick(3); n > 0; --n) {
      document += kAttributes[Pick(std::size(kAttributes))];
    }
  }

  // Writes one element; returns its dump.
  std::string Element(const std::string& name, int depth, std::string& document) {
    document += "<" + name;
    Attributes(document);
    if (Pick(5) == 0) {
      document += Pick(2) == 0 ? "/>" : " />";
      return name + "[]";
    }
    document += ">";
    // Kept apart because the dump puts all of an element's text before its children:
    // "<r>word<a/>word</r>" gives "r[wordword]{a[]}".
    std::string text;
    std::string children;
    for (std::size_t n = Pick(depth < 5 ? 7 : 3); n > 0; --n) {
      switch (Pick(9)) {
        case 0:
          document += "word";
          text += "word";
          break;
        case 1:
          document += "\xC3\xA9t\xC3\xA9";
          text += "\xC3\xA9t\xC3\xA9";
          break;
        case 2:
          document += Pick(2) == 0 ? " \t" : "\r\n";
          break;
        case 3: {
          // Whitespace written as a reference is kept, unlike the plain whitespace above, and
          // "&#xe9;" gives the single byte E9 rather than its two UTF-8 bytes.
          static constexpr std::string_view kReferences[][2] = {
              {"&amp;", "&"},   {"&lt;", "<"},      {"&gt;", ">"},   {"&apos;", "'"},
              {"&quot;", "\""}, {"&#65;", "A"},     {"&#x41;", "A"}, {"&#xFF;", "\xFF"},
              {"&#32;", " "},   {"&#xe9;", "\xE9"},
          };
          const auto& reference = kReferences[Pick(std::size(kReferences))];
          document += reference[0];
          text += reference[1];
          break;
        }
        // Only the carriage return is lost here. The first of the three closing brackets is data,
        // as "]]>" takes just two.
        case 4:
          document += "<![CDATA[a b\r\n\t&<x>]]]>";
          text += "a b\n\t&<x>]";
          break;
        case 5:
          document += Pick(2) == 0 ? "<!-- c -- d -->" : "<?pi x?>";
          break;
        default: {
          // Leaves only the switch, so the piece is spent without output. No child is made at
          // depth 6, which bounds the recursion at seven nested calls.
          if (depth >= 6) {
            break;
          }
          static constexpr const char* kNames[] = {"a", "b", "c_1", "x.y", "r", "N:m"};
          const std::string child = kNames[Pick(std::size(kNames))];
          children += children.empty() ? "{" : ",";
          children += Element(child, depth + 1, document);
          break;
        }
      }
    }
    document += "</" + name + (Pick(3) == 0 ? " >" : ">");
    return name + "[" + text + "]" + (children.empty() ? "" : children + "}");
  }

  std::mt19937 random_;
};

TEST(LoadBufferRandomTest, WellFormedDocumentsGiveTheirTree) {
  DocumentMaker maker(1);
  std::string document;
  std::string dump;
  for (int round = 0; round < 500; ++round) {
    maker.Make(document, dump);
    SCOPED_TRACE(document);
    ASSERT_EQ(Outcome(document), dump);
  }
}

TEST(LoadBufferRandomTest, EveryCutBeforeTheEndIsBadXml) {
  // The document element closes at the last byte, so every shorter prefix leaves it open.
  DocumentMaker maker(2);
  std::string document;
  std::string dump;
  for (int round = 0; round < 40; ++round) {
    maker.Make(document, dump);
    for (std::size_t length = 0; length < document.size(); ++length) {
      SCOPED_TRACE(document.substr(0, length));
      ASSERT_EQ(Outcome(document.substr(0, length)), kBad);
    }
  }
}

TEST(LoadBufferRandomTest, MutatedDocumentsGiveATreeOrBadXml) {
  DocumentMaker maker(3);
  // Separate from the maker's engine, so changing the edits leaves the generated documents as they
  // were.
  std::mt19937 random(4);
  const auto pick = [&random](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  static constexpr char kBytes[] = {'<', '>', '/', '&', ';', '#', 'x', '"',    '\'', '=',
                                    '!', '?', '-', ']', '[', ' ', 'a', '\xFF', '\r', '\t'};
  std::string document;
  std::string dump;
  for (int round = 0; round < 3000; ++round) {
    maker.Make(document, dump);
    std::string mutated = document;
    for (std::size_t n = 1 + pick(3); n > 0; --n) {
      // The position may equal the size: an insertion then appends, while replacing or erasing
      // finds no byte there and does nothing.
      const std::size_t at = pick(mutated.size() + 1);
      const char byte = kBytes[pick(std::size(kBytes))];
      switch (pick(3)) {
        case 0:
          mutated.insert(at, 1, byte);
          break;
        case 1:
          if (at < mutated.size()) {
            mutated[at] = byte;
          }
          break;
        default:
          if (at < mutated.size()) {
            mutated.erase(at, 1 + pick(4));
          }
          break;
      }
    }
    SCOPED_TRACE(mutated);
    const std::string outcome = Outcome(mutated);
    ASSERT_TRUE(outcome == kBad || outcome.rfind("r[", 0) == 0 || outcome == "<none>") << outcome;

    // A forbidden control byte or a zero byte anywhere (in a tag, a value, a comment, CDATA or
    // after the document element) makes the whole document bad.
    std::string with_control = document;
    static constexpr char kControls[] = {'\0', '\x01', '\x08', '\x0B', '\x0C', '\x1F'};
    with_control.insert(pick(document.size() + 1), 1, kControls[pick(std::size(kControls))]);
    ASSERT_EQ(Outcome(with_control), kBad) << "control byte in " << with_control;
  }
}

TEST(LoadBufferRandomTest, LargeInputsStayLinear) {
  // Long runs of each construct: each must be read in one pass without deep recursion.
  constexpr std::size_t kSize = 1 << 20;
  std::string many_children = "<r>";
  for (std::size_t i = 0; i < kSize / 8; ++i) {
    many_children += "<a/>";
  }
  many_children += "</r>";
  const std::string long_text = "<r>" + std::string(kSize, 'w') + "</r>";
  std::string many_references = "<r>";
  for (std::size_t i = 0; i < kSize / 8; ++i) {
    many_references += "&#65;";
  }
  many_references += "</r>";
  // Every hyphen in the run could begin the closing "-->", yet only the last two do.
  const std::string long_comment = "<r><!--" + std::string(kSize, '-') + "--></r>";
  std::string many_attributes = "<r";
  for (std::size_t i = 0; i < kSize / 16; ++i) {
    many_attributes += " a='&amp;b'";
  }
  many_attributes += "/>";
  const std::string long_value = "<r a=\"" + std::string(kSize, 'v') + "\"/>";

  const std::string outcome = Outcome(many_children);
  // The last child has no comma, but the closing brace makes up for it: 4 + 131072 * 4 = 524292
  // characters.
  EXPECT_EQ(outcome.size(), std::string("r[]{").size() + kSize / 8 * std::string("a[],").size());
  EXPECT_EQ(Outcome(long_text), "r[" + std::string(kSize, 'w') + "]");
  EXPECT_EQ(Outcome(many_references), "r[" + std::string(kSize / 8, 'A') + "]");
  EXPECT_EQ(Outcome(long_comment), "r[]");
  EXPECT_EQ(Outcome(many_attributes), "r[]");
  EXPECT_EQ(Outcome(long_value), "r[]");
}

}  // namespace
}  // namespace Kestrova::Xml
