#pragma once
// What the two workers may read from and call on the launcher. TFormUpdater implements it;
// the workers depend on this header only, so the launcher can depend on the workers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "UiThread.h"
#include "sign/SignedRelease.h"

namespace kestrune {

// Width in pixels of both progress bars; all bar arithmetic divides by it.
inline constexpr float kBarWidth = 409.0f;

enum class Bar { File, Total };

// The status codes the launcher turns into texts of the current language.
enum StatusCode : std::int32_t {
  msgNone = -1,
  msgReady = 0,
  msgCheckDone = 1,
  msgError = 2,
  msgScanning = 3,
  msgAllUpdated = 4,
  msgCancel = 5,
  msgUserCancelled = 6,
  msgUpToDate = 7,
  msgErrorRetry = 8,
  msgUpdating = 9,
  msgCheckingVersion = 10,
  msgSelfUpdateError = 11,
  msgSelfUpdateWait = 12,
  msgRestarting = 13,
};

// A further place that holds the same patch set as the settings' patchListFolder.
struct Mirror {
  std::string folder;  // as patchListFolder
  std::string lists;   // the folder that holds its patch lists; empty: it holds none
};

// A patch list's SHA-256 (lower-case hex) and size in bytes.
struct ListDigest {
  std::string sha256;
  std::int64_t size = 0;
};

// Launcher state from the start-up sequence and the settings document. Written on the
// user-interface thread before any worker exists and never again, so workers read it unlocked.
struct LauncherSettings {
  std::int32_t version = 0;
  std::string patchlist;
  std::string criticalPatchlist;
  std::string patchListFolder;
  // Tried for a file, or a patch list, that the places before them failed; in their order.
  std::vector<Mirror> mirrors;
  std::string updaterURL;
  // The SHA-256 the new launcher must have, as the settings give it; none when they do not.
  std::optional<std::string> updaterSHA256;
  std::int32_t criticalVersion = 0;
  std::int32_t currentUpdaterVersion = 0;
  std::string exeName;
  std::string dirUserProfile;
  bool autoStartClient = false;
  bool doubleRunCheck = false;
  bool closeUpdaterAfterStartinGame = false;
  bool runnedFromExe = false;
  // Transfers the patch pass runs at once, as the settings document asks (1..16); none: the
  // build's own number.
  std::optional<std::int32_t> parallelDownloads;
  // The keys signatures are taken from, when this build checks them: then the settings, both
  // patch lists and the new launcher count only when signed by one of them (the build's one key,
  // or the signing keys of the accepted keys document). None: no signature is asked for.
  std::optional<TrustedKeys> trustedKeys;
  // The download rate cap the publisher suggests, in bytes per second (0: none), for players who
  // chose none of their own.
  std::int64_t defaultMaxRate = 0;
  // The SHA-256 (lowercase hex) and size of each patch list, as the settings give them: a list kept
  // from an earlier run with both is used without a request.
  std::optional<ListDigest> patchlistDigest;
  std::optional<ListDigest> criticalPatchlistDigest;
  // The next release's list and the folder of its files, when the publisher announces a
  // pre-load: an up-to-date game stages that release in the background. Empty: none.
  std::string preloadPatchlist;
  std::string preloadPatchListFolder;
  // A run whose changed files do not fit on the disk all at once installs them one by one, as
  // they come, instead of not at all.
  bool fileByFileWhenShort = false;
};

class LauncherInterface {
 public:
  virtual ~LauncherInterface() = default;

  // Any thread.
  virtual const LauncherSettings& settings() const = 0;
  virtual UiThread& uiThread() = 0;
  // Stores the status code (-1 none, 0..13); shows nothing.
  virtual void setStatus(std::int32_t code) = 0;
  // 0 Russian, 1 English, anything else selects no texts.
  virtual std::int32_t getLanguage() const = 0;
  // Stores `value` as the per-user number "Critical". Throws when the store refuses it.
  virtual void StoreCritical(std::int32_t value) = 0;
  // The release serial of a signed document against the highest one accepted before (kept per
  // user as "Serial"; 0 when none), which it returns: the serial is refused when lower, and
  // kept when higher. A store that refuses the write loses it only for later starts.
  virtual std::uint64_t AcceptSerial(std::uint64_t serial) = 0;
  // The total download rate cap in bytes per second (0: none): the player's own choice when
  // stored, else the publisher's suggestion. Any thread; a change reaches a patch run's file
  // transfers under way (the list's and the new launcher's downloads keep the cap they began with).
  virtual std::int64_t MaxRate() const { return settings().defaultMaxRate; }

  // User-interface thread only: a worker hands these over through uiThread().
  // The show-status step: the text of the current code and language into the status label.
  virtual void ShowStatus() = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  // The idle layout sets the start gate (canUpdate), the busy layout clears it.
  virtual void ApplyIdleLayout() = 0;
  virtual void ApplyBusyLayout() = 0;
  virtual void SetCanUpdate(bool value) = 0;
  // A bar's width is its progress: 0 empty, kBarWidth full; not clamped.
  virtual void SetBarWidth(Bar bar, float width) = 0;
  virtual float BarWidth(Bar bar) const = 0;
  // Bytes of the download under way, beside the file bar (`expected` 0 when unknown).
  virtual void ShowTransfer(std::int64_t /*received*/, std::int64_t /*expected*/) {}
  // A modal message box with one OK button; returns when it is dismissed.
  virtual void ShowMessage(const std::string& text) = 0;
  virtual void StartClient() = 0;
  // A patch run found the game up to date: the launcher may pre-load the next release.
  virtual void GameUpToDate() {}
  // Closes the window, which ends the program.
  virtual void CloseWindow() = 0;
};

}  // namespace kestrune
