#include "PublishUpload.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <random>
#include <system_error>

#include "PatchEntry.h"
#include "PatchNames.h"
#include "Platform.h"
#include "PublishFiles.h"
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

// The files/ paths of the .lzma, the deltas and the steps `list` (its text) names, added to
// `named`.
void AddNamed(const std::string& list, const std::string& text,
              std::map<std::string, std::string>& named) {
  std::vector<PatchEntry> entries;
  try {
    entries = ReadPatchEntries(text);
  } catch (const std::exception& error) {
    throw PublishError(PublishError::Kind::Failed,
                       list + " does not read as a patch list: " + error.what());
  }
  for (const PatchEntry& e : entries) {
    std::vector<std::string> names = {e.filename + ".lzma"};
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

// The steps of `stage` on `remote`; none when the patch set has nothing for it.
std::vector<UploadStep> StageSteps(UploadStage stage, const PatchSetContents& set,
                                   const std::string& outDir, const std::string& remote,
                                   const std::string& sendListPath,
                                   const std::string& keepListPath) {
  const std::string files = RemotePath(remote, kFilesFolder);
  switch (stage) {
    case UploadStage::Files: {
      if (set.named.empty()) return {};
      // --update: a WebDAV server keeps no modification times, so rclone would compare sizes
      // only and skip a changed file of the same size; a copy older than ours is sent again.
      RcloneRun copy{WithCommonFlags({"copy", U8(PathOfU8(outDir) / kFilesFolder), files,
                                      "--files-from-raw", sendListPath, "--update"})};
      return {{stage,
               remote,
               "files/ (the new and changed of " + std::to_string(set.named.size()) + ")",
               {copy}}};
    }
    case UploadStage::Lists:
    case UploadStage::Launcher:
    case UploadStage::Settings: {
      const std::vector<std::string> documents =
          stage == UploadStage::Lists      ? WithSignatures(set, set.lists)
          : stage == UploadStage::Launcher ? LauncherFiles(set)
                                           : WithSignatures(set, {kSettingsPath});
      if (documents.empty()) return {};
      const char* kind = stage == UploadStage::Lists      ? "the lists"
                         : stage == UploadStage::Launcher ? "the launcher"
                                                          : "the settings";
      return {{stage, remote, std::string(kind) + " (" + Joined(documents) + ")",
               Replace(outDir, remote, documents)}};
    }
    case UploadStage::Deletions:
      // Settings.xml names both lists: with one of them not here, what only it names is still
      // served from the remote and must stay.
      if (set.lists.size() < 2) return {};
      return {{stage,
               remote,
               "the deletions (files/ that no list names)",
               {{WithCommonFlags({"delete", files, "--exclude-from", keepListPath}), true}}}};
  }
  return {};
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
  for (const char* list : {kCriticalPatchListName, kPatchListName}) {
    if (set.files.count(list) == 0) continue;
    set.lists.push_back(list);
    AddNamed(list, ReadText(outDir / list), set.named);
  }
  if (set.lists.empty()) {
    throw PublishError(
        PublishError::Kind::BadOptions,
        notPatchSet + "it holds neither " + kPatchListName + " nor " + kCriticalPatchListName);
  }
  return set;
}

UploadPlan PlanUpload(const PatchSetContents& set, const std::string& outDir,
                      const std::vector<std::string>& remotes, const std::string& sendListPath,
                      const std::string& keepListPath) {
  UploadPlan plan;
  for (const auto& [name, list] : set.named) {
    if (set.files.count(std::string(kFilesFolder) + "/" + name) == 0) {
      throw PublishError(PublishError::Kind::Failed,
                         std::string(kFilesFolder) + "/" + name + ", which " + list +
                             " names, is not in OUT_DIR: publish again");
    }
    plan.sendList += name + "\n";
    plan.keepList += FilterPattern(name) + "\n";
  }
  for (const UploadStage stage : {UploadStage::Files, UploadStage::Lists, UploadStage::Launcher,
                                  UploadStage::Settings, UploadStage::Deletions}) {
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
