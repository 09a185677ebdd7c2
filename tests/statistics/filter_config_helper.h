#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/xmlloader.h"

namespace Kestrova::StatisticLib::Filters {

// A configuration element written compactly in a test: a name, its text and its children.
struct ConfigNode {
  std::string name;
  std::string text;
  std::vector<ConfigNode> children;
};

// An element with children and no text.
ConfigNode Element(std::string name, std::vector<ConfigNode> children = {});

// An element with text and no children.
ConfigNode TextElement(std::string name, std::string text);

// The section tree of `node`; the returned root owns everything below it.
std::shared_ptr<Xml::Section> BuildSection(const ConfigNode& node);

}  // namespace Kestrova::StatisticLib::Filters
