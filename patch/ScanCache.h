#pragma once
// The verified scan cache: for each listed file of one game folder, the stamp it had when it
// was last summed (size, modification time, identity), the CRC-32 computed then and, for a file
// whose entry had deltas, its SHA-256. A file whose stamp is unchanged is taken as summed
// without reading it. The cache is a small file of its own beside the per-user values, one per
// game folder; whatever is wrong with it (missing, damaged, written for another folder or by
// another version) only makes it empty. Held compactly: the loaded records sorted by name,
// their names in one arena, and apart from them only the records that changed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform.h"
#include "Sha256Digest.h"

namespace kestrune {

// The most of a cache file that is ever read: a larger one is ignored. A record costs its
// name and 41 bytes (73 with a SHA-256), so this holds far more entries than any patch list
// names.
inline constexpr std::uint64_t kScanCacheMaxBytes = std::uint64_t{64} << 20;

struct ScanRecord {
  platform::FileStamp stamp;
  std::uint32_t crc = 0;
  std::optional<Sha256Digest> sha256;  // summed beside the CRC-32, when it was
  bool operator==(const ScanRecord&) const = default;
};

// 16 hex digits of a hash of `gameFolder`'s path: what names the files kept for that folder.
std::string FolderKey(const std::string& gameFolder);

class ScanCache {
 public:
  // The cache file of `gameFolder` in `storeFolder`: "scan-" + 16 hex digits of a hash of the
  // folder's path + ".cache". The file itself names its folder, so a hash collision is caught.
  static std::string FileFor(const std::string& storeFolder, const std::string& gameFolder);

  // The records of `file` when it is an intact cache of `gameFolder` of this version; an empty
  // cache otherwise. Read piece by piece. Never throws for anything about the file.
  static ScanCache Load(const std::string& file, const std::string& gameFolder);

  // The record of the listed name `name` from the loaded file, or none.
  std::optional<ScanRecord> Find(std::string_view name) const;

  // Sets what the next Save writes for `name` (the last one remembered, for a name remembered
  // more than once).
  void Remember(std::string_view name, const ScanRecord& record);
  // Carries the loaded record of `name`, if any, into the next Save, unless one was remembered.
  void Keep(std::string_view name);

  // Writes the remembered and kept records, sorted by name, as the cache of `gameFolder`: into
  // a temporary file beside `file`, flushed, then renamed over it. Throws platform::SystemError.
  void Save(const std::string& file, const std::string& gameFolder) const;

  // Whether the next Save would write what was loaded (a warm check then writes nothing).
  bool Unchanged() const;

  std::size_t loadedCount() const { return loaded_.size(); }

 private:
  // Records with their names in one arena, in the order added.
  class Records {
   public:
    void Add(std::string_view name, const ScanRecord& record);
    std::size_t size() const { return stored_.size(); }
    std::string_view Name(std::size_t i) const;
    ScanRecord Record(std::size_t i) const;

   private:
    struct Stored {
      std::uint32_t name = 0;  // in names_
      std::uint32_t nameLength = 0;
      std::uint32_t crc = 0;
      platform::FileStamp stamp;
      std::uint32_t sha256 = 0;  // 1 + its index in sha256s_; 0: none
    };
    std::vector<Stored> stored_;
    std::string names_;
    std::vector<Sha256Digest> sha256s_;
    friend class ScanCache;
  };

  // The loaded record named `name`, by binary search.
  std::optional<std::size_t> IndexOf(std::string_view name) const;
  // Reads the records of an open cache file; false when it is no intact cache of `gameFolder`.
  bool Read(platform::File& file, const std::string& gameFolder);
  // Hands `take` each record the next Save writes, in the order of their names.
  void ForEachSaved(const std::function<void(std::string_view, const ScanRecord&)>& take) const;

  Records loaded_;                // sorted by name, each name once
  std::vector<bool> kept_;        // by loaded record: carried into the next Save
  std::vector<bool> overridden_;  // by loaded record: another record of its name was remembered
  Records remembered_;            // other than the loaded ones, in the order remembered
};

}  // namespace kestrune
