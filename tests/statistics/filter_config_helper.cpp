/*
 * Turns the compact configuration trees that tests write into linked Xml::Section trees.
 */
#include "filter_config_helper.h"

#include <utility>

namespace Kestrova::StatisticLib::Filters {
namespace {

// Builds depth first. The section must exist before its children, because each child is
// constructed with it as parent; the root gets a null parent, and a node without children ends the
// recursion.
std::shared_ptr<Xml::Section> Build(const ConfigNode& node,
                                    const std::shared_ptr<Xml::Section>& parent) {
  auto section = std::make_shared<Xml::Section>(node.name, parent);
  section->AppendText(node.text);
  for (const ConfigNode& child : node.children) {
    section->AddChild(Build(child, section));
  }
  return section;
}

}  // namespace

ConfigNode Element(std::string name, std::vector<ConfigNode> children) {
  return ConfigNode{std::move(name), "", std::move(children)};
}

ConfigNode TextElement(std::string name, std::string text) {
  return ConfigNode{std::move(name), std::move(text), {}};
}

std::shared_ptr<Xml::Section> BuildSection(const ConfigNode& node) {
  return Build(node, nullptr);
}

}  // namespace Kestrova::StatisticLib::Filters
