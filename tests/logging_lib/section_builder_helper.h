#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/xmlloader.h"

namespace Kestrova::TestSupport {

// One configuration element written as nested braces:
//   {"Severity", "", {{"Normal", "Info"}, {"Errors", "Major"}}}
struct Element {
  std::string name;
  std::string text = {};
  std::vector<Element> children = {};
};

// The section tree of `element`; the returned root owns everything below it.
std::shared_ptr<Xml::Section> BuildSection(const Element& element,
                                           const std::shared_ptr<Xml::Section>& parent = nullptr);

// The tree of the XML document `document` (written as in a configuration file, blanks and
// line ends included) below its element `root_name`, as the configuration loader builds it.
std::shared_ptr<Xml::Section> ParseSection(std::string_view document, const std::string& root_name);

}  // namespace Kestrova::TestSupport
