// XmlDocument::Parse: the node tree built from the reader's events.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xml/XmlDocument.h"
#include "xml/XmlEvents.h"
#include "xml/XmlTree.h"

namespace kestrune {

namespace {

using xml_detail::Markup;
using xml_detail::Node;
using xml_detail::NodeKind;
using xml_detail::Tree;

bool OnlyBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

class TreeBuilder final : public xml_detail::Handler {
 public:
  explicit TreeBuilder(Tree& tree) : tree_(tree), parents_{&tree.document} {}

  void Add(Markup&& markup, bool opens) override {
    Node* node = tree_.Append(parents_.back(), markup.kind);
    node->name = std::move(markup.name);
    node->value = std::move(markup.value);
    node->attributes = std::move(markup.attributes);
    if (opens) parents_.push_back(node);
  }

  void Close(std::string_view lastRun) override {
    Node* node = parents_.back();
    parents_.pop_back();
    if (node->kind == NodeKind::Element) FinishElement(node, lastRun);
  }

 private:
  void AddText(Node* parent, std::string_view text) {
    tree_.Append(parent, NodeKind::Text)->value = text;
  }

  // Applies the value rules once the end tag has been read; `lastRun` is the
  // text between the last child (or the start tag) and the end tag.
  void FinishElement(Node* element, std::string_view lastRun) {
    if (element->firstChild == nullptr) {
      // Text only: the value is exactly what was written, blanks included.
      element->value = lastRun;
      return;
    }
    if (!OnlyBlanks(lastRun)) AddText(element, lastRun);
    if (lastRun.find('\r') != std::string_view::npos) {
      for (Node* child = element->firstChild; child != nullptr; child = child->next) {
        if (child->kind != NodeKind::Text) continue;
        std::string& text = child->value;
        const std::size_t keep = text.find_last_not_of(" \r\n");
        text.erase(keep == std::string::npos ? 0 : keep + 1);
      }
    }
    Node* first = element->firstChild;
    if (first->kind == NodeKind::Text) {
      element->value = std::move(first->value);
      element->firstChild = first->next;
      if (element->firstChild == nullptr) element->lastChild = nullptr;
      first->next = nullptr;
      first->parent = nullptr;
    }
  }

  Tree& tree_;
  std::vector<Node*> parents_;  // the open nodes, the document first
};

}  // namespace

void XmlDocument::Parse(std::string_view text) {
  auto tree = std::make_unique<Tree>();
  TreeBuilder builder(*tree);
  xml_detail::ReadXml(text, false, builder);
  tree_ = std::move(tree);
}

}  // namespace kestrune
