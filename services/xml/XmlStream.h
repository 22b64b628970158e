#pragma once
// The XML reader without a tree: the nodes of one name below a document's root, each handed
// over once its end has been read, while the text is still being read. What a node's
// attributes and its direct children of one name say is all that is kept of it.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One node that ReadXmlNodes hands over: valid for the call it is handed to.
class XmlStreamedNode {
 public:
  // As XmlElement::Attribute: the first attribute named `name` (ASCII letters compared without
  // case), unquoted and entity-decoded; empty when there is none.
  std::string Attribute(std::string_view name) const;

  // Its direct children of the names asked for, in document order.
  std::size_t ChildCount() const { return children_.size(); }
  // Which of the names asked for the child has: its index among them.
  std::size_t ChildKind(std::size_t child) const { return childKinds_.at(child); }
  std::string ChildAttribute(std::size_t child, std::string_view name) const;

 private:
  friend class XmlNodeCollector;
  std::vector<std::string> attributes_;  // raw pieces, as the reader splits them
  std::vector<std::vector<std::string>> children_;
  std::vector<std::size_t> childKinds_;
};

enum class XmlLineEnds {
  AsWritten,
  Normalized,  // rewritten first, as NormalizeLineEnds does
};

// Reads `text` as XmlDocument::Parse reads it (with its line ends as `lineEnds` says) and hands
// `take` every node named `name` below the root (the first top-level element), in depth-first
// pre-order, matches inside matches included, with its direct children named one of
// `childNames`: what `Root().FindElements(name)` and each match's `Children(...)` of those names
// would find. Names are
// compared without case, under the user's locale. A match is handed over once its end has been
// read (a match inside another, once the outer one ends). Throws XmlError(Parse) or
// XmlError(Encoding) where XmlDocument::Parse would, after handing over the matches read
// before; `take` may throw to stop the reading.
void ReadXmlNodes(std::string_view text, XmlLineEnds lineEnds, std::string_view name,
                  std::initializer_list<std::string_view> childNames,
                  const std::function<void(XmlStreamedNode&&)>& take);

}  // namespace kestrune
