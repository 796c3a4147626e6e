#pragma once
// What every tool's main does around its work.

#include "refusal.h"

#include <heightmap/core/output_file.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace heightmap_tools {

// Under a file-size limit a write then fails with EFBIG, and the tool's own
// failure path removes the temporary file and names the cause ("File too
// large"), instead of the process dying half way through it without a word.
inline void ignoreFileSizeSignal()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

// A report that did not reach standard output is a failure: returns
// `status`, or 1 after saying so on standard error.
inline int finishStandardOutput(int status)
{
    std::cout.flush();
    const bool lost = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (lost) {
        std::cerr << "Failed to write standard output\n";
        return 1;
    }
    return status;
}

// True when `path` names the file or pipe that standard output goes to
// (/dev/stdout, a link to it, the very file), where a report would land in
// the data: over its first bytes in a file, after them in a pipe. A
// character device (a terminal, /dev/null) keeps no data to spoil.
inline bool isStandardOutputData(const std::string& path)
{
    struct stat out {};
    struct stat at {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &at) == 0 &&
           !S_ISCHR(out.st_mode) && out.st_dev == at.st_dev && out.st_ino == at.st_ino;
}

// While it lives, what the tool prints on standard output goes to standard
// error instead when the destination is standard output's data. Made before
// the destination is written: a replaced file is no longer the one that
// standard output holds.
class ReportAwayFromData {
  public:
    explicit ReportAwayFromData(const std::string& destination)
        : previous_(isStandardOutputData(destination) ? std::cout.rdbuf(std::cerr.rdbuf())
                                                      : nullptr)
    {
    }
    ~ReportAwayFromData()
    {
        if (previous_ != nullptr) {
            std::cout.rdbuf(previous_);
        }
    }
    ReportAwayFromData(const ReportAwayFromData&) = delete;
    ReportAwayFromData& operator=(const ReportAwayFromData&) = delete;

  private:
    std::streambuf* previous_;
};

// "Failed to open file: PATH (reason)", "Failed to write file: PATH (reason)"
// or "Cannot write a GeoTIFF to a stream: PATH" on standard error; false
// unless the file was written.
inline bool reportWrite(const std::string& path, const heightmap::WriteResult& result)
{
    switch (result.status) {
    case heightmap::WriteStatus::openFailed:
        // Only a writer that must seek refuses this way: open(2) never does.
        if (result.error == ESPIPE) {
            std::cerr << "Cannot write a GeoTIFF to a stream: " << path << "\n";
            return false;
        }
        std::cerr << "Failed to open file: " << path << " (" << result.reason() << ")\n";
        return false;
    case heightmap::WriteStatus::writeFailed:
        std::cerr << "Failed to write file: " << path << " (" << result.reason() << ")\n";
        return false;
    case heightmap::WriteStatus::written:
        break;
    }
    return true;
}

// What --version prints ("NAME VERSION") and the manual --help points to.
struct ToolIdentity {
    std::string name;
    std::string version;
};

// The whole of a tool's main: the arguments after the program name go to
// `parse`; a refusal prints the usage text (with the program name as
// received) or its line, and gives status 1; --help prints the usage and
// where the manual is, --version the name and version, both with status 0;
// a request goes to `work`, whose status stands unless standard output failed.
template <typename Request, typename Work>
int runTool(int argc, char** argv,
            std::variant<Request, Refusal> (*parse)(std::span<const std::string>),
            std::string (*usage)(const std::string&), const ToolIdentity& identity, Work work)
{
    ignoreFileSizeSignal();
    heightmap::removeOutputOnTerminationSignals();
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const std::variant<Request, Refusal> parsed = parse(args);
    int status = 1;
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        if (refusal->reply == Reply::help) {
            std::cout << usage(program) << "\nThe manual: man " << identity.name << "\n";
            status = 0;
        } else if (refusal->reply == Reply::version) {
            std::cout << identity.name << " " << identity.version << "\n";
            status = 0;
        } else if (refusal->usage) {
            std::cout << usage(program);
        } else {
            std::cerr << refusal->message << "\n";
        }
    } else {
        status = work(std::get<Request>(parsed));
    }
    return finishStandardOutput(status);
}

// The same for a tool without --help and --version (generate_heightmap).
template <typename Request, typename Work>
int runTool(int argc, char** argv,
            std::variant<Request, Refusal> (*parse)(std::span<const std::string>),
            std::string (*usage)(const std::string&), Work work)
{
    return runTool(argc, argv, parse, usage, ToolIdentity{}, std::move(work));
}

} // namespace heightmap_tools
