#pragma once
// The staging place of a game folder: the folder kStageFolderName in it, where a patch run
// gathers every file of the new release, checked, before one commit installs them all. A file
// is staged under a key of what the list vouches for (name, CRC-32, size, SHA-256), so that
// whichever run or list wants that very file later finds it; an index beside the files keeps
// the stamp each had when it was staged, so that a file changed since is not taken.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "PatchEntry.h"
#include "Platform.h"

namespace kestrune {

// The commit's journal in the staging folder (see StageCommit).
inline constexpr std::string_view kStageJournalName = "journal";

class StagedFiles {
 public:
  // The staging place of `gameFolder`, with what its index says; nothing is made or written yet.
  explicit StagedFiles(std::string gameFolder);

  // The native path of the staging folder of `gameFolder`.
  static std::string FolderOf(const std::string& gameFolder);
  // 32 hex digits for what `entry` vouches for.
  static std::string KeyOf(const PatchEntry& entry);
  // The native path of the staging folder, and of the file staged under `key` in it.
  const std::string& Folder() const { return folder_; }
  std::string PathOf(const std::string& key) const;

  // Makes the staging folder when it is missing. Throws platform::SystemError when it cannot be
  // made, or a link or anything but a folder stands there.
  void Prepare() const;
  // Whether the file of `entry` is staged and unchanged since (its stamp is the one indexed).
  bool Holds(const PatchEntry& entry) const;
  // The stamp indexed for `key`, when it is.
  std::optional<platform::FileStamp> StampOf(const std::string& key) const;
  // Indexes the file just staged for `entry`, at once: a run killed a moment later does not
  // fetch it again. Any thread. Throws platform::SystemError; a record that is not written only
  // costs a later run that file's download.
  void Staged(const PatchEntry& entry) const;
  // Removes whatever is in the staging folder that is not of a key of `wanted` (leftovers of
  // unpackings and commits among it), and the folder once nothing is left; the index keeps only
  // the wanted. Never throws for what cannot be removed.
  void Prune(const std::set<std::string>& wanted);
  // Prune after an install took the files of `keys`: the rest indexed stays.
  void Installed(const std::set<std::string>& keys);

 private:
  void LoadIndex();
  void SaveIndex() const;
  std::string IndexPath() const;

  std::string folder_;
  mutable std::mutex mutex_;  // the unpack threads index what they stage
  mutable std::map<std::string, platform::FileStamp> index_;
};

}  // namespace kestrune
