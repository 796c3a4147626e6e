#include <heightmap/formats/text_escape.h>

namespace heightmap {

void appendEscaped(std::string& out, std::string_view text, bool quotes)
{
    constexpr std::string_view hex = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || (quotes && c == '"')) {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

} // namespace heightmap
