/*
 * Loads, looks up and rewrites one game folder's scan cache file. Load opens the file, and Read
 * streams it through CacheReader. Read checks the magic, the folder, the counts and the name
 * order, and compares a CRC-32 of every byte against the trailing four bytes; any failure gives an
 * empty cache. Lookups binary-search the sorted loaded records. Remember and Keep mark each loaded
 * record as carried forward or replaced, and they collect changed records apart. Save runs
 * ForEachSaved twice: once to size and count the output, then again to write the same merged,
 * name-sorted sequence through CacheWriter.
 */
#include "ScanCache.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "CRC32.h"

namespace kestrune {

namespace {

// The first bytes of a cache file; the digit is the layout's version.
constexpr std::string_view kMagic = "KestruneScanCache2\n";
// A name longer than this is no patch-list name of ours; the file is damaged.
constexpr std::uint32_t kMaxName = 4096;
// size, time, device, index; CRC; whether a SHA-256 follows
constexpr std::size_t kRecordFixed = 4 * 8 + 4 + 1;
constexpr std::size_t kSha256Size = sizeof(Sha256Digest::bytes);
// What is read or written at once.
constexpr std::size_t kBuffer = std::size_t{64} << 10;

// Guards the 32-bit name offsets and the 1-based digest indexes of Records::Stored.
std::uint32_t Narrow(std::size_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many scan records to be held");
  }
  return static_cast<std::uint32_t>(value);
}

// Reads `length` bytes of a cache file front to back through a small buffer, summing them.
class CacheReader {
 public:
  // Read passes the file size less four, so the trailing CRC never enters the buffer or the sum.
  CacheReader(platform::File& file, std::uint64_t length) : file_(file), unread_(length) {}

  bool Bytes(void* out, std::size_t count) {
    auto* to = static_cast<char*>(out);
    while (count > 0) {
      // Refills only when the buffer is used up; once the declared length is spent, a read fails
      // rather than reaching the CRC.
      if (at_ == buffer_.size() && !Fill()) return false;
      const std::size_t n = std::min(count, buffer_.size() - at_);
      std::copy_n(buffer_.data() + at_, n, to);
      at_ += n;
      to += n;
      count -= n;
    }
    return true;
  }
  // Little-endian, whatever the machine.
  bool Uint(std::uint64_t& value, int bytes) {
    unsigned char raw[8];
    if (!Bytes(raw, static_cast<std::size_t>(bytes))) return false;
    value = 0;
    // Byte i is shifted by 8*i: the bytes 01 02 give 0x0201.
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{raw[i]} << (8 * i);
    return true;
  }
  bool AppendText(std::string& out, std::size_t length) {
    const std::size_t at = out.size();
    // Reads straight into the grown string; on failure Read returns false and Load discards the
    // whole cache, so a part-filled tail is never used.
    out.resize(at + length);
    return Bytes(out.data() + at, length);
  }
  // Bytes still buffered plus bytes not yet read, that is, what remains before the CRC.
  std::uint64_t left() const { return unread_ + (buffer_.size() - at_); }
  std::uint32_t crc() const { return ~crcRegister_; }

 private:
  bool Fill() {
    if (unread_ == 0) return false;
    // At most 64 KiB per fill, and never past the declared length.
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(unread_, kBuffer)));
    std::size_t got = 0;
    while (got < buffer_.size()) {
      const std::size_t n = file_.Read(buffer_.data() + got, buffer_.size() - got);
      // Zero bytes before the buffer is full means the file shrank since Size was taken, so
      // reading fails.
      if (n == 0) return false;  // cut meanwhile
      got += n;
    }
    // Every byte before the tail passes through here exactly once, so the final sum covers exactly
    // those bytes.
    crcRegister_ = CRC32Update(crcRegister_, buffer_.data(), buffer_.size());
    unread_ -= buffer_.size();
    at_ = 0;
    return true;
  }

  platform::File& file_;
  std::uint64_t unread_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::uint32_t crcRegister_ = 0xFFFFFFFFu;
};

// Writes a cache file through a small buffer, summing what it writes.
class CacheWriter {
 public:
  explicit CacheWriter(platform::File& file) : file_(file) {}

  void Bytes(const void* data, std::size_t count) {
    // Summed as written, so the CRC that Finish writes matches what CacheReader computes on load.
    crcRegister_ = CRC32Update(crcRegister_, data, count);
    buffer_.append(static_cast<const char*>(data), count);
    // Writes out once 64 KiB gather; a smaller remainder waits for Finish.
    if (buffer_.size() >= kBuffer) Flush();
  }
  // Little-endian, whatever the machine.
  void Uint(std::uint64_t value, int bytes) {
    unsigned char raw[8];
    for (int i = 0; i < bytes; ++i) raw[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    Bytes(raw, static_cast<std::size_t>(bytes));
  }
  // The CRC-32 of all written before it, then the end.
  void Finish() {
    const std::uint32_t crc = ~crcRegister_;
    // The CRC is appended little-endian, so it becomes the file's last four bytes.
    Uint(crc, 4);
    Flush();
  }

 private:
  void Flush() {
    file_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  platform::File& file_;
  std::string buffer_;
  std::uint32_t crcRegister_ = 0xFFFFFFFFu;
};

// FNV-1a, 64 bits: the folder's path as a short file name.
std::uint64_t PathHash(const std::string& path) {
  // The 64-bit FNV offset basis and prime: each byte is XORed in, then the hash is multiplied.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

std::string FolderKey(const std::string& gameFolder) {
  char key[20];
  // Zero-padded to 16 hex digits, so every key has the same length; 16 digits plus the terminator
  // fit the 20 bytes.
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(PathHash(gameFolder)));
  return key;
}

std::string ScanCache::FileFor(const std::string& storeFolder, const std::string& gameFolder) {
  return storeFolder + "/scan-" + FolderKey(gameFolder) + ".cache";
}

// --- Records ----------------------------------------------------------------------------------

void ScanCache::Records::Add(std::string_view name, const ScanRecord& record) {
  Stored stored;
  stored.name = Narrow(names_.size());
  stored.nameLength = Narrow(name.size());
  names_ += name;
  Narrow(names_.size());
  stored.crc = record.crc;
  stored.stamp = record.stamp;
  if (record.sha256) {
    sha256s_.push_back(*record.sha256);
    // The stored index is one more than the digest's position, since 0 means none: the first
    // digest is stored as 1.
    stored.sha256 = Narrow(sha256s_.size());
  }
  stored_.push_back(stored);
}

std::string_view ScanCache::Records::Name(std::size_t i) const {
  return std::string_view(names_).substr(stored_[i].name, stored_[i].nameLength);
}

ScanRecord ScanCache::Records::Record(std::size_t i) const {
  const Stored& stored = stored_[i];
  ScanRecord record{stored.stamp, stored.crc, std::nullopt};
  if (stored.sha256 != 0) record.sha256 = sha256s_[stored.sha256 - 1];
  return record;
}

// --- Loading ----------------------------------------------------------------------------------

ScanCache ScanCache::Load(const std::string& file, const std::string& gameFolder) {
  ScanCache cache;
  try {
    platform::File opened = platform::File::OpenRead(file, platform::File::Share::ReadWrite);
    // A failed Read returns a fresh cache, dropping any records already added.
    if (!cache.Read(opened, gameFolder)) return ScanCache();
  } catch (const platform::SystemError&) {
    return ScanCache();
  }
  // One flag per loaded record, all false: nothing is carried into Save until Keep or Remember
  // marks it.
  cache.kept_.assign(cache.loaded_.size(), false);
  cache.overridden_.assign(cache.loaded_.size(), false);
  return cache;
}

bool ScanCache::Read(platform::File& file, const std::string& gameFolder) {
  const std::uint64_t size = file.Size();
  // The smallest intact file holds the magic, the folder length, the count and the CRC, with an
  // empty folder and no records.
  if (size > kScanCacheMaxBytes || size < kMagic.size() + 4 + 4 + 4) return false;
  // The last four bytes are the CRC-32 of all before them: a cut or changed file fails below.
  CacheReader in(file, size - 4);
  std::string magic, folder;
  std::uint64_t folderLength = 0, count = 0;
  // Every record takes at least 4 + kRecordFixed bytes, so a count larger than the remaining bytes
  // allow is refused before the reserve.
  if (!in.AppendText(magic, kMagic.size()) || magic != kMagic || !in.Uint(folderLength, 4) ||
      folderLength > in.left() || !in.AppendText(folder, static_cast<std::size_t>(folderLength)) ||
      folder != gameFolder || !in.Uint(count, 4) || count > in.left() / (4 + kRecordFixed)) {
    return false;
  }
  loaded_.stored_.reserve(static_cast<std::size_t>(count));
  std::string name;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t nameLength = 0, modified = 0, crc = 0, hasSha256 = 0;
    ScanRecord record;
    name.clear();
    if (!in.Uint(nameLength, 4) || nameLength > kMaxName ||
        !in.AppendText(name, static_cast<std::size_t>(nameLength)) ||
        !in.Uint(record.stamp.size, 8) || !in.Uint(modified, 8) ||
        !in.Uint(record.stamp.device, 8) || !in.Uint(record.stamp.index, 8) || !in.Uint(crc, 4) ||
        !in.Uint(hasSha256, 1) || hasSha256 > 1) {
      return false;
    }
    if (hasSha256 == 1 && !in.Bytes(record.sha256.emplace().bytes.data(), kSha256Size)) {
      return false;
    }
    record.stamp.modified = static_cast<std::int64_t>(modified);
    record.crc = static_cast<std::uint32_t>(crc);
    // Save writes each name once, in order: the binary search relies on it.
    if (loaded_.size() > 0 && !(loaded_.Name(loaded_.size() - 1) < name)) return false;
    loaded_.Add(name, record);
  }
  // Every byte before the tail must belong to a record; leftover bytes mean the file is damaged.
  if (in.left() != 0) return false;
  const std::uint32_t computed = in.crc();
  unsigned char tail[4];
  std::size_t got = 0;
  // The tail is read from the file directly, past where the reader stopped, so it is not part of
  // the sum.
  while (got < sizeof tail) {
    const std::size_t n = file.Read(tail + got, sizeof tail - got);
    if (n == 0) return false;
    got += n;
  }
  std::uint64_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= std::uint64_t{tail[i]} << (8 * i);
  return stored == computed;
}

// --- Lookups and changes ----------------------------------------------------------------------

std::optional<std::size_t> ScanCache::IndexOf(std::string_view name) const {
  std::size_t low = 0, high = loaded_.size();
  while (low < high) {
    // Finds the first name not less than `name`; writing the midpoint this way keeps low + high
    // from overflowing.
    const std::size_t middle = low + (high - low) / 2;
    if (loaded_.Name(middle) < name) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < loaded_.size() && loaded_.Name(low) == name) return low;
  return std::nullopt;
}

std::optional<ScanRecord> ScanCache::Find(std::string_view name) const {
  const std::optional<std::size_t> index = IndexOf(name);
  if (!index) return std::nullopt;
  return loaded_.Record(*index);
}

void ScanCache::Remember(std::string_view name, const ScanRecord& record) {
  const std::optional<std::size_t> index = IndexOf(name);
  // What a warm check remembers is mostly what it loaded: that costs a bit, not a record.
  if (index && !overridden_[*index] && loaded_.Record(*index) == record) {
    kept_[*index] = true;
    return;
  }
  // Keeps the loaded record out of Save even when it was also kept.
  if (index) overridden_[*index] = true;
  remembered_.Add(name, record);
}

void ScanCache::Keep(std::string_view name) {
  if (const std::optional<std::size_t> index = IndexOf(name)) kept_[*index] = true;
}

bool ScanCache::Unchanged() const {
  // Needs no remembered record and every loaded record kept; a single untouched loaded name would
  // be dropped by Save.
  return remembered_.size() == 0 &&
         std::all_of(kept_.begin(), kept_.end(), [](bool k) { return k; });
}

// --- Saving -----------------------------------------------------------------------------------

void ScanCache::ForEachSaved(
    const std::function<void(std::string_view, const ScanRecord&)>& take) const {
  // The remembered ones by name, the last of each name taking the place of the others.
  std::vector<std::uint32_t> order(remembered_.size());
  // Sorts indexes rather than records; a stable sort keeps equal names in the order remembered, so
  // the last of each run is the latest.
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return remembered_.Name(a) < remembered_.Name(b);
  });
  std::size_t loaded = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string_view name = remembered_.Name(order[i]);
    // Only the last of a run of equal names is taken.
    if (i + 1 < order.size() && remembered_.Name(order[i + 1]) == name) continue;
    // Merges the two sorted streams: with loaded a, b, c kept and b remembered, this gives loaded
    // a and remembered b; c comes from the loop below.
    for (; loaded < loaded_.size() && loaded_.Name(loaded) <= name; ++loaded) {
      if (kept_[loaded] && !overridden_[loaded] && loaded_.Name(loaded) != name) {
        take(loaded_.Name(loaded), loaded_.Record(loaded));
      }
    }
    take(name, remembered_.Record(order[i]));
  }
  // The loaded records whose names follow every remembered one.
  for (; loaded < loaded_.size(); ++loaded) {
    if (kept_[loaded] && !overridden_[loaded]) take(loaded_.Name(loaded), loaded_.Record(loaded));
  }
}

void ScanCache::Save(const std::string& file, const std::string& gameFolder) const {
  // Header and trailer: magic, folder length, folder, record count and CRC.
  std::uint64_t bytes = kMagic.size() + 4 + gameFolder.size() + 4 + 4;
  std::uint64_t count = 0;
  ForEachSaved([&](std::string_view name, const ScanRecord& record) {
    // Names too long for Read are skipped in both passes, so the count written matches the records
    // that follow.
    if (name.size() > kMaxName) return;
    bytes += 4 + name.size() + kRecordFixed + (record.sha256 ? kSha256Size : 0);
    ++count;
  });
  // Too large to be read back: not worth the disk.
  if (bytes > kScanCacheMaxBytes) return;
  // The second ForEachSaved gives the same sequence as the sizing pass, since nothing between them
  // changes the cache.
  platform::ReplaceFileContentsWith(file, [&](platform::File& opened) {
    CacheWriter out(opened);
    out.Bytes(kMagic.data(), kMagic.size());
    out.Uint(gameFolder.size(), 4);
    out.Bytes(gameFolder.data(), gameFolder.size());
    out.Uint(count, 4);
    ForEachSaved([&out](std::string_view name, const ScanRecord& record) {
      if (name.size() > kMaxName) return;
      out.Uint(name.size(), 4);
      out.Bytes(name.data(), name.size());
      out.Uint(record.stamp.size, 8);
      out.Uint(static_cast<std::uint64_t>(record.stamp.modified), 8);
      out.Uint(record.stamp.device, 8);
      out.Uint(record.stamp.index, 8);
      out.Uint(record.crc, 4);
      out.Uint(record.sha256 ? 1 : 0, 1);
      if (record.sha256) out.Bytes(record.sha256->bytes.data(), kSha256Size);
    });
    // Appends the CRC and writes out the rest of the buffer.
    out.Finish();
  });
}

}  // namespace kestrune
