#pragma once
// How a downloaded text is prepared for the XML reader: the settings document and the patch
// list arrive with any line ends.

#include <string>
#include <string_view>

namespace kestrune {

// Every CR, LF and CR LF becomes CR LF, and a last line without one gets it; "" stays "".
std::string NormalizeLineEnds(std::string_view text);

// The same rule applied to a text that comes in pieces: what the pieces give, fed in order and
// then finished, is what NormalizeLineEnds gives for the whole.
class LineEndNormalizer {
 public:
  // Appends `piece` to `out` with its line ends rewritten.
  void Feed(std::string_view piece, std::string& out);
  // After the last piece: ends a last line that has no line end.
  void Finish(std::string& out);

 private:
  bool afterCr_ = false;   // the last byte fed was a CR: an LF opening the next piece is its pair
  bool openLine_ = false;  // bytes were fed since the last line end
};

}  // namespace kestrune
