#include "PublishWrite.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "Limits.h"
#include "Platform.h"
#include "PublishFiles.h"
#include "PublishPack.h"
#include "ReleaseSigning.h"
#include "Utf8.h"
#include "http/RateText.h"
#include "sign/KeysDocument.h"

namespace kestrune {

namespace fs = std::filesystem;
using Kind = PublishError::Kind;

namespace {

// Signs each output right after writing it, all with the one serial of the run.
class Signer {
 public:
  Signer(const minisign::SecretKey& key, const fs::path& outDir, std::uint64_t serial)
      : key_(key), outDir_(outDir), serial_(serial), time_(UnixSecondsNow()) {}

  // Writes `signature` (default: beside `file`) over `bytes`, naming `name` (default: the
  // file's own name). Unchanged files are signed too, so every file carries the serial.
  void Sign(const fs::path& file, const std::string& bytes, std::string name = {},
            std::optional<fs::path> signature = {}) {
    if (name.empty()) name = U8(file.filename());
    if (!signature) signature = WithSuffix(file, kSignatureSuffix);
    WriteIfChanged(*signature, ReleaseSignature(key_, bytes, name, serial_, time_));
    written_.push_back(GenericU8(signature->lexically_relative(outDir_)));
  }
  const std::vector<std::string>& written() const { return written_; }

 private:
  const minisign::SecretKey& key_;
  fs::path outDir_;
  std::uint64_t serial_;
  std::int64_t time_;
  std::vector<std::string> written_;
};

// A list or the launcher as the summary names it: its path in the output folder.
std::string OutputName(const Layout& l, const fs::path& path) {
  return GenericU8(path.lexically_relative(l.out));
}

// Whether each output would change, without writing it.
std::vector<PublishSummary::Output> WouldChange(const Layout& l, const RunOutputs& o) {
  std::vector<PublishSummary::Output> outputs;
  for (const fs::path& path : l.lists)
    outputs.push_back({OutputName(l, path), !Holds(path, o.listXml)});
  if (l.updater) outputs.push_back({kUpdaterName, !Holds(*l.updater, o.updater)});
  outputs.push_back({"Settings.xml", !Holds(l.settings, o.settingsXml)});
  return outputs;
}

// The signatures a signed run writes, as Signer names them.
std::vector<std::string> PlannedSignatures(const Layout& l,
                                           const std::vector<CarriedOver>& carried) {
  std::vector<std::string> names;
  auto add = [&](const fs::path& signature) {
    names.push_back(GenericU8(signature.lexically_relative(l.out)));
  };
  for (const fs::path& path : l.lists) add(WithSuffix(path, kSignatureSuffix));
  for (const CarriedOver& c : carried) {
    if (c.vouched) add(WithSuffix(c.file, kSignatureSuffix));
  }
  if (l.updaterSignature) add(*l.updaterSignature);
  add(WithSuffix(l.settings, kSignatureSuffix));
  return names;
}

// The new .lzma files replace the old ones only once all are packed: a failed run leaves the
// previous patch set as it was.
void PlaceParts(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    std::error_code ec;
    if (e.pack) fs::rename(PartName(e), e.target, ec);
    for (const std::vector<Delta>* made : {&e.deltas, &e.steps}) {
      for (const Delta& d : *made) {
        if (!ec && d.fresh) fs::rename(PartName(d), d.target, ec);
      }
    }
    if (ec) {
      DiscardParts(entries);
      throw PublishError(Kind::Failed, "cannot write " + Quoted(e.target) + ": " + ec.message());
    }
  }
}

// Renames the packed files into place, then writes the lists and the settings document, each
// followed by its signature when `signer` is given.
std::vector<PublishSummary::Output> CommitOutputs(const Layout& l,
                                                  const std::vector<Entry>& entries,
                                                  const RunOutputs& o, Signer* signer) {
  PlaceParts(entries);
  // The lists go out only once every file they name is in place.
  std::vector<PublishSummary::Output> outputs;
  for (const fs::path& path : l.lists) {
    outputs.push_back({OutputName(l, path), WriteIfChanged(path, o.listXml)});
    if (signer) signer->Sign(path, o.listXml);
  }
  // So that every file the settings document names carries the serial it does.
  for (const CarriedOver& c : o.carried) {
    if (signer && c.vouched) signer->Sign(c.file, c.bytes);
  }
  // The launcher before the document that announces its digest.
  if (l.updater) outputs.push_back({kUpdaterName, WriteIfChanged(*l.updater, o.updater)});
  if (signer && l.updaterSignature) {
    signer->Sign(l.updater.value_or(l.out / l.updaterName), o.updater, l.updaterName,
                 l.updaterSignature);
  }
  outputs.push_back({"Settings.xml", WriteIfChanged(l.settings, o.settingsXml)});
  if (signer) signer->Sign(l.settings, o.settingsXml);
  return outputs;
}

// An unsigned run's outputs that it changed beside a signature that no longer matches.
std::vector<std::string> StaleSignatures(const Layout& l,
                                         const std::vector<PublishSummary::Output>& outputs) {
  std::vector<std::string> stale;
  std::vector<fs::path> files = l.lists;
  if (l.updater) files.push_back(*l.updater);
  files.push_back(l.settings);
  for (const fs::path& file : files) {
    const std::string name = file == l.settings ? "Settings.xml" : OutputName(l, file);
    const bool changed = std::any_of(outputs.begin(), outputs.end(), [&](const auto& output) {
      return output.name == name && output.written;
    });
    const fs::path signature = WithSuffix(file, kSignatureSuffix);
    std::error_code ec;
    if (changed && fs::exists(signature, ec)) {
      stale.push_back(GenericU8(signature.lexically_relative(l.out)));
    }
  }
  return stale;
}

}  // namespace

std::string ReadUpdater(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw PublishError(Kind::Refused, "the updater " + Quoted(path) + " is not a readable file");
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0) {
    throw PublishError(Kind::Refused, "the updater " + Quoted(path) + " is empty");
  }
  if (size > static_cast<std::uintmax_t>(limits::kUpdaterBody)) {
    throw PublishError(Kind::Refused, "the updater " + Quoted(path) + " is larger than the " +
                                          std::to_string(limits::kUpdaterBody >> 20) +
                                          " MiB a launcher takes");
  }
  std::string bytes = ReadText(path);
  if (bytes.size() != size) {
    throw PublishError(Kind::Failed, "cannot read the updater " + Quoted(path));
  }
  return bytes;
}

std::string PatchListXml(const std::vector<Entry>& entries) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patchlist>\n";
  for (const Entry& e : entries) {
    // The launcher installs a file only when its unpacked data matches all of these, and
    // reads no more of a .lzma than `packed`.
    xml += "  <archive filename=\"" + EscapeXml(e.name) + "\" original=\"" + e.crc + "\" size=\"" +
           std::to_string(e.size) + "\" packed=\"" + std::to_string(e.packedSize) + "\" sha256=\"" +
           e.sha256 + "\"";
    if (e.deltas.empty() && e.steps.empty()) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    // Launchers that know no deltas read only the attributes above.
    for (const Delta& d : e.deltas) {
      xml += "    <delta from=\"" + d.from + "\" sha256=\"" + d.sha256 + "\" packed=\"" +
             std::to_string(d.packed) + "\"/>\n";
    }
    for (const Delta& s : e.steps) {
      xml += "    <step from=\"" + s.from + "\" to=\"" + s.to + "\" sha256=\"" + s.sha256 +
             "\" packed=\"" + std::to_string(s.packed) + "\"/>\n";
    }
    xml += "  </archive>\n";
  }
  xml += "</patchlist>\n";
  return xml;
}

std::vector<CarriedOver> CarriedOverOutputs(const Layout& l, const PublishOptions& o) {
  std::vector<CarriedOver> carried;
  if (!o.signingKey) return carried;
  std::vector<fs::path> files = l.current;
  if (l.other) files.push_back(*l.other);
  if (o.updaterFile.empty() && o.updaterUrl.empty()) files.push_back(l.out / kUpdaterName);
  for (const fs::path& file : files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    CarriedOver c{file, ReadText(file)};
    // Only what this key signed before is signed again: a file of unknown origin stays
    // unvouched.
    try {
      minisign::Verify(o.signingKey->Public(), ReadText(WithSuffix(file, kSignatureSuffix)),
                       c.bytes);
      c.vouched = true;
    } catch (const minisign::SignatureError&) {
    }
    carried.push_back(std::move(c));
  }
  return carried;
}

void NoteUnsigned(const std::vector<CarriedOver>& carried, PublishSummary& summary) {
  for (const CarriedOver& c : carried) {
    if (!c.vouched) summary.unsignedFiles.push_back(U8(c.file.filename()));
  }
}

void DescribeOutputs(const Layout& l, const RunOutputs& outputs, const PublishOptions& o,
                     PublishSummary& summary) {
  summary.outputs = WouldChange(l, outputs);
  if (o.signingKey) summary.signatures = PlannedSignatures(l, outputs.carried);
}

void WriteOutputs(const Layout& l, const std::vector<Entry>& entries, const RunOutputs& outputs,
                  const PublishOptions& o, PublishSummary& summary) {
  std::optional<Signer> signer;
  if (o.signingKey) {
    // Stored before any signature carries it: a failed run uses up its serial rather than
    // handing the next run one that launchers may have seen already.
    StoreSerial(l.out, summary.serial);
    signer.emplace(*o.signingKey, l.out, summary.serial);
  }
  summary.outputs = CommitOutputs(l, entries, outputs, signer ? &*signer : nullptr);
  if (signer) {
    summary.signatures = signer->written();
  } else {
    summary.staleSignatures = StaleSignatures(l, summary.outputs);
  }
}

std::vector<std::string> Drop(const fs::path& files, const std::map<std::string, fs::path>& stale) {
  std::vector<std::string> dropped;
  std::error_code ec;
  for (const auto& [name, path] : stale) {
    if (fs::remove(path, ec)) dropped.push_back(name);
  }
  if (!fs::is_directory(files, ec)) return dropped;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory()) {
      folders.push_back(it->path());
    } else if (U8(it->path()).ends_with(kPartSuffix)) {
      fs::remove(it->path(), ec);
    }
  }
  // Deepest first, so a parent sees its children gone.
  std::sort(folders.rbegin(), folders.rend());
  for (const fs::path& folder : folders) {
    if (fs::is_empty(folder, ec)) fs::remove(folder, ec);
  }
  return dropped;
}

std::string EscapeXml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F)
        throw PublishError(Kind::Refused, "a control character cannot be written");
      switch (b) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const platform::Utf8Char c = platform::DecodeUtf8(s, i);
    if (!c.valid) throw PublishError(Kind::Refused, "the text is not UTF-8");
    if (c.code > 0xFFFE) {
      throw PublishError(Kind::Refused, "a character above U+FFFE cannot be written");
    }
    out += "&#" + std::to_string(c.code) + ";";
    i += c.length;
  }
  return out;
}

namespace {

// The <mirrors> element of the settings document: each mirror serves a copy of the output
// folder, laid out as it is.
std::string MirrorsXml(const std::vector<std::string>& mirrors) {
  if (mirrors.empty()) return {};
  std::string xml = "  <mirrors>\n";
  for (const std::string& mirror : mirrors) {
    const std::string base = BaseUrl(mirror);
    xml += "    <mirror folder=\"" + EscapeXml(base + "/" + kFilesFolder + "/") + "\" lists=\"" +
           EscapeXml(base + "/") + "\"/>\n";
  }
  return xml + "  </mirrors>\n";
}

// What the settings document says beyond the launcher's first values, each only when asked for.
std::string OptionalSettings(const PublishOptions& o) {
  const std::string base = BaseUrl(o.baseUrl);
  auto element = [](const std::string& name, const std::string& value) {
    return "  <" + name + ">" + value + "</" + name + ">\n";
  };
  std::string xml =
      (o.parallelDownloads ? element("parallelDownloads", std::to_string(*o.parallelDownloads))
                           : std::string()) +
      (o.maxRate ? element("maxRate", http::RateText(*o.maxRate)) : std::string()) +
      MirrorsXml(o.mirrors);
  if (o.preload) {
    // The start-up run's list, as on patch day: the critical one unless only the normal is.
    const char* list = o.lists == PatchLists::NormalOnly ? kPatchListName : kCriticalPatchListName;
    const std::string folder = base + "/" + kPreloadFolder + "/";
    xml += element("preloadPatchlistURL", EscapeXml(folder + list)) +
           element("preloadPatchListFolder", EscapeXml(folder + kFilesFolder + "/"));
  }
  if (o.fileByFileWhenShort) xml += element("fileByFileWhenShort", "true");
  return xml;
}

}  // namespace

std::string SettingsXml(const PublishOptions& o, const std::string& updaterSha256,
                        const std::optional<PublishedList>& normal,
                        const std::optional<PublishedList>& critical) {
  const std::string base = BaseUrl(o.baseUrl);
  const std::string updater = o.updaterUrl.empty() ? base + "/" + kUpdaterName : o.updaterUrl;
  auto element = [](const std::string& name, const std::string& value,
                    const std::optional<PublishedList>& list = {}) {
    const std::string stamp =
        list ? " sha256=\"" + list->sha256 + "\" size=\"" + std::to_string(list->size) + "\""
             : std::string();
    return "  <" + name + stamp + ">" + value + "</" + name + ">\n";
  };
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  // Values sit directly between their tags: the launcher reads blanks as part of them.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n" +
         element("version", std::to_string(o.version)) +
         element("patchlistURL", EscapeXml(base + "/" + kPatchListName), normal) +
         element("criticalPatchlistURL", EscapeXml(base + "/" + kCriticalPatchListName), critical) +
         element("patchListFolder", EscapeXml(base + "/" + kFilesFolder + "/")) +
         element("updaterURL", EscapeXml(updater)) +
         (updaterSha256.empty() ? std::string() : element("updaterSHA256", updaterSha256)) +
         element("criticalVersion", std::to_string(o.criticalVersion)) +
         element("autoStartClient", flag(o.autoStartClient)) +
         element("doubleRunCheck", flag(o.doubleRunCheck)) +
         element("closeUpdaterAfterStartinGame", flag(o.closeUpdaterAfterStartinGame)) +
         OptionalSettings(o) + "</settings>\n";
}

}  // namespace kestrune
