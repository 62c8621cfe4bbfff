#pragma once
// Per-user locations: settings, state (log, graph dump) and temporary files.

#include <string>

namespace tess {

// $XDG_CONFIG_HOME/tessaline (default ~/.config/tessaline), no trailing '/'.
std::string ConfigDir();
// $XDG_STATE_HOME/tessaline (default ~/.local/state/tessaline).
std::string StateDir();
// The settings store file.
std::string SettingsPath();
// The diagnostic log, "Tessaline.log" in StateDir().
std::string LogPath();
// The media pipeline dump, "TessalineGraph.grf" in StateDir().
std::string GraphPath();
// $TMPDIR, default /tmp.
std::string TempDir();
// Creates dir and its parents (mode 0700 for new ones); true when it exists afterwards.
bool MakeDirectories(const std::string& dir);
// Creates a new, empty file safely (mkstemp) in TempDir() named after
// stem; returns its path, or empty on failure.
std::string MakeTempFile(const std::string& stem);

}  // namespace tess
