#include "reading/gdal/netcdf_header_check.h"

#include <cpl_string.h>
#include <cpl_vsi.h>

#include <array>
#include <limits>
#include <vector>

namespace heightmap {

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

std::uint64_t times(std::uint64_t a, std::uint64_t b)
{
    return a != 0 && b > kNever / a ? kNever : a * b;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b)
{
    return b > kNever - a ? kNever : a + b;
}

// Values are padded to four bytes.
std::uint64_t padded(std::uint64_t bytes)
{
    return plus(bytes, (4 - bytes % 4) % 4);
}

// Every element of a list takes at least its name's length and one more word.
constexpr std::uint64_t kSmallestElement = 8;

// The walk stops at the first refusal (`cost` set) or at what libnetcdf
// refuses itself (`cost` empty).
struct Walk {
    const ReadBytes& read;
    std::uint64_t fileSize;
    bool wide;      // CDF-5: counts and lengths of eight bytes
    bool farOffsets; // CDF-2 and CDF-5: a variable's start in eight bytes
    std::uint64_t at = 4;
    std::string cost;

    std::string inFile() const { return " in a file of " + std::to_string(fileSize) + " bytes"; }
    std::uint64_t left() const { return fileSize - at; }
    bool refuse(std::string why)
    {
        cost = std::move(why);
        return false;
    }
};

bool word(Walk& w, int bytes, std::uint64_t& value)
{
    std::array<unsigned char, 8> b{};
    if (static_cast<std::uint64_t>(bytes) > w.left()) {
        return w.refuse("runs past the end of a file of " + std::to_string(w.fileSize) + " bytes");
    }
    if (!w.read(w.at, static_cast<std::size_t>(bytes), b.data())) {
        return false; // GDAL says what the system says
    }
    value = 0;
    for (int k = 0; k < bytes; ++k) {
        value = value << 8 | b[static_cast<std::size_t>(k)];
    }
    w.at += static_cast<std::uint64_t>(bytes);
    return true;
}

bool count(Walk& w, std::uint64_t& value)
{
    return word(w, w.wide ? 8 : 4, value);
}

bool skip(Walk& w, std::uint64_t bytes, const char* what)
{
    if (padded(bytes) > w.left()) {
        return w.refuse(std::string("declares ") + what + " of " + std::to_string(bytes) + " bytes" + w.inFile());
    }
    w.at += padded(bytes);
    return true;
}

bool name(Walk& w)
{
    std::uint64_t length = 0;
    if (!count(w, length) || !skip(w, length, "a name")) {
        return false;
    }
    if (length > kNetcdfMaxName) {
        return w.refuse("declares a name of " + std::to_string(length) + " bytes, more than " +
                        std::to_string(kNetcdfMaxName));
    }
    return true;
}

// A list's count, or false; an absent list counts none.
bool list(Walk& w, std::uint64_t limit, const char* elements, std::uint64_t& n)
{
    // Whatever its tag says (dimensions, attributes, variables or absent),
    // the count is walked as declared.
    std::uint64_t tag = 0;
    if (!word(w, 4, tag) || !count(w, n)) {
        return false;
    }
    if (n > w.left() / kSmallestElement) {
        return w.refuse("declares " + std::to_string(n) + " " + elements + w.inFile());
    }
    if (n > limit) {
        return w.refuse("declares " + std::to_string(n) + " " + elements + ", more than " + std::to_string(limit));
    }
    return true;
}

// Bytes a value of the type. libnetcdf reads a header's types unchecked, as
// it built without assertions: CDF-5's unsigned and 64-bit types in every
// layout, and any other type as values of no bytes.
std::uint64_t typeSize(std::uint64_t type)
{
    static constexpr std::array<std::uint64_t, 12> kSizes = {0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};
    return type < kSizes.size() ? kSizes[type] : 0;
}

bool attributes(Walk& w)
{
    std::uint64_t n = 0;
    if (!list(w, kNetcdfMaxAttributes, "attributes", n)) {
        return false;
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        std::uint64_t type = 0;
        std::uint64_t values = 0;
        if (!name(w) || !word(w, 4, type) || !count(w, values)) {
            return false;
        }
        if (!skip(w, times(values, typeSize(type)), "an attribute")) {
            return false;
        }
    }
    return true;
}

// Each variable's data must lie in the file: GDAL reads a coordinate
// variable whole, and a raster's size is its variable's.
bool variables(Walk& w, const std::vector<std::uint64_t>& dimensions, std::uint64_t records)
{
    std::uint64_t n = 0;
    if (!list(w, kNetcdfMaxVariables, "variables", n)) {
        return false;
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        std::uint64_t rank = 0;
        if (!name(w) || !count(w, rank)) {
            return false;
        }
        if (rank > w.left() / (w.wide ? 8 : 4)) {
            return w.refuse("declares a variable of " + std::to_string(rank) + " dimensions" + w.inFile());
        }
        if (rank > kNetcdfMaxVariableDimensions) {
            return w.refuse("declares a variable of " + std::to_string(rank) + " dimensions, more than " +
                            std::to_string(kNetcdfMaxVariableDimensions));
        }
        // libnetcdf checks the dimensions only once it has read the whole
        // header: the walk goes on past one that does not exist.
        std::uint64_t values = 1;
        bool known = true;
        for (std::uint64_t d = 0; d < rank; ++d) {
            std::uint64_t id = 0;
            if (!count(w, id)) {
                return false;
            }
            known = known && id < dimensions.size();
            // Length 0 is the record dimension's: as long as the records.
            const std::uint64_t length = known ? dimensions[id] : 1;
            values = times(values, length == 0 ? records : length);
        }
        std::uint64_t type = 0;
        std::uint64_t declaredSize = 0;
        std::uint64_t begin = 0;
        if (!attributes(w) || !word(w, 4, type) || !count(w, declaredSize) ||
            !word(w, w.farOffsets ? 8 : 4, begin)) {
            return false;
        }
        // The header's own size wraps beyond 4 GiB in CDF-1 and CDF-2; the
        // data's is the dimensions'.
        const std::uint64_t bytes = times(values, typeSize(type));
        if (known && (begin > w.fileSize || bytes > w.fileSize - begin)) {
            return w.refuse("declares a variable of " + std::to_string(bytes) + " bytes at byte " +
                            std::to_string(begin) + " of a file of " + std::to_string(w.fileSize) + " bytes");
        }
    }
    return true;
}

void walk(Walk& w)
{
    std::uint64_t records = 0;
    if (!count(w, records)) {
        return;
    }
    if (records == (w.wide ? kNever : 0xFFFFFFFFu)) {
        records = 0; // streaming: libnetcdf counts them from the file's size
    } else if (records > w.fileSize) {
        w.refuse("declares " + std::to_string(records) + " records" + w.inFile());
        return;
    }
    std::uint64_t n = 0;
    if (!list(w, kNetcdfMaxDimensions, "dimensions", n)) {
        return;
    }
    std::vector<std::uint64_t> dimensions;
    for (std::uint64_t k = 0; k < n; ++k) {
        std::uint64_t length = 0;
        if (!name(w) || !count(w, length)) {
            return;
        }
        dimensions.push_back(length);
    }
    if (attributes(w)) {
        variables(w, dimensions, records);
    }
}

} // namespace

std::string netcdfHeaderCost(const ReadBytes& read, std::uint64_t fileSize)
{
    std::array<unsigned char, 4> magic{};
    if (fileSize < magic.size() || !read(0, magic.size(), magic.data()) || magic[0] != 'C' || magic[1] != 'D' ||
        magic[2] != 'F' || (magic[3] != 1 && magic[3] != 2 && magic[3] != 5)) {
        return {};
    }
    Walk w{read, fileSize, magic[3] == 5, magic[3] != 1, 4, {}};
    walk(w);
    return w.cost;
}

std::string netcdfFileCost(const std::string& name)
{
    std::string file = name;
    if (STARTS_WITH_CI(name.c_str(), "NETCDF:")) {
        file = name.substr(7);
        if (file.starts_with('"')) {
            const std::size_t end = file.find('"', 1);
            file = file.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        } else if (const std::size_t colon = file.rfind(':'); colon != std::string::npos) {
            file.resize(colon);
        }
    }
    VSIStatBufL stat{};
    if (VSIStatL(file.c_str(), &stat) != 0 || !VSI_ISREG(stat.st_mode)) {
        return {};
    }
    VSILFILE* handle = VSIFOpenL(file.c_str(), "rb");
    if (handle == nullptr) {
        return {};
    }
    const ReadBytes read = [handle](std::uint64_t offset, std::size_t size, unsigned char* out) {
        return VSIFSeekL(handle, offset, SEEK_SET) == 0 && VSIFReadL(out, 1, size, handle) == size;
    };
    std::string cost = netcdfHeaderCost(read, static_cast<std::uint64_t>(stat.st_size));
    VSIFCloseL(handle);
    return cost;
}

} // namespace heightmap
