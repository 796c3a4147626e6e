#pragma once
// What a tool's argument parser gives instead of a request.

#include <heightmap/core/failure.h>

#include <string>

namespace heightmap_tools {

enum class Reply {
    refusal, // status 1: the usage text or the message
    help,    // --help: the usage and where the manual is, status 0
    version, // --version: the tool's name and version, status 0
};

// Either the usage text belongs on standard output, or `message` (one line,
// without its line feed) on standard error; the tool then ends with status 1.
// --help and --version come back the same way, as a reply rather than a
// refusal, so that every parser keeps one return type.
struct Refusal {
    bool usage = false;
    std::string message;
    Reply reply = Reply::refusal;
    // Every refusal of the arguments is the caller's; the tools print each
    // the same way, and the Python module raises ValueError for it.
    heightmap::FailureKind kind = heightmap::FailureKind::usage;
};

} // namespace heightmap_tools
