/*
 * Converts paths to and from UTF-8 text, and writes files so that a reader finds either the old
 * bytes or the complete new ones. Every write goes first into a sibling part file (the name plus
 * kPartSuffix) through WritePart. WriteIfChanged then renames the part file over the target, while
 * WriteNewFile links it to a name that must still be free. On any failure the part file is removed
 * and PublishError(Failed) is thrown. ReadText and Holds let WriteIfChanged skip a write whose
 * bytes are already in place.
 */
#include "PublishFiles.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "Publisher.h"

namespace kestrune {

namespace fs = std::filesystem;

std::string U8(const fs::path& path) {
  const std::u8string s = path.u8string();
  // Copies the char8_t code units one for one into plain chars, so the std::string holds the same
  // UTF-8 bytes.
  return {s.begin(), s.end()};
}

std::string GenericU8(const fs::path& path) {
  const std::u8string s = path.generic_u8string();
  return {s.begin(), s.end()};
}

fs::path PathOfU8(const std::string& text) {
  // Going through std::u8string makes the path read the bytes as UTF-8 on every platform.
  return fs::path(std::u8string(text.begin(), text.end()));
}

fs::path WithSuffix(const fs::path& path, const char* suffix) {
  fs::path with = path;
  // Unlike operator/, += adds no separator, so "out/Settings.xml" with ".publishing" becomes
  // "out/Settings.xml.publishing", a sibling of the target.
  with += suffix;
  return with;
}

std::string Quoted(const fs::path& path) {
  // Piece by piece: GCC 12 warns wrongly about a literal put before a temporary string.
  std::string quoted = "\"";
  quoted += U8(path);
  quoted += '"';
  return quoted;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file and an unreadable one both give the same empty result as an empty file.
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Holds(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  // The size test comes before reading, so a file of another length is never read. The error_code
  // overloads make an unreadable path simply false.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == bytes.size() &&
         ReadText(path) == bytes;
}

namespace {

// Writes `bytes` into the part file of `path`; with `ownerOnly` its mode is set while it is
// still empty, so the bytes are never readable by others.
fs::path WritePart(const fs::path& path, const std::string& bytes, bool ownerOnly) {
  const fs::path part = WithSuffix(path, kPartSuffix);
  std::error_code ec;
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  // The mode is set before any byte is written. A failure to set it marks the stream failed, which
  // sends it down the removal-and-throw path below.
  if (out && ownerOnly) {
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) out.setstate(std::ios::failbit);
  }
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // close() flushes the buffered bytes, so the check after it also catches a failed flush.
  out.close();
  if (!out) {
    fs::remove(part, ec);
    throw PublishError(PublishError::Kind::Failed, "cannot write " + Quoted(path));
  }
  return part;
}

}  // namespace

bool WriteIfChanged(const fs::path& path, const std::string& bytes) {
  if (Holds(path, bytes)) return false;
  std::error_code ec;
  // Errors here are ignored; a parent that could not be made shows up as a failed write in
  // WritePart, which throws.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const fs::path part = WritePart(path, bytes, false);
  // rename replaces an existing target, so readers see either the old file or the new one.
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    throw PublishError(PublishError::Kind::Failed,
                       "cannot write " + Quoted(path) + ": " + ec.message());
  }
  return true;
}

bool WriteNewFile(const fs::path& path, const std::string& bytes, bool ownerOnly) {
  std::error_code ec;
  // symlink_status also counts a dangling link as taken, where exists() on the path would follow
  // it and miss it.
  if (fs::exists(fs::symlink_status(path, ec))) return false;
  const fs::path part = WritePart(path, bytes, ownerOnly);
  // A link, unlike a rename, fails when the name was taken in the meantime.
  fs::create_hard_link(part, path, ec);
  // ec is saved before remove() reuses it. The part file goes either way: after a link, path still
  // names the bytes.
  const bool taken = ec == std::errc::file_exists;
  const std::error_code linkError = ec;
  fs::remove(part, ec);
  if (taken) return false;
  if (linkError) {
    throw PublishError(PublishError::Kind::Failed,
                       "cannot write " + Quoted(path) + ": " + linkError.message());
  }
  return true;
}

void LinkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Clearing `to` first keeps the link from failing because the name is taken.
  fs::remove(to, ec);
  fs::create_hard_link(from, to, ec);
  // The copy fallback covers file systems, or pairs of folders, where a hard link fails.
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // The failure is kept aside because the remove() below overwrites ec.
    const std::error_code failure = ec;
    fs::remove(to, ec);
    throw PublishError(PublishError::Kind::Failed, "cannot copy " + Quoted(from) + " to " +
                                                       Quoted(to) + ": " + failure.message());
  }
}

}  // namespace kestrune
