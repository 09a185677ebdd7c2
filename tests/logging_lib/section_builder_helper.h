#pragma once

#include <memory>
#include <string>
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

}  // namespace Kestrova::TestSupport
