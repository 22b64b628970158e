#include "xml/XmlInput.h"

#include <algorithm>

#include "xml/XmlDocument.h"

namespace kestrune::xml_detail {

namespace {

using namespace std::string_view_literals;

// What is decoded at once: the reader holds little more than this beyond the markup it reads.
constexpr std::size_t kPiece = std::size_t{64} << 10;

}  // namespace

XmlInput::XmlInput(std::string_view text, bool normalizeLineEnds) : rest_(text) {
  if (normalizeLineEnds) lineEnds_.emplace();
}

bool XmlInput::Pull() {
  if (rest_.empty()) {
    if (!lineEnds_ || finished_) return false;
    lineEnds_->Finish(pending_);
    finished_ = true;
    return true;
  }
  const std::string_view piece = rest_.substr(0, kPiece);
  rest_.remove_prefix(piece.size());
  if (lineEnds_) {
    lineEnds_->Feed(piece, pending_);
  } else {
    pending_.append(piece);
  }
  return true;
}

void XmlInput::DetectEncoding() {
  struct Signature {
    std::string_view bytes;
    Encoding encoding;
    bool markSkipped;
  };
  // Tried in this order; the first row that agrees with the leading bytes wins.
  static constexpr Signature kSignatures[] = {
      {"\x00\x00\xFE\xFF"sv, Encoding::Ucs4, true},
      {"\xFF\xFE\x00\x00"sv, Encoding::Ucs4, true},
      {"\x00\x00\xFF\xFE"sv, Encoding::Ucs4, true},
      {"\xFE\xFF\x00\x00"sv, Encoding::Ucs4, true},
      {"\xFE\xFF"sv, Encoding::Utf16BigEndian, true},
      {"\xFF\xFE"sv, Encoding::Utf16LittleEndian, true},
      {"\xEF\xBB\xBF"sv, Encoding::Utf8, true},
      {"\x00\x00\x00\x3C"sv, Encoding::Ucs4, false},
      {"\x3C\x00\x00\x00"sv, Encoding::Ucs4, false},
      {"\x00\x00\x3C\x00"sv, Encoding::Ucs4, false},
      {"\x00\x3C\x00\x00"sv, Encoding::Ucs4, false},
      {"\x00\x3C\x00\x3F"sv, Encoding::Utf16BigEndian, false},
      {"\x3C\x00\x3F\x00"sv, Encoding::Utf16LittleEndian, false},
      {"\x3C\x3F\x78\x6D"sv, Encoding::EightBit, false},
      {"\x4C\x6F\xA7\x94"sv, Encoding::Ebcdic, false},
  };
  const std::string_view head = std::string_view(pending_).substr(0, 4);
  Encoding encoding = Encoding::EightBit;
  std::size_t markLength = 0;
  for (const Signature& row : kSignatures) {
    // A short text is compared over the bytes it has, so the empty text agrees with the
    // first row.
    const std::size_t n = std::min(row.bytes.size(), head.size());
    if (head.substr(0, n) == row.bytes.substr(0, n)) {
      encoding = row.encoding;
      markLength = row.markSkipped ? row.bytes.size() : 0;
      break;
    }
  }
  if (encoding == Encoding::Ucs4 || encoding == Encoding::Ebcdic) {
    throw XmlError(XmlError::Kind::Encoding, "Unsupported string encoding");
  }
  pending_.erase(0, std::min(markLength, pending_.size()));
  encoding_ = encoding;
}

bool XmlInput::Next(std::string& out) {
  if (!encoding_) {
    while (pending_.size() < 4 && Pull()) {
    }
    DetectEncoding();
  }
  const bool utf16 =
      *encoding_ == Encoding::Utf16BigEndian || *encoding_ == Encoding::Utf16LittleEndian;
  // A trailing odd byte of UTF-16 is no unit.
  const std::size_t unit = utf16 ? 2 : 1;
  while (pending_.size() < unit) {
    if (!Pull()) return false;
  }
  if (!utf16) {
    out.append(pending_);
    pending_.clear();
    return true;
  }
  const std::size_t low = *encoding_ == Encoding::Utf16BigEndian ? 1 : 0;
  std::size_t i = 0;
  for (; i + 1 < pending_.size(); i += 2) out.push_back(pending_[i + low]);
  pending_.erase(0, i);
  return true;
}

}  // namespace kestrune::xml_detail
