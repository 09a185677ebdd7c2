#include "logging_lib/section_builder_helper.h"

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

}  // namespace Kestrova::TestSupport
