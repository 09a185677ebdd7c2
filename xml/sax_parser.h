#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "xml/scanner.h"

namespace Kestrova::Xml {

// The deepest element nesting a document may have (the document element is level 1). The
// parser descends one call level per element, so a hand-made or corrupted file must not be
// able to exhaust the stack; configuration files stay far below this.
inline constexpr std::size_t kMaxNestingDepth = 256;

// Receives the events of one parse, in document order. Every argument is valid only during
// the call. Handlers live on the stack of whoever parses and are never deleted through this
// interface. An exception thrown by a handler ends the parse and passes through.
class sax_handler {  // NOLINT(readability-identifier-naming): the system's own name
 public:
  virtual void StartDocument() = 0;
  virtual void EndDocument() = 0;
  virtual void StartElement(const std::string& name) = 0;
  // `name` is the one written in the end tag; it is not compared with the open element's.
  virtual void EndElement(const std::string& name) = 0;
  // Attributes are checked and reported, never required by anything.
  virtual void Attribute(const std::string& name, const std::string& value) = 0;
  // One piece of character data; pieces of one element arrive in several calls.
  virtual void Characters(const std::string& text) = 0;

 protected:
  sax_handler() = default;
  sax_handler(const sax_handler&) = default;
  sax_handler& operator=(const sax_handler&) = default;
  ~sax_handler() = default;
};

// Checks the element structure of the tokens of a scanner and reports it to a handler.
// Scanner and handler are referenced, not owned, and must outlive the parser. One thread.
class SaxParser {
 public:
  SaxParser(Scanner& scanner, sax_handler& handler) : scanner_(scanner), handler_(handler) {}

  // Parses the document element whose start-tag name is the current token (anything else is
  // a broken invariant) and leaves the scanner on the token after it. Throws 0x98001C
  // "Bad XML." for malformed input, also for nesting deeper than kMaxNestingDepth.
  // EndDocument is reported only when the element parsed without error.
  void Parse();

 private:
  // Parses the rest of one element after its start-tag name; `depth` counts the elements open
  // around it, itself included.
  void ParseNext(const std::string& name, std::size_t depth);

  Scanner& scanner_;
  sax_handler& handler_;
};

// Parses one document. `buffer` is the document followed by two zero bytes (both counted in
// its size; see Scanner). Throws 0x98001C "Empty XML buffer." for an empty buffer and
// 0x98001C "Bad XML." when the document is not one element surrounded only by whitespace,
// comments and processing instructions, or is malformed anywhere. Errors are not located.
void Parse(std::string_view buffer, sax_handler& handler);

}  // namespace Kestrova::Xml
