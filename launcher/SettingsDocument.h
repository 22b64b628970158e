#pragma once
// Where the settings document lies.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The hosts of a comma-separated list ("a.example, b.example:8080"), in its order: blanks
// around each dropped, empty ones skipped.
std::vector<std::string> SettingsHosts(std::string_view list);

// "http://" + each settings host + "/pts/Settings.xml", in the order they are tried. The hosts
// (each with an optional port) are $KESTRUNE_SETTINGS_HOST's list when it names any, else the
// ones chosen at build time.
std::vector<std::string> SettingsUrls();

}  // namespace kestrune
