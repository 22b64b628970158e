#include "PublishUpload.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <random>
#include <system_error>

#include "KeysFolder.h"
#include "PatchEntry.h"
#include "PatchNames.h"
#include "Platform.h"
#include "PublishFiles.h"
#include "PublishPreload.h"
#include "Publisher.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsPath = "pts/Settings.xml";
constexpr const char* kSignatureSuffix = ".minisig";
// rclone's exit code for a folder that is not there.
constexpr int kRcloneNoFolder = 3;
// Revalidated at every use, files/ too: a changed game file keeps its .lzma name, so a cache
// that kept a .lzma for longer would hand out the old content under the new list.
const std::vector<std::string> kCommonFlags = {"--header-upload", "Cache-Control: no-cache",
                                               "--quiet"};

bool Hidden(const std::string& name) {
  return name.starts_with('.') || name.ends_with(kPartSuffix) || name.ends_with(kStagingSuffix);
}

std::vector<std::string> WithCommonFlags(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), kCommonFlags.begin(), kCommonFlags.end());
  return arguments;
}

// A list's files by name, each with its content as "CRC SIZE SHA256".
using Contents = std::map<std::string, std::string>;

std::string ContentOf(const PatchEntry& e) {
  return e.original + " " + (e.size ? std::to_string(*e.size) : "?") + " " + e.sha256;
}

// The paths below the files folder of the .lzma, the deltas and the steps `list` (its text)
// names, added to `named`, each file's content to `contents`; not the .lzma of a file that
// `current` has with the same content.
void AddNamed(const std::string& list, const std::string& text,
              std::map<std::string, std::string>& named, Contents& contents,
              const Contents& current = {}) {
  std::vector<PatchEntry> entries;
  try {
    entries = ReadPatchEntries(text);
  } catch (const std::exception& error) {
    throw PublishError(PublishError::Kind::Failed,
                       list + " does not read as a patch list: " + error.what());
  }
  for (const PatchEntry& e : entries) {
    contents.emplace(e.filename, ContentOf(e));
    const auto served = current.find(e.filename);
    std::vector<std::string> names;
    if (served == current.end() || served->second != ContentOf(e)) {
      names.push_back(e.filename + ".lzma");
    }
    for (const PatchDelta& d : e.deltas) names.push_back(DeltaName(e.filename, d.from));
    for (const PatchDelta& s : e.steps) names.push_back(DeltaName(e.filename, s));
    for (std::string name : names) {
      // Checked as the launcher checks it: nothing the upload sends or keeps lies outside files/.
      if (const std::string problem = PatchNameProblem(name); !problem.empty()) {
        throw PublishError(PublishError::Kind::Failed,
                           list + " names \"" + name + "\", which has " + problem);
      }
      std::replace(name.begin(), name.end(), '\\', '/');
      named.emplace(name, list);
    }
  }
}

// Stages each document under its staging name, then moves each over its real name, in order:
// a reader never sees a part of one, and a file and its signature change one right after the
// other.
std::vector<RcloneRun> Replace(const std::string& outDir, const std::string& remote,
                               const std::vector<std::string>& documents) {
  std::vector<RcloneRun> runs;
  for (const std::string& d : documents) {
    // Sent whatever the remote holds under the staging name: a leftover of an earlier run must
    // never be moved into place.
    runs.push_back({WithCommonFlags({"copyto", U8(PathOfU8(outDir) / PathOfU8(d)),
                                     RemotePath(remote, d + kStagingSuffix), "--no-check-dest"})});
  }
  for (const std::string& d : documents) {
    // Without --no-check-dest rclone deletes the document before the move, and players would
    // find it missing meanwhile; its WebDAV backend then asks the server not to overwrite,
    // which the header lifts, so the server's MOVE replaces it in one rename.
    runs.push_back(
        {WithCommonFlags({"moveto", RemotePath(remote, d + kStagingSuffix), RemotePath(remote, d),
                          "--no-check-dest", "--header", "Overwrite: T"})});
  }
  return runs;
}

// Each document followed by its signature when the folder holds one.
std::vector<std::string> WithSignatures(const PatchSetContents& set,
                                        const std::vector<std::string>& documents) {
  std::vector<std::string> out;
  for (const std::string& d : documents) {
    out.push_back(d);
    if (set.files.count(d + kSignatureSuffix) != 0) out.push_back(d + kSignatureSuffix);
  }
  return out;
}

// The new launcher and the signatures at the top that are no list's: the launcher's, also one
// for a launcher served elsewhere. Name order puts each before its signature.
std::vector<std::string> LauncherFiles(const PatchSetContents& set) {
  std::vector<std::string> launcher;
  for (const std::string& f : set.files) {
    if (f.find('/') != std::string::npos) continue;
    const bool listSignature =
        f.ends_with(kSignatureSuffix) &&
        std::count(set.lists.begin(), set.lists.end(),
                   f.substr(0, f.size() - std::char_traits<char>::length(kSignatureSuffix))) != 0;
    if (f == kUpdaterName || (f.ends_with(kSignatureSuffix) && !listSignature)) {
      launcher.push_back(f);
    }
  }
  return launcher;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// The copy of what the plan's send list names below `folder` (files/ or preload/files/).
UploadStep CopyStep(UploadStage stage, const std::string& folder, std::size_t named,
                    const std::string& outDir, const std::string& remote,
                    const std::string& sendListPath) {
  // --update: a WebDAV server keeps no modification times, so rclone would compare sizes
  // only and skip a changed file of the same size; a copy older than ours is sent again.
  RcloneRun copy{
      WithCommonFlags({"copy", U8(PathOfU8(outDir) / PathOfU8(folder)), RemotePath(remote, folder),
                       "--files-from-raw", sendListPath, "--update"})};
  return {
      stage, remote, folder + "/ (the new and changed of " + std::to_string(named) + ")", {copy}};
}

// The documents of `stage`, each with its signature when the folder holds one, and what they
// are called; none for a stage of no documents.
std::pair<std::vector<std::string>, std::string> Documents(UploadStage stage,
                                                           const PatchSetContents& set) {
  switch (stage) {
    case UploadStage::Lists:
      return {WithSignatures(set, set.lists), "the lists"};
    case UploadStage::PreloadLists:
      return {WithSignatures(set, set.preloadLists), "the pre-load's lists"};
    case UploadStage::CurrentSignatures: {
      // Signed again with the pre-load's serial, over the same bytes as served.
      std::vector<std::string> signatures;
      for (const std::string& list : set.lists) {
        if (set.files.count(list + kSignatureSuffix)) signatures.push_back(list + kSignatureSuffix);
      }
      return {signatures, "the current lists' signatures"};
    }
    case UploadStage::Launcher:
      return {LauncherFiles(set), "the launcher"};
    case UploadStage::Settings:
      return {WithSignatures(set, {kSettingsPath}), "the settings"};
    default:
      return {};
  }
}

// Every keys document a launcher may walk, then the newest with its signatures: a launcher that
// takes the newest finds the ones before it. None without keys documents.
std::vector<UploadStep> KeysSteps(const PatchSetContents& set, const std::string& outDir,
                                  const std::string& remote) {
  const std::string archive = std::string(kKeysArchive) + "/";
  const bool archived = std::any_of(set.files.begin(), set.files.end(),
                                    [&](const std::string& f) { return f.starts_with(archive); });
  const std::vector<std::string> newest = set.files.count(kKeysPath) != 0
                                              ? WithSignatures(set, {kKeysPath})
                                              : std::vector<std::string>{};
  std::vector<RcloneRun> runs;
  if (archived) {
    // Each is written once and never changes, so a plain copy of what is new will do; the
    // filters leave out what a keys command is still writing.
    runs.push_back({WithCommonFlags({"copy", U8(PathOfU8(outDir) / PathOfU8(kKeysArchive)),
                                     RemotePath(remote, kKeysArchive), "--include", "/*.xml",
                                     "--include", "/*.xml.minisig", "--update"})});
  }
  for (RcloneRun& run : Replace(outDir, remote, newest)) runs.push_back(std::move(run));
  if (runs.empty()) return {};
  std::vector<std::string> what = newest;
  if (archived) what.insert(what.begin(), archive);
  return {{UploadStage::Keys, remote, "the keys documents (" + Joined(what) + ")", runs}};
}

// The deletions on `remote` once the settings are up; none when there is nothing to delete.
std::vector<UploadStep> DeletionSteps(UploadStage stage, const PatchSetContents& set,
                                      const std::string& remote, const std::string& keepListPath) {
  std::vector<RcloneRun> runs;
  std::vector<std::string> what;
  const std::string folder = stage == UploadStage::PreloadDeletions
                                 ? std::string(kPreloadFolder) + "/" + kFilesFolder
                                 : std::string(kFilesFolder);
  // Settings.xml names both lists: with one of them not here, what only it names is still
  // served from the remote and must stay. A pre-load is replaced whole.
  if (stage == UploadStage::PreloadDeletions || set.lists.size() >= 2) {
    runs.push_back(
        {WithCommonFlags({"delete", RemotePath(remote, folder), "--exclude-from", keepListPath}),
         true});
    what.push_back(folder + "/ that no " +
                   (stage == UploadStage::PreloadDeletions ? "pre-load list" : "list") + " names");
  }
  // Players with the settings before may have been pre-loading from it until now.
  if (stage == UploadStage::Deletions && set.preloaded) {
    runs.push_back({WithCommonFlags({"delete", remote, "--include",
                                     "/" + std::string(kPreloadFolder) + "/**", "--rmdirs"}),
                    true});
    what.push_back("the pre-load, " + std::string(kPreloadFolder) + "/");
  }
  if (runs.empty()) return {};
  return {{stage, remote, "the deletions (" + Joined(what) + ")", runs}};
}

// The steps of `stage` on `remote`; none when the patch set has nothing for it.
std::vector<UploadStep> StageSteps(UploadStage stage, const PatchSetContents& set,
                                   const std::string& outDir, const std::string& remote,
                                   const std::string& sendListPath,
                                   const std::string& keepListPath) {
  if (stage == UploadStage::Keys) return KeysSteps(set, outDir, remote);
  if (stage == UploadStage::Files || stage == UploadStage::PreloadFiles) {
    const bool preload = stage == UploadStage::PreloadFiles;
    const std::map<std::string, std::string>& named = preload ? set.preloadNamed : set.named;
    if (named.empty()) return {};
    const std::string folder =
        preload ? std::string(kPreloadFolder) + "/" + kFilesFolder : std::string(kFilesFolder);
    return {CopyStep(stage, folder, named.size(), outDir, remote, sendListPath)};
  }
  if (stage == UploadStage::Deletions || stage == UploadStage::PreloadDeletions) {
    return DeletionSteps(stage, set, remote, keepListPath);
  }
  const auto [documents, kind] = Documents(stage, set);
  if (documents.empty()) return {};
  return {
      {stage, remote, kind + " (" + Joined(documents) + ")", Replace(outDir, remote, documents)}};
}

// A folder of its own below the system's temporary folder, removed with all it holds.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = fs::temp_directory_path() / ("kestrune-upload-" + std::to_string(random()));
      if (fs::create_directory(path_)) return;
    }
    throw PublishError(PublishError::Kind::Failed,
                       "cannot make a temporary folder in " + Quoted(fs::temp_directory_path()));
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteWhole(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw PublishError(PublishError::Kind::Failed, "cannot write " + Quoted(path));
}

void RunSteps(const std::string& rclone, const std::vector<UploadStep>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const UploadStep& step = steps[i];
    const std::string where = "step " + std::to_string(i + 1) + "/" + std::to_string(steps.size()) +
                              ", " + step.what + ", on " + step.remote;
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
    for (const RcloneRun& run : step.runs) {
      int code = 0;
      try {
        code = platform::RunProgram(rclone, run.arguments);
      } catch (const platform::SystemError& error) {
        throw PublishError(PublishError::Kind::Failed, where + ": " + error.what());
      }
      if (code == 0 || (code == kRcloneNoFolder && run.missingFolderIsDone)) continue;
      throw PublishError(PublishError::Kind::Failed,
                         where + ": rclone " + run.arguments.front() + " ended with exit code " +
                             std::to_string(code) +
                             "; the steps before it are done, so players still see a "
                             "consistent patch set: run the same command again to finish");
    }
  }
}

// Adds to `set` the pre-load in `outDir`, whose files that `current` has with the same content
// files/ serves, and whether there was one once.
void ReadPreload(const fs::path& outDir, const Contents& current, PatchSetContents& set) {
  std::error_code ec;
  set.preloaded = fs::exists(outDir / kPreloadMarkName, ec);
  Contents preload;
  for (const char* name : {kCriticalPatchListName, kPatchListName}) {
    const std::string list = std::string(kPreloadFolder) + "/" + name;
    if (set.files.count(list) == 0) continue;
    set.preloadLists.push_back(list);
    AddNamed(list, ReadText(outDir / PathOfU8(list)), set.preloadNamed, preload, current);
  }
}

}  // namespace

PatchSetContents ReadPatchSet(const fs::path& outDir) {
  std::error_code ec;
  if (!fs::is_directory(outDir, ec)) {
    throw PublishError(PublishError::Kind::BadOptions,
                       "OUT_DIR " + Quoted(outDir) + " is no folder");
  }
  PatchSetContents set;
  for (auto it = fs::recursive_directory_iterator(outDir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = U8(it->path().filename());
    if (Hidden(name)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) set.files.insert(GenericU8(it->path().lexically_relative(outDir)));
  }
  if (ec) {
    throw PublishError(PublishError::Kind::Failed,
                       "cannot read " + Quoted(outDir) + ": " + ec.message());
  }
  const std::string notPatchSet =
      "OUT_DIR " + Quoted(outDir) + " is no patch set (publish into it first): ";
  if (set.files.count(kSettingsPath) == 0) {
    throw PublishError(PublishError::Kind::BadOptions,
                       notPatchSet + "it holds no " + kSettingsPath);
  }
  // The order the launcher reads them in at its start.
  Contents current;
  for (const char* list : {kCriticalPatchListName, kPatchListName}) {
    if (set.files.count(list) == 0) continue;
    set.lists.push_back(list);
    AddNamed(list, ReadText(outDir / list), set.named, current);
  }
  if (set.lists.empty()) {
    throw PublishError(
        PublishError::Kind::BadOptions,
        notPatchSet + "it holds neither " + kPatchListName + " nor " + kCriticalPatchListName);
  }
  ReadPreload(outDir, current, set);
  return set;
}

namespace {

// Throws PublishError(Failed) when a file `named` names below `folder` is not in `set`.
void RequirePresent(const PatchSetContents& set, const std::string& folder,
                    const std::map<std::string, std::string>& named) {
  for (const auto& [name, list] : named) {
    if (set.files.count(folder + "/" + name) == 0) {
      throw PublishError(
          PublishError::Kind::Failed,
          folder + "/" + name + ", which " + list + " names, is not in OUT_DIR: publish again");
    }
  }
}

}  // namespace

UploadPlan PlanUpload(const PatchSetContents& set, const std::string& outDir,
                      const std::vector<std::string>& remotes, const std::string& sendListPath,
                      const std::string& keepListPath) {
  RequirePresent(set, kFilesFolder, set.named);
  const std::string preloadFiles = std::string(kPreloadFolder) + "/" + kFilesFolder;
  RequirePresent(set, preloadFiles, set.preloadNamed);
  const bool preload = !set.preloadLists.empty();
  UploadPlan plan;
  for (const auto& [name, list] : preload ? set.preloadNamed : set.named) {
    plan.sendList += name + "\n";
    plan.keepList += FilterPattern(name) + "\n";
  }
  const std::vector<UploadStage> release = {UploadStage::Keys,     UploadStage::Files,
                                            UploadStage::Lists,    UploadStage::Launcher,
                                            UploadStage::Settings, UploadStage::Deletions};
  // The current release stays as served: only its lists' signatures change.
  const std::vector<UploadStage> announce = {UploadStage::Keys,
                                             UploadStage::PreloadFiles,
                                             UploadStage::PreloadLists,
                                             UploadStage::CurrentSignatures,
                                             UploadStage::Launcher,
                                             UploadStage::Settings,
                                             UploadStage::PreloadDeletions};
  for (const UploadStage stage : preload ? announce : release) {
    for (const std::string& remote : remotes) {
      for (UploadStep& step : StageSteps(stage, set, outDir, remote, sendListPath, keepListPath)) {
        plan.steps.push_back(std::move(step));
      }
    }
  }
  return plan;
}

std::string RemotePath(const std::string& remote, const std::string& path) {
  if (remote.empty() || remote.ends_with(':') || remote.ends_with('/') || remote.ends_with('\\')) {
    return remote + path;
  }
  return remote + "/" + path;
}

std::string FilterPattern(const std::string& path) {
  std::string pattern = "/";
  for (const char c : path) {
    if (std::string_view("\\*?[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

void Upload(const std::string& outDir, const std::vector<std::string>& remotes) {
  const PatchSetContents set = ReadPatchSet(PathOfU8(outDir));
  const std::string rclone = platform::FindProgram("rclone");
  if (rclone.empty()) {
    throw PublishError(PublishError::Kind::Failed,
                       "rclone is not installed, or not in PATH (Debian: apt-get install rclone)");
  }
  const ScratchFolder scratch;
  const fs::path sendList = scratch.path() / "send";
  const fs::path keepList = scratch.path() / "keep";
  const UploadPlan plan = PlanUpload(set, outDir, remotes, U8(sendList), U8(keepList));
  WriteWhole(sendList, plan.sendList);
  WriteWhole(keepList, plan.keepList);
  RunSteps(rclone, plan.steps);
  std::printf("uploaded to %zu remote%s\n", remotes.size(), remotes.size() == 1 ? "" : "s");
}

}  // namespace kestrune
