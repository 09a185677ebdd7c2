#include "logging_lib/section_builder_helper.h"

#include "xml/load_file.h"

namespace Kestrova::TestSupport {

std::shared_ptr<Xml::Section> BuildSection(const Element& element,
                                           const std::shared_ptr<Xml::Section>& parent) {
  auto section = std::make_shared<Xml::Section>(element.name, parent);
  section->AppendText(element.text);
  for (const Element& child : element.children) {
    section->AddChild(BuildSection(child, section));
  }
  return section;
}

std::shared_ptr<Xml::Section> ParseSection(std::string_view document,
                                           const std::string& root_name) {
  // The parser reads up to two terminating zero bytes, which count in the buffer's size.
  std::string buffer(document);
  buffer.append(2, '\0');
  return Xml::LoadBuffer(buffer, root_name);
}

}  // namespace Kestrova::TestSupport
