/*
 * Reads and writes keys documents as XML, converts their YYYY-MM-DD dates to and from seconds
 * since 1970 UTC, and counts how many distinct roots validly signed a document. ParseKeysDocument
 * checks the root element and its attributes, then reads every key through the minisign parser so
 * each is stored as a bare base64 line. It then checks bounds, duplicates and the threshold. Every
 * parsing refusal is a KeysRefused of kind Malformed carrying a short quote of the text that
 * failed.
 */
#include "sign/KeysDocument.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "sign/Minisign.h"
#include "sign/ReleaseStamp.h"
#include "xml/LineEnds.h"
#include "xml/XmlDocument.h"

namespace kestrune {

namespace {

[[noreturn]] void Malformed(const std::string& message) {
  throw KeysRefused(KeysRefused::Kind::Malformed, "the keys document: " + message);
}

template <typename Number>
Number ParseNumber(const std::string& text, const char* what) {
  Number value{};
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  // The whole text must be the number. An empty text, a sign or space from_chars does not take,
  // trailing characters, or a value outside the type's range are all refused; for example "12a"
  // stops at 'a', so end differs from last.
  if (text.empty() || error != std::errc() || end != last) {
    Malformed(std::string(what) + " is not a number: \"" + text.substr(0, 40) + "\"");
  }
  return value;
}

std::int64_t ParseDateOf(const std::string& text, const char* what) {
  try {
    // Only std::invalid_argument becomes a refusal. Malformed never returns, so no value is needed
    // after the catch.
    return ParseKeysDate(text);
  } catch (const std::invalid_argument&) {
    Malformed(std::string(what) + " is not a date YYYY-MM-DD: \"" + text.substr(0, 40) + "\"");
  }
}

// A public key line, as a launcher will use it: refused here, not at the first signature.
std::string KeyLine(const XmlElement& element, const char* what) {
  const std::string line = element.Attribute("key");
  try {
    // Kept as the bare line, whatever form it came in, so that it is written back as one.
    return minisign::PublicKeyLine(minisign::ParsePublicKey(line));
  } catch (const minisign::SignatureError&) {
    // The quote is cut at 60 characters so a long attribute does not fill the message.
    Malformed(std::string(what) + " is not a minisign public key line: \"" + line.substr(0, 60) +
              "\"");
  }
}

void CheckDistinct(std::vector<std::string> keys, const char* what) {
  // The list is taken by value, so sorting does not reorder the document's own lists. Because
  // KeyLine stores every key in one bare form, the same key given with and without its comment
  // line compares equal here.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    Malformed(std::string(what) + " lists a key twice");
  }
}

void ReadKeys(const XmlElement& root, KeysDocument& document) {
  std::vector<XmlElement> elements;
  root.Children("root", elements);
  // Bounds are checked before any key is parsed, so an oversized list is refused without decoding
  // its keys.
  if (elements.size() > kMaxRoots) Malformed("more than " + std::to_string(kMaxRoots) + " roots");
  for (const XmlElement& element : elements) document.roots.push_back(KeyLine(element, "a root"));
  root.Children("signingKey", elements);
  if (elements.size() > kMaxSigningKeys) {
    Malformed("more than " + std::to_string(kMaxSigningKeys) + " signing keys");
  }
  for (const XmlElement& element : elements) {
    document.signingKeys.push_back(
        {KeyLine(element, "a signing key"),
         ParseDateOf(element.Attribute("expires"), "a signing key's expiry")});
  }
  // Duplicates are checked only after every key has read, so a malformed key is reported before a
  // repeated one.
  CheckDistinct(document.roots, "the roots");
  std::vector<std::string> signing;
  for (const SigningKey& key : document.signingKeys) signing.push_back(key.key);
  CheckDistinct(signing, "the signing keys");
}

}  // namespace

std::int64_t ParseKeysDate(std::string_view date) {
  using namespace std::chrono;
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  // The shape check runs first, so each from_chars call below sees exactly its digits and its
  // result needs no check.
  bool shaped = date.size() == 10;
  for (std::size_t i = 0; shaped && i < date.size(); ++i) {
    shaped = (i == 4 || i == 7) ? date[i] == '-' : date[i] >= '0' && date[i] <= '9';
  }
  if (!shaped) throw std::invalid_argument("not YYYY-MM-DD");
  std::from_chars(date.data(), date.data() + 4, y);
  std::from_chars(date.data() + 5, date.data() + 7, m);
  std::from_chars(date.data() + 8, date.data() + 10, d);
  // Month 00, day 00 or a day past the month's end, such as "2027-02-30", give a date that is not
  // ok() and are refused. Years 0000 to 9999 are all taken.
  const year_month_day day{year{y}, month{m}, std::chrono::day{d}};
  if (!day.ok()) throw std::invalid_argument("no such day");
  // sys_days counts whole days from 1970-01-01, so "2027-12-31" gives its midnight UTC, and dates
  // before 1970 come out negative.
  return duration_cast<seconds>(sys_days(day).time_since_epoch()).count();
}

std::string FormatKeysDate(std::int64_t seconds) {
  using namespace std::chrono;
  // floor rounds toward the earlier day, so any second of a day, including a negative time, names
  // the day it falls in. The midnight a parsed date gives formats back to the same text.
  const year_month_day day{floor<days>(sys_seconds(std::chrono::seconds(seconds)))};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

KeysDocument ParseKeysDocument(std::string_view text) {
  XmlDocument xml;
  try {
    // Line ends are normalized before the XML parser sees the text. Parser errors become Malformed
    // refusals carrying the parser's message.
    xml.Parse(NormalizeLineEnds(std::string(text)));
  } catch (const XmlError& e) {
    Malformed(e.what());
  }
  const XmlElement root = xml.Root();
  if (!root || root.name() != "keys") Malformed("its root element is not <keys>");
  KeysDocument document;
  document.serial = ParseNumber<std::uint64_t>(root.Attribute("serial"), "the serial");
  // FetchKeys uses serial 0 to ask for the newest, so no document may carry it.
  if (document.serial == 0) Malformed("the serial is 0");
  document.expires = ParseDateOf(root.Attribute("expires"), "the expiry");
  document.threshold = ParseNumber<std::size_t>(root.Attribute("threshold"), "the threshold");
  ReadKeys(root, document);
  // Checked after ReadKeys because the bound is the number of roots read: a threshold of 2 with
  // one root is refused, and so is 0.
  if (document.threshold == 0 || document.threshold > document.roots.size()) {
    Malformed("a threshold of " + std::to_string(document.threshold) + " of " +
              std::to_string(document.roots.size()) + " roots");
  }
  return document;
}

std::string FormatKeysDocument(const KeysDocument& document) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<keys serial=\"" +
                     std::to_string(document.serial) + "\" expires=\"" +
                     FormatKeysDate(document.expires) + "\" threshold=\"" +
                     std::to_string(document.threshold) + "\">\n";
  // Key lines and dates are written without XML escaping. Keys that came through ParseKeysDocument
  // are base64 lines, whose characters need none.
  for (const std::string& root : document.roots) text += "  <root key=\"" + root + "\"/>\n";
  for (const SigningKey& key : document.signingKeys) {
    text +=
        "  <signingKey key=\"" + key.key + "\" expires=\"" + FormatKeysDate(key.expires) + "\"/>\n";
  }
  return text + "</keys>\n";
}

std::size_t CountRootSignatures(const std::vector<std::string>& roots, std::string_view signatures,
                                std::string_view data, std::uint64_t serial) {
  // A root listed twice is one root, and one that does not read is none.
  std::vector<minisign::PublicKey> keys;
  for (const std::string& root : roots) {
    try {
      const minisign::PublicKey key = minisign::ParsePublicKey(root);
      if (std::none_of(keys.begin(), keys.end(),
                       [&](const minisign::PublicKey& k) { return k.key == key.key; })) {
        keys.push_back(key);
      }
    } catch (const minisign::SignatureError&) {
    }
  }
  std::vector<bool> signedBy(keys.size(), false);
  // SignatureKeyId reads the id without verifying, and a signature that does not parse at all is
  // skipped by the outer catch.
  for (const std::string_view signature : minisign::SplitSignatures(signatures)) {
    try {
      // Only the root the signature names is tried: a long list of signatures costs one check
      // each.
      const std::array<unsigned char, 8> id = minisign::SignatureKeyId(signature);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // A root already counted is not tried again, so two signatures by one root count once. If
        // two roots share a key id, each of them is tried.
        if (signedBy[i] || keys[i].keyId != id) continue;
        try {
          const std::optional<minisign::ReleaseStamp> stamp =
              minisign::ParseReleaseStamp(minisign::Verify(keys[i], signature, data));
          // A valid signature counts only when its trusted comment reads as a stamp for keys.xml
          // at exactly this serial, so a root's signature on another document or serial does not
          // carry over.
          signedBy[i] = stamp && stamp->file == kKeysFileName && stamp->serial == serial;
        } catch (const minisign::SignatureError&) {
        }
      }
    } catch (const minisign::SignatureError&) {
    }
  }
  // Example: roots A, B, A with signatures by A, A and an unknown key give keys {A, B}, signedBy
  // {true, false}, and a count of 1.
  return static_cast<std::size_t>(std::count(signedBy.begin(), signedBy.end(), true));
}

std::int64_t UnixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrune
