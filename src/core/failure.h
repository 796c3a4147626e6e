#pragma once
// Whose a failure is, as a value: a front end picks its stream, status or
// exception from it, never from the words of the line.

namespace heightmap {

enum class FailureKind {
    usage,   // the arguments: an option, a value, an output's extension
    terrain, // the input cannot become that output (no land cell, no CRS, ...)
    system,  // a file or folder the system would not make, open, read or write
};

} // namespace heightmap
