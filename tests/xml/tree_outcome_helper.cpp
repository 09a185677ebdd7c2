/*
 * Turns loading an XML document into one comparable string: Outcome pads the text, loads it with
 * errors caught, then returns the tree's recursive dump or the rendered error.
 */
#include "xml/tree_outcome_helper.h"

#include <cstdio>
#include <memory>

#include "common/exception.h"
#include "xml/load_file.h"

namespace Kestrova::Xml::TestSupport {

std::string Terminated(std::string_view document) {
  std::string buffer(document);
  // Both zeros count in size(), so a 3-byte document gives a 5-byte buffer.
  buffer.append(2, '\0');
  return buffer;
}

std::string Dump(const Section& section) {
  std::string out = section.GetName() + "[" + section.GetText() + "]";
  std::string children;
  section.ForEachChild([&children](const Section& child) {
    // Each child's dump has at least its brackets, so children is empty only before the first:
    // textless r with a and b gives r[]{a[],b[]}.
    children += children.empty() ? "{" : ",";
    children += Dump(child);
  });
  return children.empty() ? out : out + children + "}";
}

std::string Outcome(std::string_view document, const std::string& root_name) {
  std::string result;
  const std::string buffer = Terminated(document);
  const Error error = InvokeCatchingError([&] {
    const std::shared_ptr<Section> root = LoadBuffer(buffer, root_name);
    result = root ? Dump(*root) : "<none>";
  });
  if (error) {
    char code[16];
    snprintf(code, sizeof code, "%x", error.GetCode());
    return std::string("error ") + code + ": " +
           Trace::Render(error.GetMessage(), error.GetParams());
  }
  return result;
}

}  // namespace Kestrova::Xml::TestSupport
