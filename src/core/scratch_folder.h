#pragma once
// Folders of temporary files under TMPDIR that another library fills by
// name (GDAL's VRTs and overviews): gone when the run ends, however it ends.

#include <string>

namespace heightmap {

// TMPDIR/PREFIX.PID.XXXXXX, new, empty and covered by the termination
// signals' handler (coverTemporaryFolder). First removes the folders of
// this prefix whose process is gone, which a killed run (SIGKILL, a crash)
// left. Empty, with errno set, when none can be made.
std::string makeScratchFolder(const std::string& prefix);

} // namespace heightmap
