#pragma once
// The XML reader as a stream of events, private to services/xml: XmlDocument builds its tree
// from them, ReadXmlNodes keeps only the nodes it is asked for.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::xml_detail {

enum class NodeKind {
  Element,
  Text,
  CData,
  Comment,
  Declaration,  // <?xml ...?>
  StyleSheet,   // <?xml-stylesheet ...?>
  DocType,
  MarkupDeclaration,  // <!ELEMENT, <!ATTLIST, <!ENTITY, <!NOTATION
  Special,            // any other <!...> or <?...?>
};

// One node as read, before its content.
struct Markup {
  NodeKind kind = NodeKind::Element;
  std::string name;
  std::string value;                    // raw: entity references still in it
  std::vector<std::string> attributes;  // raw "name=value" pieces, value still quoted
};

// What the reader finds, in document order. A node belongs to the innermost node opened and
// not yet closed (none: the top level).
class Handler {
 public:
  // `opens`: the nodes that follow, up to the matching Close, are its content (an element
  // with an end tag, or a document type declaration with an internal subset).
  virtual void Add(Markup&& node, bool opens) = 0;
  // Ends the innermost open node; `lastRun` is an element's text between its last child (or
  // its start tag) and its end tag, empty for a subset. Views the reader's text: copy to keep.
  virtual void Close(std::string_view lastRun) = 0;

 protected:
  ~Handler() = default;
};

// Reads `text` (8-bit or UTF-8; a byte-order mark is honoured), with its line ends first
// rewritten as NormalizeLineEnds does when `normalizeLineEnds`, a piece at a time: only the
// markup being read is held. Throws XmlError(Parse) or XmlError(Encoding); the events before
// the failure have been delivered.
void ReadXml(std::string_view text, bool normalizeLineEnds, Handler& handler);

// The first attribute named `name` of `attributes` (ASCII letters compared without case),
// unquoted and entity-decoded; empty when there is no such attribute.
std::string AttributeOf(const std::vector<std::string>& attributes, std::string_view name);

}  // namespace kestrune::xml_detail
