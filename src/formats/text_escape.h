#pragma once
// Text from outside (a generator name, a CRS's WKT) inside a file's own
// syntax: a JSON string, an OBJ comment line.

#include <string>
#include <string_view>

namespace heightmap {

// Appends `text` with every control character (below U+0020, the line breaks
// among them) as \u00XX and every backslash as \\, as JSON escapes them; also
// every double quote as \" when `quotes` is set (inside a JSON string). Any
// other byte goes through as it is.
void appendEscaped(std::string& out, std::string_view text, bool quotes);

} // namespace heightmap
