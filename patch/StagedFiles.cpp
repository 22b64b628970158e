/*
 * Stages each entry's file in the game folder's staging folder under a key hashed from its
 * filename, original, size and sha256, and keeps an index file of each key's stamp at staging
 * time. The constructor loads the index; Staged appends to it, Holds accepts a file only while its
 * stamp still matches, and Prune rewrites or removes it. Unpack threads share index_, so reaches
 * into it take mutex_.
 */
#include "StagedFiles.h"

#include <charconv>
#include <sstream>
#include <string_view>
#include <vector>

#include "GameFolder.h"
#include "PatchNames.h"
#include "hash/Sha256.h"

namespace kestrune {

namespace {

constexpr std::string_view kIndexName = "staged";
// A key is the first 32 characters of the entry's hex digest.
constexpr std::size_t kKeyLength = 32;
// Far beyond the index of the longest list.
constexpr std::uint64_t kLongestIndex = std::uint64_t{256} << 20;

// Space-separated key, size, modified, device and index; LoadIndex keeps a line only when its
// closing newline was written.
std::string IndexLine(const std::string& key, const platform::FileStamp& stamp) {
  return key + ' ' + std::to_string(stamp.size) + ' ' + std::to_string(stamp.modified) + ' ' +
         std::to_string(stamp.device) + ' ' + std::to_string(stamp.index) + '\n';
}

template <typename Number>
bool ReadNumber(std::istringstream& in, Number& value) {
  std::string word;
  if (!(in >> word)) return false;
  // The whole word must be a number in Number's range: "12x" stops at 'x' and is refused.
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && end == word.data() + word.size();
}

bool IsKey(std::string_view word) {
  // Only 32 lower-case hex digits: "staged" or "journal" never qualify.
  return word.size() == kKeyLength &&
         word.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

StagedFiles::StagedFiles(std::string gameFolder) : folder_(FolderOf(gameFolder)) {
  LoadIndex();
}

std::string StagedFiles::FolderOf(const std::string& gameFolder) {
  return PathIn(gameFolder, std::string(kStageFolderName));
}

std::string StagedFiles::KeyOf(const PatchEntry& entry) {
  Sha256 sha256;
  // A missing size hashes as an empty field, so it keys apart from a size of 0, which hashes as
  // "0".
  const std::string size = entry.size ? std::to_string(*entry.size) : std::string();
  for (const std::string* field : {&entry.filename, &entry.original, &size, &entry.sha256}) {
    // The terminating zero keeps the fields apart.
    sha256.Update(field->c_str(), field->size() + 1);
  }
  return sha256.HexDigest().substr(0, kKeyLength);
}

std::string StagedFiles::PathOf(const std::string& key) const {
  return platform::ChildPath(folder_, key);
}

std::string StagedFiles::IndexPath() const {
  return platform::ChildPath(folder_, std::string(kIndexName));
}

void StagedFiles::Prepare() const {
  if (platform::IsLinkOrReparsePoint(folder_)) {
    throw platform::SystemError("The staging folder " + folder_ + " is a link.", 0, "");
  }
  if (platform::GetPathKind(folder_) == platform::PathKind::Missing) {
    platform::CreateFolder(folder_);
  }
  // Checked again after creating: whatever then stands there must be a plain folder, not a link.
  if (platform::IsLinkOrReparsePoint(folder_) ||
      platform::GetPathKind(folder_) != platform::PathKind::Directory) {
    throw platform::SystemError("The staging folder " + folder_ + " cannot be made.", 0, "");
  }
}

void StagedFiles::LoadIndex() {
  std::string text;
  try {
    if (platform::IsLinkOrReparsePoint(folder_)) return;
    text = platform::ReadFileContents(IndexPath(), kLongestIndex);
  } catch (const platform::SystemError&) {
    return;  // no index: nothing is staged
  }
  std::istringstream lines(text);
  // A line cut short by a killed run is no record: its file comes again.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string key;
    platform::FileStamp stamp;
    if (in >> key && IsKey(key) && ReadNumber(in, stamp.size) && ReadNumber(in, stamp.modified) &&
        ReadNumber(in, stamp.device) && ReadNumber(in, stamp.index) && lines.good()) {
      // A key indexed twice keeps its later line, since Staged appends instead of rewriting.
      index_[key] = stamp;
    }
  }
}

bool StagedFiles::Holds(const PatchEntry& entry) const {
  const std::string key = KeyOf(entry);
  const std::optional<platform::FileStamp> indexed = StampOf(key);
  if (!indexed) return false;
  try {
    const std::string path = PathOf(key);
    if (platform::IsLinkOrReparsePoint(path)) return false;
    // Held only while the current stamp equals the indexed one; a system error means not held.
    return platform::File::OpenRead(path, platform::File::Share::ReadWrite).Stamp() == *indexed;
  } catch (const platform::SystemError&) {
    return false;
  }
}

std::optional<platform::FileStamp> StagedFiles::StampOf(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

void StagedFiles::Staged(const PatchEntry& entry) const {
  const std::string key = KeyOf(entry);
  // Read before locking, so opening the file holds up no other thread.
  const platform::FileStamp stamp =
      platform::File::OpenRead(PathOf(key), platform::File::Share::ReadWrite).Stamp();
  const std::lock_guard lock(mutex_);
  index_[key] = stamp;
  const std::string line = IndexLine(key, stamp);
  // Appended while the lock is held, so lines from several unpack threads never interleave.
  platform::File::OpenForAppend(IndexPath()).Write(line.data(), line.size());
}

void StagedFiles::SaveIndex() const {
  std::string text;
  for (const auto& [key, stamp] : index_) text += IndexLine(key, stamp);
  platform::ReplaceFileContents(IndexPath(), text);
}

void StagedFiles::Installed(const std::set<std::string>& keys) {
  std::set<std::string> rest;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [key, stamp] : index_) {
      if (keys.count(key) == 0) rest.insert(key);
    }
  }
  // Called after the lock is released: Prune locks mutex_ itself, and std::mutex is not recursive.
  Prune(rest);
}

void StagedFiles::Prune(const std::set<std::string>& wanted) {
  if (platform::IsLinkOrReparsePoint(folder_) ||
      platform::GetPathKind(folder_) != platform::PathKind::Directory) {
    return;
  }
  std::vector<std::string> names;
  try {
    names = platform::FolderNames(folder_);
  } catch (const platform::SystemError&) {
    return;
  }
  bool anyLeft = false;
  for (const std::string& name : names) {
    if (name == kIndexName || name == kStageJournalName) continue;
    // A staged file, or what its unpacking or a commit left beside it, begins with its key.
    const std::string key = name.substr(0, kKeyLength);
    if (IsKey(key) && wanted.count(key) != 0) {
      anyLeft = true;
    } else if (!platform::RemoveFile(platform::ChildPath(folder_, name))) {
      anyLeft = true;
    }
  }
  const std::lock_guard lock(mutex_);
  const std::size_t before = index_.size();
  std::erase_if(index_, [&wanted](const auto& item) { return wanted.count(item.first) == 0; });
  // The folder goes only when emptied and no commit journal waits in it.
  if (!anyLeft && platform::GetPathKind(platform::ChildPath(
                      folder_, std::string(kStageJournalName))) == platform::PathKind::Missing) {
    platform::RemoveFile(IndexPath());
    platform::RemoveFolder(folder_);
    return;
  }
  if (index_.size() != before) {
    try {
      SaveIndex();
    } catch (const platform::SystemError&) {
    }
  }
}

}  // namespace kestrune
