#include "reading/gdal/gdal_messages.h"

#include <cpl_error.h>

#include <algorithm>
#include <cctype>

namespace heightmap {

QuietGdal::QuietGdal()
{
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
}

QuietGdal::~QuietGdal()
{
    CPLPopErrorHandler();
}

std::string gdalReason(const std::string& path, const char* fallback)
{
    std::string message = CPLGetLastErrorMsg();
    std::replace_if(message.begin(), message.end(),
                    [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; }, ' ');
    if (message.find("not recognized as a supported file format") != std::string::npos) {
        return "no GDAL driver recognises it";
    }
    while (message.starts_with(path) && message.size() > path.size() &&
           (message[path.size()] == ':' || message[path.size()] == ',')) {
        message.erase(0, path.size() + 1);
        message.erase(0, message.find_first_not_of(' '));
    }
    while (!message.empty() && (message.back() == '.' || std::isspace(static_cast<unsigned char>(message.back())))) {
        message.pop_back();
    }
    return message.empty() ? fallback : message;
}

} // namespace heightmap
