#include "xml/LineEnds.h"

#include <algorithm>

namespace kestrune {

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  LineEndNormalizer normalizer;
  normalizer.Feed(text, out);
  normalizer.Finish(out);
  return out;
}

void LineEndNormalizer::Feed(std::string_view piece, std::string& out) {
  std::size_t at = 0;
  if (afterCr_ && !piece.empty()) {
    afterCr_ = false;
    if (piece.front() == '\n') at = 1;
  }
  // The next CR and the next LF, each searched for (memchr) only once it lies behind: every
  // byte is passed twice at most, whichever ends the text uses.
  std::size_t cr = piece.find('\r', at);
  std::size_t lf = piece.find('\n', at);
  while (at < piece.size()) {
    if (cr < at) cr = piece.find('\r', at);
    if (lf < at) lf = piece.find('\n', at);
    const std::size_t end = std::min({cr, lf, piece.size()});
    out.append(piece.substr(at, end - at));
    if (end == piece.size()) {
      openLine_ = true;
      return;
    }
    out += "\r\n";
    openLine_ = false;
    at = end + 1;
    if (end == cr) {
      if (at == piece.size()) afterCr_ = true;
      if (at < piece.size() && piece[at] == '\n') ++at;
    }
  }
}

void LineEndNormalizer::Finish(std::string& out) {
  if (openLine_) out += "\r\n";
  openLine_ = false;
  afterCr_ = false;
}

}  // namespace kestrune
