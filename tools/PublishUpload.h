#pragma once
// kestrune-publish upload: copies a patch set with rclone to the places that serve it, in the
// order that never shows a starting launcher a list naming a missing file, settings naming a
// missing list, or a signature by a key no keys document it can read lists: the keys documents,
// files/, the lists, the new launcher, the settings, and the deletions last, each stage done on
// every remote before the next begins on any.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrune {

// What an output folder holds, as the upload needs it. Paths are relative to the folder, with
// "/" between their parts.
struct PatchSetContents {
  // Every regular file, except hidden ones and those still being written.
  std::set<std::string> files;
  // The lists it holds, in the order they go up.
  std::vector<std::string> lists;
  // Below files/: each .lzma and .zst the lists name, with the first list naming it.
  std::map<std::string, std::string> named;
  // A pre-load's lists (below preload/), in the order they go up; none without a pre-load.
  std::vector<std::string> preloadLists;
  // Below preload/files/: each .lzma and .zst the pre-load's lists name, with the first list
  // naming it; not the .lzma of a file that the lists name with the same content, which
  // files/ serves.
  std::map<std::string, std::string> preloadNamed;
  // The folder had a pre-load once (kPreloadMarkName): the remotes may still hold one.
  bool preloaded = false;
};

// The stages of a release, and of a pre-load announced beside the current release.
enum class UploadStage {
  Keys,  // the keys documents, before anything signed by the keys they list
  Files,
  Lists,
  Launcher,
  Settings,
  Deletions,
  PreloadFiles,
  PreloadLists,
  CurrentSignatures,
  PreloadDeletions,
};

// One rclone run: its arguments after the program name.
struct RcloneRun {
  std::vector<std::string> arguments;
  // rclone's "directory not found" counts as done: a remote without files/ has nothing stale.
  bool missingFolderIsDone = false;
};

// One stage on one remote.
struct UploadStep {
  UploadStage stage = UploadStage::Files;
  std::string remote;
  std::string what;  // for the progress line and the error, e.g. "the lists (patchlist.xml)"
  std::vector<RcloneRun> runs;
};

struct UploadPlan {
  // One path below files/ a line, for --files-from-raw; below preload/files/ for a pre-load.
  std::string sendList;
  // One rclone filter a line, for the deletions' --exclude-from; likewise.
  std::string keepList;
  std::vector<UploadStep> steps;
};

// The suffix under which a document goes up before it is moved over its real name.
inline constexpr const char* kStagingSuffix = ".kestrune-upload";

// Reads what `outDir` holds and what its lists name. Throws PublishError: BadOptions when it is
// no folder or no patch set (no pts/Settings.xml, or neither list); Failed when a list does not
// read or names a path that leaves files/.
PatchSetContents ReadPatchSet(const std::filesystem::path& outDir);

// The steps that upload `set` from `outDir` to every remote, in order; no deletions under
// files/ unless `set` holds both lists. With a pre-load, its files, its lists, the current
// lists' signatures, the launcher, the settings and the deletions under preload/files/; else
// the release's, and once `set` is preloaded the remote preload/ goes with the deletions.
// `sendListPath` and `keepListPath` are where the caller writes the plan's sendList and
// keepList. Pure. Throws PublishError(Failed) when a file a list names is not in `set`.
UploadPlan PlanUpload(const PatchSetContents& set, const std::string& outDir,
                      const std::vector<std::string>& remotes, const std::string& sendListPath,
                      const std::string& keepListPath);

// `path` below `remote`: an rclone remote ("name:bucket", ":webdav,url=...:") or a local folder.
std::string RemotePath(const std::string& remote, const std::string& path);

// An rclone filter that matches exactly the path `path` (relative to the filtered folder).
std::string FilterPattern(const std::string& path);

// Uploads `outDir` to each remote with the rclone found in PATH, a line a step on the standard
// output. Throws PublishError: BadOptions as ReadPatchSet; Failed when rclone is not installed
// or a step fails, naming the step and the remote (what players see is then still consistent,
// and the same call finishes the upload).
void Upload(const std::string& outDir, const std::vector<std::string>& remotes);

}  // namespace kestrune
