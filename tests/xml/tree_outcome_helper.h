#pragma once

#include <string>
#include <string_view>

#include "common/xmlloader.h"

namespace Kestrova::Xml::TestSupport {

// The document followed by the two zero bytes the parser expects at the end of a buffer.
std::string Terminated(std::string_view document);

// "name[text]{child,child}" for a whole tree, so one string states what was built.
std::string Dump(const Section& section);

// What loading `document` gives: the tree's dump, "<none>" for an empty root, or
// "error <code>: <message>" with the code in hexadecimal.
std::string Outcome(std::string_view document, const std::string& root_name = "r");

}  // namespace Kestrova::Xml::TestSupport
