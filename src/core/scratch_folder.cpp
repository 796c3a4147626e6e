/*
 * Makes a new temporary folder with this process's PID in its name, after removing those of the
 * same prefix whose process has ended. The name is all that ties a folder to its run, so the
 * pattern built in makeScratchFolder and the parsing in folderOwner must change together.
 */
#include "core/scratch_folder.h"

#include <heightmap/core/output_file.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace heightmap {

namespace {

// The PID in "PREFIX.PID.XXXXXX", or 0 for another name.
pid_t folderOwner(const std::string& name, const std::string& prefix)
{
    if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size() + 1, prefix + ".") != 0) {
        return 0;
    }
    const std::size_t dot = name.find('.', prefix.size() + 1);
    const std::string pid = name.substr(prefix.size() + 1, dot - prefix.size() - 1);
    // At most nine digits, so atoi cannot overflow an int. With the prefix "tiles",
    // "tiles.123.abc" gives 123, while "tiles.12x.abc" and "tiles.123" give 0.
    const bool digits = dot != std::string::npos && !pid.empty() && pid.size() < 10 &&
                        std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? static_cast<pid_t>(std::atoi(pid.c_str())) : 0;
}

void removeFoldersOfTheGone(const std::filesystem::path& under, const std::string& prefix)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(under, error)) {
        const pid_t owner = folderOwner(entry.path().filename().string(), prefix);
        std::error_code ignored;
        // Signal 0 is not delivered, it only asks whether the process exists. ESRCH alone means
        // that it is gone; EPERM means that another user's process is alive, and its folder stays.
        if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH &&
            entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

} // namespace

std::string makeScratchFolder(const std::string& prefix)
{
    // As mkdtemp's callers read it: TMPDIR alone, unset or empty meaning /tmp.
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path under = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    removeFoldersOfTheGone(under, prefix);
    std::string pattern = (under / (prefix + "." + std::to_string(::getpid()) + ".XXXXXX")).string();
    // mkdtemp writes the chosen letters over the X's in place, so `pattern` is the real path from
    // here on.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    coverTemporaryFolder(pattern);
    return pattern;
}

} // namespace heightmap
