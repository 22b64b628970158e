/*
 * Launches a batch command line as a hidden child at idle priority and reports only whether it
 * started, without waiting for it.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

#include "Handles.h"
#include "Platform.h"
#include "Utf16.h"

namespace platform {

bool StartHandOverScript(const std::string& batchScript, const std::string& /*shellScript*/) {
  // The whole command line goes to CreateProcessW with no application name, so the system takes
  // its first token as the program to run.
  const std::wstring commandLine = Widen(batchScript);
  // CreateProcessW may write into its command line.
  std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
  writable.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, IDLE_PRIORITY_CLASS,
                      nullptr, nullptr, &startup, &process)) {
    return false;
  }
  // Nothing waits for the child.
  const UniqueHandle thread(process.hThread);
  const UniqueHandle child(process.hProcess);
  return true;
}

}  // namespace platform
