// The lenient XML reader: markup read from a window over the decoded text and reported as
// events (XmlEvents.h).
//
// The reader keeps its open elements on an explicit stack instead of recursing, so nesting
// depth is bounded only by memory. It holds the text from the markup being read on: a step
// that has read a node copies what it keeps before the next step drops what lies behind.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "PlatformText.h"
#include "xml/XmlDocument.h"
#include "xml/XmlEvents.h"
#include "xml/XmlInput.h"

namespace kestrune::xml_detail {

namespace {

using namespace std::string_view_literals;

constexpr std::size_t npos = std::string::npos;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

bool OnlyBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsBlank);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void Fail(const std::string& message) {
  throw XmlError(XmlError::Kind::Parse, message);
}

enum class Syntax {
  Element,
  CData,
  DocType,
  MarkupDeclaration,
  StyleSheet,
  Declaration,
  Comment,
  Bang,      // other "<!"
  Question,  // other "<?"
};

struct Opening {
  std::string_view text;  // without the leading "<"
  Syntax syntax;
};

constexpr Opening kOpenings[] = {
    {"![CDATA["sv, Syntax::CData},
    {"!DOCTYPE"sv, Syntax::DocType},
    {"!ELEMENT"sv, Syntax::MarkupDeclaration},
    {"!ATTLIST"sv, Syntax::MarkupDeclaration},
    {"!ENTITY"sv, Syntax::MarkupDeclaration},
    {"!NOTATION"sv, Syntax::MarkupDeclaration},
    {"?xml-stylesheet"sv, Syntax::StyleSheet},
    {"?xml"sv, Syntax::Declaration},
    {"!--"sv, Syntax::Comment},
    {"!"sv, Syntax::Bang},
    {"?"sv, Syntax::Question},
    {""sv, Syntax::Element},
};
constexpr std::size_t kLongestOpening = "?xml-stylesheet"sv.size();

// Splits tag text at blanks outside quotes and rejoins `name = "v"` style
// pieces into one `name="v"` piece.
std::vector<std::string> SplitTag(std::string_view text) {
  std::vector<std::string> pieces;
  // Tracked so that rejoining many quoted pieces stays linear.
  bool lastHasEquals = false;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (IsQuote(c)) {
        quote = c;
      } else if (IsBlank(c)) {
        break;
      }
    }
    const std::string_view piece = text.substr(start, i - start);
    const bool hasEquals = piece.find('=') != std::string_view::npos;
    if (!pieces.empty() && (piece.front() == '=' || (IsQuote(piece.front()) && lastHasEquals))) {
      pieces.back() += piece;
      lastHasEquals = true;
    } else {
      pieces.emplace_back(piece);
      lastHasEquals = hasEquals;
    }
  }
  return pieces;
}

// The decoded text from the markup being read on. Positions are indexes into it; a search
// that runs past its end pulls more, so views taken before one may dangle: take them after.
class Window {
 public:
  explicit Window(XmlInput& input) : input_(input) {}

  char operator[](std::size_t at) const { return text_[at]; }
  std::size_t size() const { return text_.size(); }
  std::string_view View(std::size_t at, std::size_t length) const {
    return std::string_view(text_).substr(at, length);
  }

  // Whether `count` bytes from `at` are there (pulled when needed); false when the text ends
  // before.
  bool Has(std::size_t at, std::size_t count) {
    while (text_.size() - std::min(at, text_.size()) < count) {
      if (!More()) return false;
    }
    return true;
  }
  // The first `what` at `from` or after; npos, with the whole text pulled, when there is none.
  std::size_t Find(std::string_view what, std::size_t from) {
    for (;;) {
      const std::size_t found = text_.find(what, from);
      if (found != npos) return found;
      // A match may begin in the bytes already searched and end in the next piece.
      from = std::max(from, text_.size() - std::min(text_.size(), what.size() - 1));
      if (!More()) return npos;
    }
  }
  std::size_t FindFirstOf(std::string_view set, std::size_t from) {
    for (;;) {
      const std::size_t found = text_.find_first_of(set, from);
      if (found != npos) return found;
      from = std::max(from, text_.size());
      if (!More()) return npos;
    }
  }
  // Pulls the rest of the text.
  void PullAll() {
    while (More()) {
    }
  }
  // Drops what lies before `at`; returns the new index of `at`.
  std::size_t DropBefore(std::size_t at) {
    // Only once a good part of the text lies behind: each byte is moved a few times at most.
    if (at < kDropFrom || at < text_.size() / 2) return at;
    text_.erase(0, at);
    return 0;
  }

 private:
  static constexpr std::size_t kDropFrom = std::size_t{64} << 10;

  bool More() {
    if (!ended_ && !input_.Next(text_)) ended_ = true;
    return !ended_;
  }

  XmlInput& input_;
  std::string text_;
  bool ended_ = false;
};

class Reader {
 public:
  Reader(XmlInput& input, Handler& handler) : in_(input), handler_(handler) {}

  void Run() {
    while (true) {
      pos_ = in_.DropBefore(pos_);
      if (open_.empty()) {
        if (!TopLevelStep()) break;
      } else if (open_.back().docType) {
        SubsetStep();
      } else {
        ContentStep();
      }
    }
    if (!sawRoot_) Fail("No root element found in xml");
  }

 private:
  struct Open {
    bool docType = false;
    std::string name;  // of an element: what its end tag must say
  };

  bool AtEnd() { return !in_.Has(pos_, 1); }
  void SkipBlanks() {
    while (in_.Has(pos_, 1) && IsBlank(in_[pos_])) ++pos_;
  }

  void Add(Markup&& node, bool opens) {
    if (open_.empty() && node.kind == NodeKind::Element) sawRoot_ = true;
    std::string name = opens ? node.name : std::string();
    const bool docType = node.kind == NodeKind::DocType;
    handler_.Add(std::move(node), opens);
    if (opens) open_.push_back({docType, std::move(name)});
  }
  void Close(std::string_view lastRun) {
    open_.pop_back();
    handler_.Close(lastRun);
  }

  // Returns false once the input is used up.
  bool TopLevelStep() {
    SkipBlanks();
    if (AtEnd()) return false;
    // Stray characters between top-level nodes are dropped.
    if (in_[pos_++] == '<') ReadNode();
    return true;
  }

  // The internal subset of a document type declaration, up to "]".
  void SubsetStep() {
    SkipBlanks();
    if (AtEnd()) {
      Close({});
      return;
    }
    const char c = in_[pos_++];
    if (c == '<') {
      ReadNode();
    } else if (c == ']') {
      const std::size_t gt = in_.Find(">", pos_);
      pos_ = gt == npos ? in_.size() : gt + 1;
      Close({});
    }
  }

  // One text run of an element's content and the markup after it.
  void ContentStep() {
    const std::string& name = open_.back().name;
    const std::size_t lt = in_.Find("<", pos_);
    if (lt == npos) Fail("Missing close tag in element " + name);
    const std::size_t runStart = pos_;
    const std::size_t runLength = lt - pos_;
    pos_ = lt + 1;
    SkipBlanks();
    if (AtEnd()) Fail("Missing data after \"<\" in element " + name);
    if (in_[pos_] == '/') {
      const std::size_t gt = in_.Find(">", pos_ + 1);
      if (gt == npos) Fail("Missing \">\" in close tag of element " + name);
      const std::string_view closeName = TrimBlanks(in_.View(pos_ + 1, gt - pos_ - 1));
      if (!platform::SameTextIgnoringCase(closeName, name)) {
        Fail("Incorrect close tag in element " + name);
      }
      pos_ = gt + 1;
      Close(in_.View(runStart, runLength));
      return;
    }
    const std::string_view run = in_.View(runStart, runLength);
    if (!OnlyBlanks(run)) Add({NodeKind::Text, {}, std::string(run), {}}, false);
    ReadNode();
  }

  Syntax ReadOpening() {
    in_.Has(pos_, kLongestOpening);
    const std::string_view rest = in_.View(pos_, kLongestOpening);
    const Opening* best = nullptr;
    for (const Opening& opening : kOpenings) {
      if (rest.starts_with(opening.text) &&
          (best == nullptr || opening.text.size() > best->text.size())) {
        best = &opening;
      }
    }
    pos_ += best->text.size();
    return best->syntax;
  }

  // The text up to `close`, without regard to quotes; the rest of the input
  // when `close` never comes.
  std::string_view ReadUntil(std::string_view close) {
    const std::size_t end = in_.Find(close, pos_);
    const std::size_t start = pos_;
    if (end == npos) {
      pos_ = in_.size();
      return in_.View(start, npos);
    }
    pos_ = end + close.size();
    return in_.View(start, end - start);
  }

  // Like ReadUntil, but a `close` inside quotes does not count.
  std::string_view ReadUntilOutsideQuotes(std::string_view close) {
    char quote = 0;
    const std::size_t start = pos_;
    for (std::size_t i = pos_; in_.Has(i, 1); ++i) {
      const char c = in_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (IsQuote(c)) {
        quote = c;
      } else if (c == close.front() && StartsWithAt(i, close)) {
        pos_ = i + close.size();
        return in_.View(start, i - start);
      }
    }
    pos_ = in_.size();
    return in_.View(start, npos);
  }

  bool StartsWithAt(std::size_t at, std::string_view text) {
    in_.Has(at, text.size());
    return in_.View(at, text.size()) == text;
  }

  // Declarations carry a first word (their name) and the rest (their value).
  static Markup NameAndRest(NodeKind kind, std::string_view text) {
    text = TrimBlanks(text);
    const auto wordEnd = std::find_if(text.begin(), text.end(), IsBlank);
    const std::size_t length = static_cast<std::size_t>(wordEnd - text.begin());
    return {kind,
            std::string(text.substr(0, length)),
            std::string(TrimBlanks(text.substr(length))),
            {}};
  }

  void ReadElement() {
    std::string_view tag = ReadUntilOutsideQuotes(">");
    const bool empty = tag.ends_with('/');
    if (empty) tag.remove_suffix(1);
    std::vector<std::string> pieces = SplitTag(tag);
    if (pieces.empty()) Fail("Missing element name");
    std::string name = std::move(pieces.front());
    pieces.erase(pieces.begin());
    Add({NodeKind::Element, std::move(name), {}, std::move(pieces)}, !empty);
  }

  void ReadDocType() {
    const std::size_t found = in_.FindFirstOf(">[", pos_);
    const std::size_t end = std::min(found, in_.size());
    Markup node = NameAndRest(NodeKind::DocType, in_.View(pos_, end - pos_));
    const bool hasSubset = end < in_.size() && in_[end] == '[';
    pos_ = std::min(end + 1, in_.size());
    Add(std::move(node), hasSubset);
  }

  // Reads the node whose "<" has just been consumed.
  void ReadNode() {
    switch (ReadOpening()) {
      case Syntax::Element:
        ReadElement();
        break;
      case Syntax::CData:
        Add({NodeKind::CData, "CData", std::string(ReadUntil("]]>")), {}}, false);
        break;
      case Syntax::Comment:
        Add({NodeKind::Comment, "Comment", std::string(ReadUntil("-->")), {}}, false);
        break;
      case Syntax::Declaration:
        Add({NodeKind::Declaration, "xml", {}, SplitTag(ReadUntilOutsideQuotes("?>"))}, false);
        break;
      case Syntax::StyleSheet:
        Add({NodeKind::StyleSheet,
             "xml-stylesheet",
             std::string(TrimBlanks(ReadUntilOutsideQuotes("?>"))),
             {}},
            false);
        break;
      case Syntax::MarkupDeclaration:
        Add(NameAndRest(NodeKind::MarkupDeclaration, ReadUntilOutsideQuotes(">")), false);
        break;
      case Syntax::DocType:
        ReadDocType();
        break;
      case Syntax::Bang:
        Add({NodeKind::Special, "Special", std::string(ReadUntil(">")), {}}, false);
        break;
      case Syntax::Question:
        Add({NodeKind::Special, "Special", std::string(ReadUntil("?>")), {}}, false);
        break;
    }
  }

  Window in_;
  std::size_t pos_ = 0;
  Handler& handler_;
  // Open elements and document type declarations whose subset is being read.
  std::vector<Open> open_;
  bool sawRoot_ = false;  // a top-level element
};

}  // namespace

void ReadXml(std::string_view text, bool normalizeLineEnds, Handler& handler) {
  XmlInput input(text, normalizeLineEnds);
  Reader(input, handler).Run();
}

}  // namespace kestrune::xml_detail
