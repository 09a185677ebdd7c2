/*
 * Turns the scanner's tokens into handler events by recursive descent, one ParseNext call per open
 * element. The free Parse guards both ends: a start tag must come first and the end of input last.
 * In between, each call returns with the scanner on the first token it has not consumed, which is
 * where its caller resumes.
 */
#include "xml/sax_parser.h"

#include "common/exception.h"

namespace Kestrova::Xml {

void SaxParser::Parse() {
  KESTROVA_ASSERT(scanner_.GetKind() == TokenKind::StartTagName);
  handler_.StartDocument();
  // A copy: the scanner's token text changes with the next token.
  const std::string name = scanner_.GetText();
  handler_.StartElement(name);
  scanner_.Next();
  ParseNext(name, 1);
  handler_.EndDocument();
}

void SaxParser::ParseNext(const std::string& name, std::size_t depth) {
  // The document element enters with 1, so level 256 passes and level 257 throws, after its
  // StartElement was reported.
  if (depth > kMaxNestingDepth) {
    KESTROVA_THROW(0x98001C, "Bad XML.");
  }
  for (;;) {
    switch (scanner_.GetKind()) {
      case TokenKind::EmptyTagEnd:
        handler_.EndElement(name);
        scanner_.Next();
        return;
      case TokenKind::AttributeName: {
        const std::string attribute = scanner_.GetText();
        scanner_.Next();
        if (scanner_.GetKind() != TokenKind::ValueStart) {
          KESTROVA_THROW(0x98001C, "Bad XML.");
        }
        scanner_.Next();
        std::string value;
        // The scanner splits values at whitespace and references and drops the whitespace: "a &lt;
        // b" arrives as three pieces and becomes "a<b".
        while (scanner_.GetKind() == TokenKind::Text) {
          value += scanner_.GetText();
          scanner_.Next();
        }
        handler_.Attribute(attribute, value);
        continue;
      }
      case TokenKind::TagEnd:
        scanner_.Next();
        break;
      default:
        KESTROVA_THROW(0x98001C, "Bad XML.");
    }
    break;
  }
  for (;;) {
    switch (scanner_.GetKind()) {
      case TokenKind::Text:
        // The handler gets the scanner's own string, which Next clears, so the call comes first.
        handler_.Characters(scanner_.GetText());
        scanner_.Next();
        break;
      case TokenKind::StartTagName: {
        const std::string child = scanner_.GetText();
        handler_.StartElement(child);
        scanner_.Next();
        ParseNext(child, depth + 1);
        break;
      }
      case TokenKind::EndTagName:
        // Kept lenient: the end tag's name is reported, not matched against `name`.
        handler_.EndElement(scanner_.GetText());
        scanner_.Next();
        if (scanner_.GetKind() != TokenKind::TagEnd) {
          KESTROVA_THROW(0x98001C, "Bad XML.");
        }
        scanner_.Next();
        return;
      // EndOfInput lands here too, so a truncated document throws instead of looping.
      default:
        KESTROVA_THROW(0x98001C, "Bad XML.");
    }
  }
}

void Parse(std::string_view buffer, sax_handler& handler) {
  if (buffer.empty()) {
    KESTROVA_THROW(0x98001C, "Empty XML buffer.");
  }
  Scanner scanner(buffer);
  if (scanner.GetKind() != TokenKind::StartTagName) {
    KESTROVA_THROW(0x98001C, "Bad XML.");
  }
  SaxParser parser(scanner, handler);
  parser.Parse();
  // EndDocument has already been reported when trailing content throws here.
  if (scanner.GetKind() != TokenKind::EndOfInput) {
    KESTROVA_THROW(0x98001C, "Bad XML.");
  }
}

}  // namespace Kestrova::Xml
