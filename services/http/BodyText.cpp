/*
 * Decides a response body's character set and converts the body to UTF-8. ChooseCharset reads the
 * media type and its charset parameter. For XML types it then checks the byte-order mark or XML
 * declaration, and for HTML the first meta element naming a charset. It keeps a name only if it is
 * made of plain charset characters and the system knows it. BodyToText then replaces non-ASCII
 * bytes for us-ascii, converts through the platform for a named charset, and otherwise maps each
 * byte to the code point of its value.
 */
#include "http/BodyText.h"

#include <cstdint>
#include <optional>

#include "PlatformText.h"
#include "Utf8.h"
#include "http/AsciiText.h"

namespace kestrune::http {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && LowerAscii(s.substr(0, prefix.size())) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view kSpace = " \t\r\n\f";

bool IsSpace(char c) {
  return kSpace.find(c) != std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  return Trim(s, kSpace, kSpace);
}

std::string_view Unquote(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    s = s.substr(1, s.size() - 2);
  return TrimSpace(s);
}

struct MediaType {
  std::string type;     // lower-case, without parameters
  std::string charset;  // lower-case, empty when absent
};

// For example, Text/HTML; Charset="UTF-8" gives type text/html and charset utf-8. A parameter
// without '=' is skipped, and of several charset parameters the last wins.
MediaType ParseMediaType(std::string_view value) {
  MediaType m;
  std::size_t semi = value.find(';');
  m.type = LowerAscii(TrimSpace(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    std::string_view param = value.substr(0, semi);
    std::size_t eq = param.find('=');
    // semi already points past this parameter, so continue still moves on.
    if (eq == std::string_view::npos) continue;
    if (LowerAscii(TrimSpace(param.substr(0, eq))) == "charset")
      m.charset = LowerAscii(Unquote(param.substr(eq + 1)));
  }
  return m;
}

// The value of attribute `name` inside one tag's text (between "<tag" and ">"), if present.
std::optional<std::string> AttributeIn(std::string_view tag, std::string_view name) {
  // Names are lower-cased before comparison, so `name` must be given in lower case. A quoted value
  // runs to its matching quote or to the end of the tag; an unquoted value runs to the next space.
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (IsSpace(tag[i]) || tag[i] == '/')) ++i;
    std::size_t nameStart = i;
    while (i < tag.size() && !IsSpace(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
    std::string attr = LowerAscii(tag.substr(nameStart, i - nameStart));
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && IsSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char quote = tag[i++];
        std::size_t end = tag.find(quote, i);
        if (end == std::string_view::npos) end = tag.size();
        value = std::string(tag.substr(i, end - i));
        i = end + 1;
      } else {
        std::size_t start = i;
        while (i < tag.size() && !IsSpace(tag[i])) ++i;
        value = std::string(tag.substr(start, i - start));
      }
    }
    // An attribute with no name is dropped, and i is stepped on once more so the loop always
    // advances.
    if (attr.empty()) {
      ++i;
      continue;
    }
    if (attr == name) return value;
  }
  return std::nullopt;
}

// The charset named by the first meta element that declares one.
std::string MetaCharset(std::string_view body) {
  std::string lower = LowerAscii(body);
  std::size_t pos = 0;
  // The search runs in a lower-case copy so that <META and <meta both match; the tag text is taken
  // from body at the same positions.
  while ((pos = lower.find("<meta", pos)) != std::string::npos) {
    pos += 5;
    // Names such as <metadata are skipped: "<meta" must be followed by a space, a slash or the end
    // of the body.
    if (pos < lower.size() && !IsSpace(lower[pos]) && lower[pos] != '/') continue;
    std::size_t end = lower.find('>', pos);
    std::string_view tag = std::string_view(body).substr(
        pos, end == std::string::npos ? std::string::npos : end - pos);
    // A charset attribute is checked first; failing that, an http-equiv Content-Type meta with a
    // content value yields that value's charset parameter.
    if (auto charset = AttributeIn(tag, "charset")) {
      std::string name = LowerAscii(Unquote(*charset));
      if (!name.empty()) return name;
    }
    auto equiv = AttributeIn(tag, "http-equiv");
    auto content = AttributeIn(tag, "content");
    if (equiv && content && LowerAscii(TrimSpace(*equiv)) == "content-type") {
      std::string charset = ParseMediaType(*content).charset;
      if (!charset.empty()) return charset;
    }
  }
  return {};
}

// Byte-order mark first, then the XML declaration's encoding, then UTF-8.
std::string XmlCharset(std::string_view body) {
  auto starts = [&](std::string_view bom) { return body.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return "utf-8";
  // The four-byte marks are given explicit lengths because they hold zero bytes, and the UTF-32LE
  // mark is tested before UTF-16LE because it begins with the same two bytes.
  if (starts(std::string_view("\xFF\xFE\x00\x00", 4))) return "utf-32le";
  if (starts(std::string_view("\x00\x00\xFE\xFF", 4))) return "utf-32be";
  if (starts("\xFF\xFE")) return "utf-16le";
  if (starts("\xFE\xFF")) return "utf-16be";
  if (body.substr(0, 5) == "<?xml") {
    std::size_t end = body.find("?>");
    if (end != std::string_view::npos) {
      // The declaration's attributes are read as those of a tag, taken from the text between
      // "<?xml" and "?>".
      if (auto encoding = AttributeIn(body.substr(5, end - 5), "encoding")) {
        std::string name = LowerAscii(TrimSpace(*encoding));
        if (!name.empty()) return name;
      }
    }
  }
  return "utf-8";
}

// These XML types take their charset from the document itself, and the header's parameter is
// ignored; text/ types ending in +xml are left to IsTextXml.
bool IsXmlMediaType(const std::string& type) {
  if (type == "application/xml" || type == "application/xml-external-parsed-entity" ||
      type == "application/xml-dtd")
    return true;
  return !StartsWithNoCase(type, "text/") && EndsWith(type, "+xml");
}

// Text XML types get us-ascii only when the header gives no charset, because ChooseCharset tests
// the charset parameter first.
bool IsTextXml(const std::string& type) {
  return type == "text/xml" || type == "text/xml-external-parsed-entity" ||
         (StartsWithNoCase(type, "text/") && EndsWith(type, "+xml"));
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The characters of an IANA charset name. The system may look names up with punctuation and
// other bytes dropped (glibc does), so a name of anything else could still find a converter.
bool IsCharsetName(const std::string& charset) {
  for (const char c : charset) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'+-^_`{}~.:()").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// Whether every character of `text` is valid UTF-8: what a UTF-8 decoder passes unchanged.
bool ValidUtf8(std::string_view text) {
  // ASCII bytes are stepped over one at a time; any other byte starts a sequence that DecodeUtf8
  // must accept, and the walk moves on by its length.
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const platform::Utf8Char c = platform::DecodeUtf8(text, at);
    if (!c.valid) return false;
    at += c.length;
  }
  return true;
}

}  // namespace

std::string ChooseCharset(std::string_view contentType, std::string_view body) {
  MediaType m = ParseMediaType(contentType);
  std::string charset;
  if (IsXmlMediaType(m.type)) {
    charset = XmlCharset(body);
  } else if (m.type == "text/html" || m.type == "text/html-sandboxed") {
    // For HTML, a charset declared in the document wins over the header's parameter.
    std::string meta = MetaCharset(body);
    charset = meta.empty() ? m.charset : meta;
  } else if (!m.charset.empty()) {
    charset = m.charset;
  } else if (IsTextXml(m.type)) {
    charset = "us-ascii";
  } else if (StartsWithNoCase(m.type, "text/")) {
    charset = "iso-8859-1";
  }
  // Anything but a plain IANA name (a converter might read "/" as options) is an unknown
  // charset.
  if (!IsCharsetName(charset)) return {};
  // An empty name passes IsCharsetName, and us-ascii is handled without a converter, so neither is
  // looked up.
  if (charset.empty() || charset == "us-ascii") return charset;
  return platform::IsKnownCharset(charset) ? charset : std::string{};
}

std::string BodyToText(std::string_view contentType, std::string_view body) {
  if (body.empty()) return {};
  std::string charset = ChooseCharset(contentType, body);
  std::string out;
  if (charset == "us-ascii") {
    out.reserve(body.size());
    // Each byte of 0x80 or more becomes the three bytes of kReplacement, so 'a' followed by 0xE9
    // gives 'a' and then U+FFFD.
    for (char c : body) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
      } else {
        out += kReplacement;
      }
    }
    return out;
  }
  if (!charset.empty()) {
    // ChooseCharset only names a charset the system knows.
    if (std::optional<std::string> text = platform::ConvertToUtf8(body, charset)) return *text;
  }
  // Each byte is the character of its value: runs of ASCII are copied as they are.
  out.reserve(body.size());
  std::size_t i = 0;
  // Byte 0xE9 is appended as code point U+00E9, which takes two bytes in UTF-8.
  while (i < body.size()) {
    const std::size_t start = i;
    while (i < body.size() && static_cast<unsigned char>(body[i]) < 0x80) ++i;
    out.append(body.substr(start, i - start));
    if (i < body.size()) platform::AppendUtf8(out, static_cast<unsigned char>(body[i++]));
  }
  return out;
}

std::string BodyToText(std::string_view contentType, std::string&& body) {
  // Only a body read as UTF-8 that is already valid is returned as it is; otherwise the view
  // overload does the work and chooses the charset a second time.
  if (ChooseCharset(contentType, body) == "utf-8" && ValidUtf8(body)) return std::move(body);
  return BodyToText(contentType, std::string_view(body));
}

}  // namespace kestrune::http
