#pragma once
// Every text the launcher and its workers show of their own, one table per language: a new text
// is a field of LanguageTexts and one line in each table. The texts are UTF-8 and used exactly
// as written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The words of the line that shows a download under way.
struct TransferWords {
  std::string_view of;
  std::array<std::string_view, 3> units;  // 1e3, 1e6 and 1e9 bytes
  std::string_view perSecond;
  char decimalPoint;
};

struct LanguageTexts {
  // By status code, msgReady (0) to msgRestarting (13).
  std::array<std::string_view, 14> status;
  // The patch worker's own.
  std::string_view scan;
  std::string_view download;  // before a file's name
  std::string_view extract;   // before a file's name
  std::string_view cancel;
  std::string_view tailError;
  std::string_view patchListError;
  // The console's answer to the first interrupt.
  std::string_view cancelling;
  TransferWords transfer;
  // The window's context menu: the folder of the diagnostic record.
  std::string_view openRecordFolder;
  // A download waiting for a busy server: `waiting` + the seconds + `seconds`.
  std::string_view waiting;
  std::string_view seconds;
  // A staged run without room for every changed file at once: `noSpace` + the amount needed.
  std::string_view noSpace;
  // A game file another program holds, so the release is not installed: `inUse` + its name.
  std::string_view inUse;
};

// The table of language 0 (Russian) or 1 (English); none for any other language.
const LanguageTexts* TextsOf(std::int32_t language);
// For texts beyond the status line, which always show: Russian for 0, English for any other.
const LanguageTexts& TextsOrEnglish(std::int32_t language);

// The status text for `code` in `language`; nothing for a code outside 0..13 or a language other
// than 0 and 1.
std::optional<std::string_view> StatusMessage(std::int32_t language, std::int32_t code);

enum class PatchMessage {
  Scan,
  Download,
  Extract,
  Cancel,
  TailError,
  PatchListError,
  Waiting,
  NoSpace,
  InUse,
};

// The texts the patch worker builds itself; nothing for a language other than 0 and 1, which
// leaves its status text as it was.
std::optional<std::string> PatchText(std::int32_t language, PatchMessage message);

}  // namespace kestrune
