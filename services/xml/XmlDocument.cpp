// XmlDocument ownership and the XmlElement reads: searches, attributes,
// entity decoding and value conversions.

#include "xml/XmlDocument.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "PlatformText.h"
#include "Utf8.h"
#include "xml/XmlTree.h"

namespace kestrune {

namespace {

using xml_detail::Node;

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares ASCII letters only. Attribute names use this, while element names go through
// platform::SameTextIgnoringCase.
bool SameAsciiIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

bool SameName(const Node& node, std::string_view name) {
  return platform::SameTextIgnoringCase(node.name, name);
}

// Callers also compare the digit against their base, so a decimal reference like "#1a" is
// rejected.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number of a character reference ("#65", "#x41"), or -1 when the text
// is not one. Saturates so that long digit strings cannot overflow.
long CharacterReference(std::string_view ref) {
  // "#" alone is rejected here, and "#x" is rejected once its prefix is removed and nothing
  // remains.
  if (ref.size() < 2 || ref[0] != '#') return -1;
  ref.remove_prefix(1);
  int base = 10;
  if (ref[0] == 'x' || ref[0] == 'X') {
    base = 16;
    ref.remove_prefix(1);
  }
  if (ref.empty()) return -1;
  long value = 0;
  for (const char c : ref) {
    const int digit = HexDigit(c);
    if (digit < 0 || digit >= base) return -1;
    // Any value above 0xFFFF sticks at 0x10000, which AppendReference refuses. "#x1F600" therefore
    // stays as written, as does any reference of any length beyond that.
    value = std::min(value * base + digit, 0x10000L);
  }
  return value;
}

// Appends the decoded form of the reference between "&" and ";"; returns
// false when it is to stay as written.
bool AppendReference(std::string_view ref, std::string& out) {
  struct Named {
    std::string_view name;
    char character;
  };
  // Names must match exactly: "AMP" is not decoded.
  static constexpr Named kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
  for (const Named& named : kNamed) {
    if (ref == named.name) {
      out.push_back(named.character);
      return true;
    }
  }
  const long code = CharacterReference(ref);
  // Negative results and 0xFFFF or more (including the saturated 0x10000) leave the reference as
  // written.
  if (code < 0 || code >= 0xFFFF) return false;
  // A lone surrogate has no UTF-8 form.
  platform::AppendUtf8(
      out, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : static_cast<std::uint32_t>(code));
  return true;
}

// One left-to-right pass; decoded text is never scanned again.
std::string DecodeEntities(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // With no '&', or no ';' after it, the loop stops and the rest is copied as is. An unknown
    // reference is copied whole up to its ';', including any '&' inside: "&x &amp;" stays
    // unchanged.
    const std::size_t amp = raw.find('&', i);
    const std::size_t semicolon = amp == std::string_view::npos ? amp : raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos) break;
    out.append(raw.substr(i, amp - i));
    if (!AppendReference(raw.substr(amp + 1, semicolon - amp - 1), out)) {
      out.append(raw.substr(amp, semicolon - amp + 1));
    }
    i = semicolon + 1;
  }
  // Appends whatever follows the last handled reference, or the whole text when none was found.
  out.append(raw.substr(std::min(i, raw.size())));
  return out;
}

// Removes one pair of surrounding quotes; inside, a doubled quote of the same
// kind stands for one.
std::string Unquote(std::string_view value) {
  // Values without a matching pair of quotes are returned as they are. "'it''s'" gives "it's", and
  // "'abc" stays "'abc".
  if (value.size() < 2 || !IsQuote(value.front()) || value.back() != value.front()) {
    return std::string(value);
  }
  const char quote = value.front();
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    // A single quote of the same kind inside is kept, not dropped.
    if (inner[i] == quote && i + 1 < inner.size() && inner[i + 1] == quote) ++i;
  }
  return out;
}

[[noreturn]] void FailInteger(std::string_view raw) {
  throw XmlError(XmlError::Kind::Conversion,
                 "'" + std::string(raw) + "' is not a valid integer value");
}

// Accepts leading spaces only, then an optional sign, then an optional hex prefix of "0x", "0X",
// "$", "x" or "X". Trailing spaces or any other byte fail with Conversion.
std::int32_t ParseInteger(std::string_view raw) {
  std::string_view s = raw;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    hex = true;
    s.remove_prefix(2);
  } else if (!s.empty() && (s.front() == '$' || s.front() == 'x' || s.front() == 'X')) {
    hex = true;
    s.remove_prefix(1);
  }
  if (s.empty()) FailInteger(raw);
  if (hex) {
    // More than 8 hex digits fail even when they are leading zeros. Up to 8 form a 32-bit pattern,
    // so "$FFFFFFFF" gives -1.
    if (s.size() > 8) FailInteger(raw);
    std::uint32_t pattern = 0;
    for (const char c : s) {
      const int digit = HexDigit(c);
      if (digit < 0) FailInteger(raw);
      pattern = pattern << 4 | static_cast<std::uint32_t>(digit);
    }
    // Unsigned negation keeps "-$80000000" well defined.
    return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  }
  // The limit is checked after every digit, so `value` never exceeds 2147483648 * 10 + 9. A
  // negative limit one higher lets "-2147483648" through.
  const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') FailInteger(raw);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) FailInteger(raw);
  }
  // For "-2147483648", 0u - 0x80000000 is 0x80000000, which becomes INT32_MIN.
  return static_cast<std::int32_t>(negative ? 0u - static_cast<std::uint32_t>(value)
                                            : static_cast<std::uint32_t>(value));
}

}  // namespace

// --- Attributes -----------------------------------------------------------

std::string xml_detail::AttributeOf(const std::vector<std::string>& attributes,
                                    std::string_view name) {
  // Each piece is "name=value", and the first piece whose name matches wins. A piece without '='
  // compares as a whole name and, when it matches, gives "".
  for (const std::string& piece : attributes) {
    const std::string_view text = piece;
    const std::size_t equals = text.find('=');
    if (!SameAsciiIgnoringCase(text.substr(0, equals), name)) continue;
    if (equals == std::string_view::npos) return {};
    const std::string_view value = text.substr(equals + 1);
    // Most values have neither a doubled quote nor a reference: one copy instead of three.
    if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()) {
      const std::string_view inner = value.substr(1, value.size() - 2);
      if (inner.find(value.front()) == std::string_view::npos &&
          inner.find('&') == std::string_view::npos) {
        return std::string(inner);
      }
    }
    return DecodeEntities(Unquote(value));
  }
  return {};
}

// --- XmlElement -----------------------------------------------------------

const Node& XmlElement::node() const {
  // A default XmlElement holds null. FindElement returns such an element for a missing name, so
  // the error surfaces at the first read or search through it.
  if (node_ == nullptr) {
    throw XmlError(XmlError::Kind::AbsentElement, "Element not present in xml");
  }
  return *node_;
}

std::string_view XmlElement::name() const {
  return node().name;
}

// Searches all descendants through NextInSubtree, not only direct children, and returns the first
// one the walk reaches.
XmlElement XmlElement::FindElement(std::string_view name) const {
  const Node* top = &node();
  for (const Node* n = top->firstChild; n != nullptr; n = xml_detail::NextInSubtree(n, top)) {
    if (SameName(*n, name)) return XmlElement(n);
  }
  return XmlElement();
}

void XmlElement::FindElements(std::string_view name, std::vector<XmlElement>& list) const {
  const Node* top = &node();
  // The list is cleared first, so no match leaves it empty. Children below does the same for
  // direct children only.
  list.clear();
  for (const Node* n = top->firstChild; n != nullptr; n = xml_detail::NextInSubtree(n, top)) {
    if (SameName(*n, name)) list.push_back(XmlElement(n));
  }
}

void XmlElement::Children(std::string_view name, std::vector<XmlElement>& list) const {
  list.clear();
  for (const Node* child = node().firstChild; child != nullptr; child = child->next) {
    if (SameName(*child, name)) list.push_back(XmlElement(child));
  }
}

std::string XmlElement::Attribute(std::string_view name) const {
  return xml_detail::AttributeOf(node().attributes, name);
}

// Only ValueText decodes entities. ValueInteger and ValueBool read the raw value.
std::string XmlElement::ValueText() const {
  return DecodeEntities(node().value);
}

std::int32_t XmlElement::ValueInteger() const {
  return ParseInteger(node().value);
}

bool XmlElement::ValueBool() const {
  const std::string& value = node().value;
  // Only the first character counts: "Yes", "true" and "1x" are all true. An empty value throws
  // Conversion.
  switch (value.empty() ? '\0' : AsciiUpper(value.front())) {
    case '1':
    case 'T':
    case 'Y':
      return true;
    case '0':
    case 'F':
    case 'N':
      return false;
    default:
      throw XmlError(XmlError::Kind::Conversion, "Cannot convert value to bool");
  }
}

// The default is used only when no direct child has the name. A present but empty child gives "".
std::string XmlElement::ChildText(std::string_view name, std::string_view defaultText) const {
  for (const Node* child = node().firstChild; child != nullptr; child = child->next) {
    if (SameName(*child, name)) return XmlElement(child).ValueText();
  }
  return std::string(defaultText);
}

// --- XmlDocument ----------------------------------------------------------

XmlDocument::XmlDocument() = default;
XmlDocument::~XmlDocument() = default;
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;

XmlElement XmlDocument::Root() const {
  // A document without a tree gives an empty element. Otherwise the first element among the
  // document node's children is the root, and nodes of other kinds are skipped.
  if (tree_ == nullptr) return XmlElement();
  for (const Node* n = tree_->document.firstChild; n != nullptr; n = n->next) {
    if (n->kind == xml_detail::NodeKind::Element) return XmlElement(n);
  }
  return XmlElement();
}

}  // namespace kestrune
