/*
 * Builds native paths below the game folder and checks every component of a patch-list name,
 * outermost first, for links or reparse points before anything is written there. PathsOnTheWay
 * cuts the name at each separator and feeds both NoLinkOnTheWay and MakeFoldersOnTheWay. Folders
 * are made one level at a time and checked again once they exist.
 */
#include "GameFolder.h"

#include <vector>

#include "Platform.h"
#include "http/DownloadPool.h"

namespace kestrune {

namespace {

// The native paths of `name`'s components below `folder`, outermost first, the whole name last.
std::vector<std::string> PathsOnTheWay(const std::string& folder, const std::string& name) {
  std::vector<std::string> paths;
  for (std::size_t cut = name.find_first_of("\\/"); cut != std::string::npos;
       cut = name.find_first_of("\\/", cut + 1)) {
    paths.push_back(PathIn(folder, name.substr(0, cut)));
  }
  paths.push_back(PathIn(folder, name));
  return paths;
}

}  // namespace

std::string PathIn(const std::string& folder, const std::string& name) {
  return platform::NativePath(folder + "\\" + name);
}

bool NoLinkOnTheWay(const std::string& folder, const std::string& name) {
  for (const std::string& path : PathsOnTheWay(folder, name)) {
    if (platform::IsLinkOrReparsePoint(path)) return false;
  }
  return true;
}

bool WritesStayInside(const std::string& folder, const std::string& name) {
  const std::string lzma = name + ".lzma";
  // The checks stop at the first name with a link on its way.
  return NoLinkOnTheWay(folder, name) && NoLinkOnTheWay(folder, lzma) &&
         NoLinkOnTheWay(folder, PartialPath(lzma)) &&
         NoLinkOnTheWay(folder, ResumeRecordPath(lzma)) &&
         NoLinkOnTheWay(folder, name + "~kestrune.tmp");
}

bool MakeFoldersOnTheWay(const std::string& folder, const std::string& name) {
  std::vector<std::string> paths = PathsOnTheWay(folder, name);
  // Only the folders are made here, never the file itself.
  paths.pop_back();  // the file itself
  for (const std::string& path : paths) {
    // Checked before anything is made, so a link at this level is never followed.
    if (platform::IsLinkOrReparsePoint(path)) return false;
    if (platform::GetPathKind(path) == platform::PathKind::Missing) platform::CreateFolder(path);
    // Checked again after the make: a level that could not be made, or that something else took
    // meanwhile, is then no real folder and fails here.
    if (platform::IsLinkOrReparsePoint(path) ||
        platform::GetPathKind(path) != platform::PathKind::Directory) {
      return false;
    }
  }
  return true;
}

}  // namespace kestrune
