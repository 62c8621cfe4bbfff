#pragma once
// Media fixtures made once per build tree: ffmpeg's output for a recipe is
// kept under the build directory, named by the recipe, and later tests copy
// it instead of encoding it again. `ctest` fills the store first
// (tess_media_fixtures, a FIXTURES_SETUP step); a test run on its own fills
// it as it goes.

#include <string>
#include <vector>

namespace tess::testing {

// Runs argv (the ffmpeg command without its output) with path as the
// output, or copies the output a run of the same argv made before; the
// muxer is still chosen by path's extension. False, with ffmpeg's complaint
// in why, when ffmpeg failed.
bool RunFfmpegStored(const std::vector<std::string>& argv, const std::string& path, std::string* why = nullptr);

// Another writer's output, kept the same way: writer is its whole command,
// with "{in}" where it reads the file ffmpeg's input recipe makes (written
// with inputExt) and "{out}" where it writes path.
bool RunWriterStored(const std::vector<std::string>& input, const std::string& inputExt,
                     const std::vector<std::string>& writer, const std::string& path, std::string* why = nullptr);

}  // namespace tess::testing
