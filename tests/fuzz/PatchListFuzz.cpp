// ReadPatchEntries on arbitrary bytes: the patch list comes from the network. XmlError is the
// one expected failure; anything else escaping, a sanitizer report, or an entry that breaks
// the reader's promises is a finding. The entries are read as a stream, never as a tree: what
// the stream finds (the archives below the root, their attributes and their delta children)
// must be what the document tree of the same text finds, and it must fail where the tree does.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "PatchEntry.h"
#include "xml/LineEnds.h"
#include "xml/XmlDocument.h"
#include "xml/XmlStream.h"

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "promise broken: %s\n", what);
  std::abort();
}

bool LowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

constexpr const char* kArchiveAttributes[] = {"filename", "original", "size", "packed", "sha256"};
constexpr const char* kDeltaAttributes[] = {"from", "to", "sha256", "packed"};
constexpr const char* kChildNames[] = {"delta", "step"};

// What one reader found: each archive's attributes, then each delta child's, or the failure.
struct Found {
  std::vector<std::string> values;
  std::string failure;
};

Found FromTree(std::string_view input) {
  Found found;
  try {
    kestrune::XmlDocument document;
    document.Parse(kestrune::NormalizeLineEnds(input));
    std::vector<kestrune::XmlElement> archives, deltas;
    document.Root().FindElements("archive", archives);
    for (const kestrune::XmlElement& archive : archives) {
      for (const char* name : kArchiveAttributes) found.values.push_back(archive.Attribute(name));
      for (const char* child : kChildNames) {
        archive.Children(child, deltas);
        found.values.push_back(std::string(child) + ": " + std::to_string(deltas.size()));
        for (const kestrune::XmlElement& delta : deltas) {
          for (const char* name : kDeltaAttributes) found.values.push_back(delta.Attribute(name));
        }
      }
    }
  } catch (const kestrune::XmlError& e) {
    found.values.clear();
    found.failure = std::to_string(static_cast<int>(e.kind())) + e.what();
  }
  return found;
}

Found FromStream(std::string_view input) {
  Found found;
  try {
    kestrune::ReadXmlNodes(
        input, kestrune::XmlLineEnds::Normalized, "archive", {"delta", "step"},
        [&found](kestrune::XmlStreamedNode&& archive) {
          for (const char* name : kArchiveAttributes) {
            found.values.push_back(archive.Attribute(name));
          }
          // The tree is asked for each name in turn; the stream hands them over mixed.
          for (std::size_t kind = 0; kind < std::size(kChildNames); ++kind) {
            std::size_t count = 0;
            for (std::size_t i = 0; i < archive.ChildCount(); ++i)
              count += archive.ChildKind(i) == kind;
            found.values.push_back(std::string(kChildNames[kind]) + ": " + std::to_string(count));
            for (std::size_t i = 0; i < archive.ChildCount(); ++i) {
              if (archive.ChildKind(i) != kind) continue;
              for (const char* name : kDeltaAttributes) {
                found.values.push_back(archive.ChildAttribute(i, name));
              }
            }
          }
        });
  } catch (const kestrune::XmlError& e) {
    found.values.clear();
    found.failure = std::to_string(static_cast<int>(e.kind())) + e.what();
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Found tree = FromTree(input), stream = FromStream(input);
  Check(tree.failure == stream.failure, "the stream fails otherwise than the tree");
  Check(tree.values == stream.values, "the stream finds otherwise than the tree");
  try {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (const kestrune::PatchEntry& entry : kestrune::ReadPatchEntries(input)) {
      if (entry.size) Check(*entry.size <= kLargest, "size beyond a file offset");
      if (entry.packed) Check(*entry.packed <= kLargest, "packed beyond a file offset");
      if (!entry.malformed && !entry.sha256.empty()) {
        Check(entry.sha256.size() == 64 && LowerHex(entry.sha256), "sha256 not 64 hex digits");
      }
      if (kestrune::ParseCrc32(entry.original)) Check(entry.original.size() == 8, "crc length");
      for (const kestrune::PatchDelta& step : entry.steps) {
        Check(step.to.size() == 8 && kestrune::ParseCrc32(step.to), "step to");
        Check(step.to != step.from, "a step that makes what it starts from");
      }
      for (const auto* list : {&entry.deltas, &entry.steps}) {
        for (const kestrune::PatchDelta& delta : *list) {
          Check(delta.from.size() == 8 && kestrune::ParseCrc32(delta.from), "delta from");
          Check(delta.sha256.size() == 64 && LowerHex(delta.sha256), "delta sha256");
          Check(delta.packed > 0 && delta.packed <= kLargest, "delta packed");
        }
      }
    }
  } catch (const kestrune::XmlError&) {
  }
  return 0;
}
