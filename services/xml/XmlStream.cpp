/*
 * Turns the reader's events into XmlStreamedNode values for ReadXmlNodes, without building a tree.
 * XmlNodeCollector keeps a stack that mirrors the reader's open nodes and marks which of them lie
 * below the root and which are matches. Direct children with one of the asked-for names are
 * recorded into their parent match as they arrive. Matches wait in a queue in the order their
 * start tags were read, and `take` receives them only from the front of that queue once they have
 * ended, which gives pre-order.
 */
#include "xml/XmlStream.h"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "PlatformText.h"
#include "xml/XmlEvents.h"

namespace kestrune {

std::string XmlStreamedNode::Attribute(std::string_view name) const {
  return xml_detail::AttributeOf(attributes_, name);
}

std::string XmlStreamedNode::ChildAttribute(std::size_t child, std::string_view name) const {
  return xml_detail::AttributeOf(children_.at(child), name);
}

// Keeps the matches from the reader's events until they can be handed over in pre-order.
class XmlNodeCollector final : public xml_detail::Handler {
 public:
  XmlNodeCollector(std::string_view name, std::initializer_list<std::string_view> childNames,
                   const std::function<void(XmlStreamedNode&&)>& take)
      : name_(name), childNames_(childNames), take_(take) {}

  void Add(xml_detail::Markup&& node, bool opens) override {
    std::optional<std::size_t> match;
    // A top-level node is never a match. Only the content of the first top-level element is marked
    // as below the root, so a later top-level element or a document type subset is passed over.
    if (open_.empty()) {
      // Only what lies below the first top-level element is searched.
      const bool root = !rootSeen_ && node.kind == xml_detail::NodeKind::Element;
      rootSeen_ = rootSeen_ || root;
      if (opens) open_.push_back({std::nullopt, root});
      return;
    }
    const Open& parent = open_.back();
    if (!parent.belowRoot) {
      if (opens) open_.push_back({std::nullopt, false});
      return;
    }
    if (parent.match) {
      // The first child name that agrees wins, and its index becomes the kind.
      for (std::size_t kind = 0; kind < childNames_.size(); ++kind) {
        if (!platform::SameTextIgnoringCase(node.name, childNames_[kind])) continue;
        // The parent match is still open, so it has not ended and is still queued; `Pending` can
        // find it.
        XmlStreamedNode& match = Pending(*parent.match).node;
        // The attributes are copied, not moved, because the same node may itself match `name`
        // below and take them.
        match.children_.push_back(node.attributes);
        match.childKinds_.push_back(kind);
        break;
      }
    }
    if (platform::SameTextIgnoringCase(node.name, name_)) {
      // Numbers count every match ever queued, so `first_ + pending_.size()` is the next one. A
      // self-closing match is ended at once but still waits behind any earlier match that has not
      // ended.
      match = first_ + pending_.size();
      pending_.push_back({});
      pending_.back().node.attributes_ = std::move(node.attributes);
      pending_.back().ended = !opens;
    }
    if (opens) open_.push_back({match, true});
    HandOverEnded();
  }

  void Close(std::string_view) override {
    const std::optional<std::size_t> match = open_.back().match;
    open_.pop_back();
    if (!match) return;
    Pending(*match).ended = true;
    HandOverEnded();
  }

 private:
  struct Match {
    XmlStreamedNode node;
    bool ended = false;
  };
  struct Open {
    std::optional<std::size_t> match;  // the node is this match
    bool belowRoot = false;            // what it holds lies below the root
  };

  Match& Pending(std::size_t match) { return pending_[match - first_]; }

  // The matches that have ended, in pre-order, up to the first that has not.
  void HandOverEnded() {
    // In <r><a><a/></a></r> with `name` "a", the inner a (number 1) ends first but stays queued
    // until the outer a (number 0) ends. Then 0 and 1 go out in that order.
    while (!pending_.empty() && pending_.front().ended) {
      XmlStreamedNode node = std::move(pending_.front().node);
      pending_.pop_front();
      ++first_;
      take_(std::move(node));
    }
  }

  std::string_view name_;
  std::vector<std::string_view> childNames_;
  const std::function<void(XmlStreamedNode&&)>& take_;
  bool rootSeen_ = false;
  std::vector<Open> open_;
  std::deque<Match> pending_;  // matches not yet handed over; the first is number first_
  std::size_t first_ = 0;
};

void ReadXmlNodes(std::string_view text, XmlLineEnds lineEnds, std::string_view name,
                  std::initializer_list<std::string_view> childNames,
                  const std::function<void(XmlStreamedNode&&)>& take) {
  XmlNodeCollector collector(name, childNames, take);
  xml_detail::ReadXml(text, lineEnds == XmlLineEnds::Normalized, collector);
}

}  // namespace kestrune
