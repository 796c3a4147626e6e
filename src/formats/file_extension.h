#pragma once
// The converters and the Python module choose an output format from the
// file name.

#include <string>

namespace heightmap {

// The text after the last dot of the file name, in lower case; empty when the
// name (after the last slash) has no dot.
inline std::string lowercaseExtension(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return extension;
}

} // namespace heightmap
