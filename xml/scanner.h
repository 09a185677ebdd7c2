#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Kestrova::Xml {

// What the scanner found at the cursor.
enum class TokenKind : uint8_t {
  EndOfInput = 0,     // the first terminating zero byte was reached; sticky
  Invalid = 1,        // malformed input; the token text is empty
  StartTagName = 2,   // the name after '<'
  TagEnd = 3,         // '>' closing a start or end tag
  EmptyTagEnd = 4,    // "/>"
  EndTagName = 5,     // the name after "</"
  AttributeName = 6,  // an attribute name inside a start tag
  ValueStart = 7,     // '=', optional whitespace and the opening quote
  Text = 8,           // one piece of character data, possibly empty
  BxmlMarker = 9,     // "BXML" as the first four bytes of the buffer
};

// Where the scanner is in the document; decides how the next bytes are read.
enum class ScanContext : uint8_t {
  Start,  // before the first byte only
  Content,
  CData,
  InTag,
  DoubleQuoted,
  SingleQuoted,
  Comment,
  Instruction,
};

// Cuts a configuration document into tokens, in place, without copying the buffer.
//
// The buffer is the document followed by two zero bytes, which belong to the buffer but not
// to the document: the first of them is the end of input, and a zero byte anywhere before it
// is malformed input. The buffer must outlive the scanner; a buffer shorter than two bytes or
// not ending in two zero bytes is a broken invariant (assertion failure).
//
// Whitespace outside CDATA, comments and processing instructions are never delivered; each
// character reference is delivered as a `Text` token of exactly one byte, its number; a
// numeric reference to 0 or to a number above 0xFF is `Invalid`. Bytes 0x80 to 0xFF pass
// through unchanged. One thread at a time.
class Scanner {
 public:
  // Scans the first token at once.
  explicit Scanner(std::string_view buffer);

  // Replaces the current token with the next one. Once the current token is `EndOfInput` or
  // `Invalid` it stays so: nothing after malformed input is ever scanned.
  void Next();

  TokenKind GetKind() const { return kind_; }

  const std::string& GetText() const { return text_; }

 private:
  // The byte at `at`, or 0 beyond the buffer, so lookahead never reads past it.
  unsigned char At(std::size_t at) const {
    return at < buffer_.size() ? static_cast<unsigned char>(buffer_[at]) : 0;
  }

  bool IsEnd() const { return cursor_ >= end_; }

  // True, with the cursor moved past it, when `literal` stands at the cursor.
  bool Skip(std::string_view literal);

  // Reads a name at the cursor into the token text; false when none starts there.
  bool ScanName();

  // Reads the character reference whose '&' is at the cursor.
  TokenKind ScanReference();

  // Copies bytes from the cursor into the token text while `keep` accepts them.
  template <class Predicate>
  void TakeWhile(Predicate keep);

  // Scans from the cursor until a construct yields a token.
  TokenKind Scan();

  // One step in one context: the token, or nothing when the step only consumed bytes that
  // yield no token (whitespace, a comment, a closing quote, the opening of a section).
  std::optional<TokenKind> ScanStart();
  std::optional<TokenKind> ScanContent();
  std::optional<TokenKind> ScanInTag();
  std::optional<TokenKind> ScanQuoted(unsigned char quote);
  std::optional<TokenKind> ScanCData();
  std::optional<TokenKind> ScanSkipped(std::string_view terminator);

  std::string_view buffer_;
  // Position of the first terminating zero byte: one past the document's last byte.
  std::size_t end_;
  std::size_t cursor_ = 0;
  ScanContext context_ = ScanContext::Start;
  TokenKind kind_ = TokenKind::Invalid;
  std::string text_;
};

}  // namespace Kestrova::Xml
