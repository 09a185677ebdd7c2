#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/xmlloader.h"

namespace Kestrova::Xml {

// Parses a document and builds the tree below the first element named `root_name`, which may
// sit anywhere in the document. `buffer` is the document followed by two zero bytes, both
// counted in its size. Returns the root section, or empty when no element of that name exists.
//
// Only elements and character data reach the tree; attributes are checked and dropped. The
// text of a section is all its character data in document order, also the pieces after its
// children. An end tag naming some other element leaves the open element open; a tree that
// would grow deeper than kMaxNestingDepth that way is "Bad XML." like deep nesting.
//
// Throws the errors of `Parse` (0x98001C "Empty XML buffer." / "Bad XML."); a document that
// fails leaves no tree behind. Any thread; the buffer is only read.
std::shared_ptr<Section> LoadBuffer(std::string_view buffer, const std::string& root_name);

// Reads the whole file at `path` under a shared advisory lock (flock) and parses it as
// LoadBuffer does. A writer that replaces the file's contents under an exclusive flock is
// therefore never read half-written; while it holds its lock this call waits. The lock is
// released and the file closed on every path, failures included.
//
// Throws 0x980001 "Error on open file '%1%' with flags 0x%x2%: {%3%}" naming the path when it
// cannot be opened, 0x980001 "System call failed with error: %1%." when it cannot be locked,
// sized or read, 0x980001 "Read %1% bytes from offset %2% return truncated read %3% bytes."
// when it shrank while being read, and the errors of LoadBuffer. An empty file is "Bad XML.".
std::shared_ptr<Section> LoadFile(const std::string& path, const std::string& root_name);

}  // namespace Kestrova::Xml
