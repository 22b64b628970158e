#pragma once
// The text the XML reader reads, decoded a piece at a time. Private to services/xml.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "xml/LineEnds.h"

namespace kestrune::xml_detail {

class XmlInput {
 public:
  // Over `text` (which must outlive the input), its line ends first rewritten as
  // NormalizeLineEnds does when `normalizeLineEnds`.
  XmlInput(std::string_view text, bool normalizeLineEnds);

  // Appends the next piece of decoded text to `out`; false, appending nothing, at the end. The
  // encoding is told by the first four bytes (a byte-order mark is dropped); an 8-bit or UTF-8
  // text passes unchanged, of UTF-16 only the low byte of each unit is kept. Throws
  // XmlError(Encoding) for UCS-4, EBCDIC or an empty text.
  bool Next(std::string& out);

 private:
  enum class Encoding { Ucs4, Utf16BigEndian, Utf16LittleEndian, Utf8, EightBit, Ebcdic };

  // Moves the next piece of `rest_` into `pending_`; false when none is left.
  bool Pull();
  void DetectEncoding();

  std::string_view rest_;
  std::optional<LineEndNormalizer> lineEnds_;
  bool finished_ = false;  // the normalizer has ended the text's last line
  std::string pending_;    // bytes pulled and not yet decoded
  std::optional<Encoding> encoding_;
};

}  // namespace kestrune::xml_detail
