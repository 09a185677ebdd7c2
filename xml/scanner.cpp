#include "xml/scanner.h"

#include "common/trace.h"

namespace Kestrova::Xml {
namespace {

constexpr bool IsWhitespace(unsigned char byte) {
  return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ';
}

// Below 0x20 and not whitespace; the terminating zero bytes count too, so every run of data
// stops at the end of the document without a separate bound.
constexpr bool IsControl(unsigned char byte) {
  return byte < 0x20 && !IsWhitespace(byte);
}

constexpr bool IsNameStart(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte == '_' || byte == ':';
}

constexpr bool IsNameByte(unsigned char byte) {
  return IsNameStart(byte) || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.';
}

// The value of a hexadecimal or decimal digit, or -1.
constexpr int DigitValue(unsigned char byte, unsigned base) {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (base == 16 && byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (base == 16 && byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return -1;
}

// The largest code point a reference may name. A reference yields one byte, and the text
// holds bytes as they are: a larger code point has no byte of its own, and cutting it to its
// low byte would turn "&#x12E;&#x12E;&#x12F;" into "../" in a path. Code point 0 is no
// character at all and would cut a file name short.
constexpr uint32_t kMaxReference = 0xFF;

}  // namespace

Scanner::Scanner(std::string_view buffer) : buffer_(buffer), end_(buffer.size() - 2) {
  KESTROVA_ASSERT(buffer.size() >= 2 && buffer[buffer.size() - 1] == '\0' &&
                  buffer[buffer.size() - 2] == '\0');
  kind_ = Scan();
}

bool Scanner::Skip(std::string_view literal) {
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (At(cursor_ + i) != static_cast<unsigned char>(literal[i])) {
      return false;
    }
  }
  cursor_ += literal.size();
  return true;
}

bool Scanner::ScanName() {
  if (!IsNameStart(At(cursor_))) {
    return false;
  }
  TakeWhile(IsNameByte);
  return true;
}

template <class Predicate>
void Scanner::TakeWhile(Predicate keep) {
  const std::size_t first = cursor_;
  while (keep(At(cursor_))) {
    ++cursor_;
  }
  text_.append(buffer_.substr(first, cursor_ - first));
}

TokenKind Scanner::ScanReference() {
  ++cursor_;  // '&'

  struct Named {
    std::string_view body;
    char byte;
  };

  static constexpr Named kNamed[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'},
  };
  for (const Named& named : kNamed) {
    if (Skip(named.body)) {
      text_.push_back(named.byte);
      return TokenKind::Text;
    }
  }
  if (!Skip("#")) {
    return TokenKind::Invalid;
  }
  // Only the lower-case 'x' introduces a hexadecimal reference.
  const unsigned base = Skip("x") ? 16 : 10;
  uint32_t value = 0;
  std::size_t digits = 0;
  for (int digit = DigitValue(At(cursor_), base); digit >= 0;
       digit = DigitValue(At(cursor_), base)) {
    // Saturate: once past the largest code point the value stops growing, so a long run of
    // digits can never wrap round to a valid character.
    if (value <= kMaxReference) {
      value = value * base + static_cast<uint32_t>(digit);
    }
    ++digits;
    ++cursor_;
  }
  if (digits == 0 || !Skip(";") || value == 0 || value > kMaxReference) {
    return TokenKind::Invalid;
  }
  text_.push_back(static_cast<char>(value));
  return TokenKind::Text;
}

void Scanner::Next() {
  text_.clear();
  if (kind_ == TokenKind::EndOfInput || kind_ == TokenKind::Invalid) {
    return;
  }
  kind_ = Scan();
}

TokenKind Scanner::Scan() {
  for (;;) {
    std::optional<TokenKind> kind;
    switch (context_) {
      case ScanContext::Start:
        kind = ScanStart();
        break;
      case ScanContext::Content:
        kind = ScanContent();
        break;
      case ScanContext::InTag:
        kind = ScanInTag();
        break;
      case ScanContext::DoubleQuoted:
        kind = ScanQuoted('"');
        break;
      case ScanContext::SingleQuoted:
        kind = ScanQuoted('\'');
        break;
      case ScanContext::CData:
        kind = ScanCData();
        break;
      case ScanContext::Comment:
        kind = ScanSkipped("-->");
        break;
      case ScanContext::Instruction:
        kind = ScanSkipped("?>");
        break;
    }
    if (kind) {
      return *kind;
    }
  }
}

std::optional<TokenKind> Scanner::ScanStart() {
  if (Skip("BXML")) {
    return TokenKind::BxmlMarker;
  }
  // The byte-order mark is recognised only here: anywhere later it is character data.
  Skip("\xEF\xBB\xBF");
  context_ = ScanContext::Content;
  return std::nullopt;
}

std::optional<TokenKind> Scanner::ScanContent() {
  const unsigned char byte = At(cursor_);
  if (IsEnd()) {
    return TokenKind::EndOfInput;
  }
  if (IsWhitespace(byte)) {
    ++cursor_;
    return std::nullopt;
  }
  if (IsControl(byte)) {
    return TokenKind::Invalid;
  }
  if (byte == '&') {
    return ScanReference();
  }
  if (byte != '<') {
    TakeWhile([](unsigned char next) {
      return !IsWhitespace(next) && !IsControl(next) && next != '&' && next != '<';
    });
    return TokenKind::Text;
  }
  if (Skip("<!--")) {
    context_ = ScanContext::Comment;
    return std::nullopt;
  }
  if (Skip("<![CDATA[")) {
    context_ = ScanContext::CData;
    return std::nullopt;
  }
  if (Skip("<?")) {
    context_ = ScanContext::Instruction;
    return std::nullopt;
  }
  // Any other "<!" (a document type declaration among them) is not accepted.
  if (At(cursor_ + 1) == '!') {
    return TokenKind::Invalid;
  }
  const bool end_tag = At(cursor_ + 1) == '/';
  cursor_ += end_tag ? 2 : 1;
  if (!ScanName()) {
    return TokenKind::Invalid;
  }
  context_ = ScanContext::InTag;
  return end_tag ? TokenKind::EndTagName : TokenKind::StartTagName;
}

std::optional<TokenKind> Scanner::ScanInTag() {
  const unsigned char byte = At(cursor_);
  if (IsEnd()) {
    return TokenKind::EndOfInput;
  }
  if (IsWhitespace(byte)) {
    ++cursor_;
    return std::nullopt;
  }
  if (ScanName()) {
    return TokenKind::AttributeName;
  }
  if (Skip(">")) {
    context_ = ScanContext::Content;
    return TokenKind::TagEnd;
  }
  if (Skip("/>")) {
    context_ = ScanContext::Content;
    return TokenKind::EmptyTagEnd;
  }
  if (Skip("=")) {
    while (IsWhitespace(At(cursor_))) {
      ++cursor_;
    }
    if (Skip("\"")) {
      context_ = ScanContext::DoubleQuoted;
      return TokenKind::ValueStart;
    }
    if (Skip("'")) {
      context_ = ScanContext::SingleQuoted;
      return TokenKind::ValueStart;
    }
  }
  return TokenKind::Invalid;
}

std::optional<TokenKind> Scanner::ScanQuoted(unsigned char quote) {
  const unsigned char byte = At(cursor_);
  if (IsEnd()) {
    return TokenKind::EndOfInput;
  }
  if (IsWhitespace(byte)) {
    ++cursor_;
    return std::nullopt;
  }
  if (byte == quote) {
    ++cursor_;
    context_ = ScanContext::InTag;
    return std::nullopt;
  }
  if (byte == '&') {
    return ScanReference();
  }
  if (byte == '<' || IsControl(byte)) {
    return TokenKind::Invalid;
  }
  TakeWhile([quote](unsigned char next) {
    return !IsWhitespace(next) && !IsControl(next) && next != quote && next != '&' && next != '<';
  });
  return TokenKind::Text;
}

std::optional<TokenKind> Scanner::ScanCData() {
  const unsigned char byte = At(cursor_);
  if (IsEnd()) {
    return TokenKind::EndOfInput;
  }
  if (Skip("]]>")) {
    context_ = ScanContext::Content;
    return TokenKind::Text;
  }
  if (byte == ']' || byte == '\t' || byte == '\n') {
    text_.push_back(static_cast<char>(byte));
    ++cursor_;
    return TokenKind::Text;
  }
  // Line ends inside CDATA keep only their line feed, so a file edited on either kind of
  // system gives the same value.
  if (byte == '\r') {
    ++cursor_;
    return std::nullopt;
  }
  if (IsControl(byte)) {
    return TokenKind::Invalid;
  }
  TakeWhile([](unsigned char next) { return next >= 0x20 && next != ']'; });
  return TokenKind::Text;
}

std::optional<TokenKind> Scanner::ScanSkipped(std::string_view terminator) {
  if (IsEnd()) {
    return TokenKind::EndOfInput;
  }
  if (Skip(terminator)) {
    context_ = ScanContext::Content;
    return std::nullopt;
  }
  if (IsControl(At(cursor_))) {
    return TokenKind::Invalid;
  }
  ++cursor_;
  return std::nullopt;
}

}  // namespace Kestrova::Xml
