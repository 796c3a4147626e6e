// The walk of a netCDF classic header: headers written here in each of the
// three layouts, then inflated, cut short and mutated a field at a time.

#include "test_support.h"

#include "reading/gdal/netcdf_header_check.h"
#include <heightmap/reading/terrain_reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace heightmap;

// One header attribute. encode writes count as it stands and never compares it with values, so a
// case can declare 0x6900000E characters while four bytes follow.
struct Attribute {
    std::string name;
    std::uint32_t type;
    std::uint64_t count;
    // The raw value bytes as they go into the file, already in file byte order; encode only pads
    // them to a multiple of four.
    std::string values;
};

// One variable of the header. An empty optional lets encode write the true figure; a set one
// replaces only the written number, while the real name, dimension ids and data stay as they are.
struct Variable {
    std::string name;
    // Indices into Layout::dimensions, slowest varying first: {1, 0} is y by x. An index past the
    // end is allowed and stands for a missing dimension.
    std::vector<std::uint64_t> dimensions;
    std::uint32_t type = 5; // float
    std::optional<std::uint64_t> rank; // declared, where not the dimensions' count
    std::optional<std::uint64_t> begin; // declared, where not where the data lies
    std::optional<std::uint64_t> nameLength; // declared, where not the name's
};

// A header and its data as libnetcdf lays them out, with what a case
// declares instead.
struct Layout {
    // The byte after "CDF". 5 widens counts to eight bytes; 2 and 5 both widen a variable's begin
    // to eight.
    int version = 1;
    // The length of the record dimension, which is the one declared with length 0.
    std::uint64_t records = 0;
    std::uint32_t dimensionTag = 0x0A;
    std::vector<std::pair<std::string, std::uint64_t>> dimensions = {{"x", 3}, {"y", 2}};
    std::optional<std::uint64_t> dimensionCount;
    std::optional<std::uint64_t> firstNameLength;
    std::vector<Attribute> attributes = {{"title", 2, 4, "dem!"}};
    std::optional<std::uint64_t> attributeCount;
    std::vector<Variable> variables = {{"z", {1, 0}, 5, std::nullopt, std::nullopt, std::nullopt}};
    std::optional<std::uint64_t> variableCount;
    std::optional<std::uint64_t> dataBytes; // written, where not all
    // Makes the file large enough to hold a count, so that the fixed limit is what refuses it:
    // 1025 dimensions at 16 bytes each, the least a CDF-5 entry takes, are the 16400 bytes of one
    // case.
    std::size_t trailing = 0;               // zero bytes after the data
};

// Bytes per value, indexed by the netCDF type number: 5 (float) gives 4, 6 (double) gives 8. Type
// 0 and anything from 12 up give 0, so a variable of unknown type gets no data.
std::uint64_t typeSize(std::uint32_t type)
{
    const std::vector<std::uint64_t> sizes{0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};
    return type < sizes.size() ? sizes[type] : 0;
}

// Writes the header in one pass with zeros for each variable's begin, as data offsets depend on
// the header's length, then fills those in and appends the data. The default layout in CDF-1 comes
// to a 120-byte header and 24 bytes of data.
std::string encode(const Layout& l)
{
    const bool wide = l.version == 5;
    std::string out = "CDF";
    out.push_back(static_cast<char>(l.version));
    const auto word = [&](std::uint64_t v, int bytes) {
        // Highest byte first, as netCDF is big-endian. Bits above the given width are dropped, so
        // a four-byte count keeps only the low 32 bits.
        for (int k = bytes - 1; k >= 0; --k) {
            out.push_back(static_cast<char>(v >> (8 * k) & 0xFF));
        }
    };
    const auto count = [&](std::uint64_t v) { word(v, wide ? 8 : 4); };
    // Rounds the whole output up to four bytes, which pads the last item because each item starts
    // on such a boundary: the five letters of "title" take eight bytes.
    const auto pad = [&] { out.resize((out.size() + 3) / 4 * 4, '\0'); };
    const auto name = [&](const std::string& n, std::optional<std::uint64_t> declared) {
        count(declared.value_or(n.size()));
        out += n;
        pad();
    };
    const auto attributes = [&](const std::vector<Attribute>& list, std::optional<std::uint64_t> declared) {
        // An absent list is a zero tag and a zero count. With a declared count the real tag is
        // written even for an empty list, so that the count is read as one of attributes.
        word(list.empty() && !declared ? 0 : 0x0C, 4);
        count(declared.value_or(list.size()));
        for (const Attribute& a : list) {
            name(a.name, std::nullopt);
            word(a.type, 4);
            count(a.count);
            out += a.values;
            pad();
        }
    };
    count(l.records);
    word(l.dimensionTag, 4);
    count(l.dimensionCount.value_or(l.dimensions.size()));
    for (std::size_t k = 0; k < l.dimensions.size(); ++k) {
        name(l.dimensions[k].first, k == 0 ? l.firstNameLength : std::nullopt);
        count(l.dimensions[k].second);
    }
    attributes(l.attributes, l.attributeCount);
    word(0x0B, 4);
    count(l.variableCount.value_or(l.variables.size()));
    std::vector<std::uint64_t> sizes;
    std::vector<std::size_t> begins;
    for (const Variable& v : l.variables) {
        name(v.name, v.nameLength);
        count(v.rank.value_or(v.dimensions.size()));
        // Starts at one so that a variable without dimensions holds a single value.
        std::uint64_t values = 1;
        for (const std::uint64_t id : v.dimensions) {
            count(id);
            // A missing dimension counts as length 1, which keeps the encoder working on ids that
            // the walk is meant to meet.
            const std::uint64_t length = id < l.dimensions.size() ? l.dimensions[id].second : 1;
            // Length 0 marks the record dimension, so the size covers every record: {t, x} with 10
            // records and x of 3 is 30 values, 120 bytes as floats.
            values *= length == 0 ? l.records : length;
        }
        attributes({}, std::nullopt);
        word(v.type, 4);
        sizes.push_back((values * typeSize(v.type) + 3) / 4 * 4);
        // The size field has 32 bits in CDF-1 and CDF-2; a larger size is written as the greatest
        // value instead of losing its high bits.
        count(std::min<std::uint64_t>(sizes.back(), 0xFFFFFFFFu));
        // Remembers where this variable's begin lies, for the loop that fills it in below.
        begins.push_back(out.size());
        word(0, l.version == 1 ? 4 : 8);
    }
    const std::size_t header = out.size();
    std::uint64_t at = header;
    for (std::size_t k = 0; k < l.variables.size(); ++k) {
        // Variables lie one after another from the end of the header. A declared begin changes
        // only the number written, not where the data goes or where the next variable starts.
        const std::uint64_t begin = l.variables[k].begin.value_or(at);
        const int width = l.version == 1 ? 4 : 8;
        for (int b = 0; b < width; ++b) {
            out[begins[k] + static_cast<std::size_t>(b)] = static_cast<char>(begin >> (8 * (width - 1 - b)) & 0xFF);
        }
        at += sizes[k];
    }
    // Floats 0.5, 1.5, ... big-endian, for GDAL to read back.
    const std::size_t data = static_cast<std::size_t>(l.dataBytes.value_or(at - header));
    for (std::size_t k = 0; k < data / 4; ++k) {
        const float value = static_cast<float>(k) + 0.5f;
        std::uint32_t bits = 0;
        // Copies the float's bit pattern into an integer so that word can write it big-endian: 0.5
        // becomes 3F 00 00 00.
        std::memcpy(&bits, &value, sizeof bits);
        word(bits, 4);
    }
    // The loop writes whole floats only, so the remainder is filled with zeros to reach exactly
    // the data size asked for, followed by the trailing bytes.
    out.append(data % 4 + l.trailing, '\0');
    return out;
}

// Runs the header walk over a file held in memory. An empty result means that the walk has no
// objection.
std::string costOf(const std::string& bytes)
{
    const ReadBytes read = [&](std::uint64_t offset, std::size_t size, unsigned char* out) {
        // Compares by subtraction because offset + size could wrap around for the huge offsets
        // that these headers declare; the first test keeps the subtraction from going below zero.
        if (offset > bytes.size() || size > bytes.size() - offset) {
            return false;
        }
        std::memcpy(out, bytes.data() + offset, size);
        return true;
    };
    return netcdfHeaderCost(read, bytes.size());
}

// One change to a valid layout and the line expected for it, empty where the walk must let the
// file pass. BEGIN in the line stands for the offset of the first variable's data.
struct Case {
    std::string name;
    std::function<void(Layout&)> change;
    std::string cost; // SIZE stands for the file's size
};

// Each case runs in the three layouts, whose headers differ in length, hence the placeholders
// instead of fixed sizes and offsets.
std::vector<Case> cases()
{
    // One byte over the limit of 256. The name is really written, so the file can hold it and only
    // the limit refuses it.
    const std::string name257(257, 'n');
    return {
        {"Valid", [](Layout&) {}, ""},
        {"DimensionsBeyondTheFile", [](Layout& l) { l.dimensionCount = 1000000; },
         "declares 1000000 dimensions in a file of SIZE bytes"},
        {"DimensionsAsCountedBackwards", [](Layout& l) { l.dimensionCount = 0xFFFFFFFFu; },
         "declares 4294967295 dimensions in a file of SIZE bytes"},
        {"DimensionsBeyondTheLimit", [](Layout& l) { l.dimensionCount = 1025; l.trailing = 16400; },
         "declares 1025 dimensions, more than 1024"},
        {"AttributesBeyondTheFile", [](Layout& l) { l.attributeCount = 0x7FFFFFFF; },
         "declares 2147483647 attributes in a file of SIZE bytes"},
        {"VariablesBeyondTheLimit", [](Layout& l) { l.variableCount = 8193; l.trailing = 65600; },
         "declares 8193 variables, more than 8192"},
        {"NameBeyondTheFile", [](Layout& l) { l.firstNameLength = 0x69000000; },
         "declares a name of 1761607680 bytes in a file of SIZE bytes"},
        {"NameBeyondTheLimit", [=](Layout& l) { l.dimensions[0].first = name257; },
         "declares a name of 257 bytes, more than 256"},
        {"AttributeBeyondTheFile", [](Layout& l) { l.attributes[0].count = 0x6900000E; },
         "declares an attribute of 1761607694 bytes in a file of SIZE bytes"},
        {"AttributeOfDoublesBeyondTheFile", [](Layout& l) { l.attributes[0] = {"scale", 6, 0x20000000, "12345678"}; },
         "declares an attribute of 4294967296 bytes in a file of SIZE bytes"},
        {"VariableRankBeyondTheFile", [](Layout& l) { l.variables[0].rank = 0x40000000; },
         "declares a variable of 1073741824 dimensions in a file of SIZE bytes"},
        {"VariableRankBeyondTheLimit",
         [](Layout& l) { l.variables[0].dimensions.assign(1025, 1); l.dimensions[1].second = 1; },
         "declares a variable of 1025 dimensions, more than 1024"},
        {"VariableBeyondTheFile", [](Layout& l) { l.dimensions[0].second = 100000; l.dataBytes = 24; },
         "declares a variable of 800000 bytes at byte BEGIN of a file of SIZE bytes"},
        {"VariableCutShort", [](Layout& l) { l.dataBytes = 20; },
         "declares a variable of 24 bytes at byte BEGIN of a file of SIZE bytes"},
        {"VariableBeginsBeyondTheFile", [](Layout& l) { l.variables[0].begin = 1ull << 31; },
         "declares a variable of 24 bytes at byte 2147483648 of a file of SIZE bytes"},
        {"VariableOfDimensionsOverflowing",
         [](Layout& l) {
             // The product of three such lengths and four bytes does not fit in 64 bits. The
             // expected line shows the largest 64-bit number, so the walk must stop there and not
             // wrap to a small size.
             l.dimensions = {{"x", 0xFFFFFFFFu}, {"y", 0xFFFFFFFFu}};
             l.variables[0].dimensions = {1, 0, 0};
             // Set by hand because the encoder's own product wraps around here.
             l.dataBytes = 24;
         },
         "declares a variable of 18446744073709551615 bytes at byte BEGIN of a file of SIZE bytes"},
        {"RecordsBeyondTheFile", [](Layout& l) { l.records = 1000000000; l.dataBytes = 0; },
         "declares 1000000000 records in a file of SIZE bytes"},
        {"RecordVariableBeyondTheFile",
         [](Layout& l) {
             l.dimensions = {{"t", 0}, {"x", 3}};
             l.variables[0].dimensions = {0, 1};
             l.records = 100;
             // Ten records of 12 bytes are written where 100 are declared, 1200 bytes.
             l.dataBytes = 120;
         },
         "declares a variable of 1200 bytes at byte BEGIN of a file of SIZE bytes"},
        {"RecordVariable",
         [](Layout& l) {
             l.dimensions = {{"t", 0}, {"x", 3}};
             l.variables[0].dimensions = {0, 1};
             // 10 records of 3 floats are 120 bytes, which the encoder writes in full, so the file
             // passes.
             l.records = 10;
         },
         ""},
        {"StreamingRecords",
         [](Layout& l) {
             l.dimensions = {{"t", 0}, {"x", 3}};
             l.variables[0].dimensions = {0, 1};
             // A record count with every bit set, 64 of them in CDF-5 and 32 otherwise, is
             // netCDF's mark for an unknown number of records and must not be taken as a count.
             l.records = l.version == 5 ? ~0ull : 0xFFFFFFFFu;
             // Without this the encoder would size the data from the mark itself.
             l.dataBytes = 120;
         },
         ""},
        // libnetcdf takes CDF-5's types in every layout (found by the fuzzer).
        {"UnsignedShortsBeyondTheFile", [](Layout& l) { l.attributes[0] = {"lon", 8, 0x40000000, "1234"}; },
         "declares an attribute of 2147483648 bytes in a file of SIZE bytes"},
        // What libnetcdf checks once it has read the whole header, if at all,
        // is walked past (a variable of an unknown type found by the fuzzer).
        {"UnknownTag", [](Layout& l) { l.dimensionTag = 0x0D; }, ""},
        {"UnknownTagBeforeTooMany", [](Layout& l) { l.dimensionTag = 0x0D; l.dimensionCount = 1000000; },
         "declares 1000000 dimensions in a file of SIZE bytes"},
        {"UnknownType", [](Layout& l) { l.attributes[0] = {"odd", 12, 0x6900000E, ""}; }, ""},
        {"MissingDimension", [](Layout& l) { l.variables[0].dimensions = {1, 7}; l.dataBytes = 0; }, ""},
        {"MissingDimensionBeforeALongName",
         [](Layout& l) {
             l.variables[0].dimensions = {7};
             // The oversized name sits in a second variable, so the expected line appears only if
             // the walk carries on past the first one with its missing dimension.
             l.variables.push_back({"w", {0}, 5, std::nullopt, std::nullopt, 0x43700000});
             l.dataBytes = 0;
         },
         "declares a name of 1131413504 bytes in a file of SIZE bytes"},
        {"UnknownTypeBeforeALongName",
         [](Layout& l) {
             // The first number past the known types; the walk must still find its way to the next
             // variable.
             l.variables[0].type = 12;
             l.variables.push_back({"w", {0}, 5, std::nullopt, std::nullopt, 0x43700000});
             l.dataBytes = 0;
         },
         "declares a name of 1131413504 bytes in a file of SIZE bytes"},
    };
}

// Fills the first SIZE and the first BEGIN of an expected line. A line without them, such as the
// empty one, comes back unchanged.
std::string withPlaces(std::string line, std::size_t size, std::uint64_t begin)
{
    for (const auto& [place, value] : {std::pair<std::string, std::uint64_t>{"SIZE", size}, {"BEGIN", begin}}) {
        if (const std::size_t at = line.find(place); at != std::string::npos) {
            line.replace(at, place.size(), std::to_string(value));
        }
    }
    return line;
}

// Where the first variable's data starts: the header's length.
std::uint64_t headerLength(Layout layout)
{
    // Works on a copy stripped of data and trailing bytes, so that what encode returns is the
    // header alone.
    layout.dataBytes = 0;
    layout.trailing = 0;
    return encode(layout).size();
}

Layout inVersion(int version)
{
    Layout layout;
    layout.version = version;
    return layout;
}

TEST(NetcdfHeaderCheck, RefusesWhatTheFileCannotHoldInEachLayout)
{
    for (const int version : {1, 2, 5}) {
        for (const Case& c : cases()) {
            // A fresh layout for each case, so that no change carries over into the next.
            Layout layout = inVersion(version);
            c.change(layout);
            const std::string bytes = encode(layout);
            EXPECT_EQ(costOf(bytes), withPlaces(c.cost, bytes.size(), headerLength(layout)))
                << c.name << " in CDF-" << version;
        }
    }
}

TEST(NetcdfHeaderCheck, RefusesEveryCutOfAValidFile)
{
    for (const int version : {1, 2, 5}) {
        const std::string bytes = encode(inVersion(version));
        // The whole file must pass first; otherwise a refusal below would not be due to the cut.
        ASSERT_EQ(costOf(bytes), "");
        // Stops one byte short of the whole file. Even that cut must be refused, as the variable's
        // last byte is gone.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            const std::string cost = costOf(bytes.substr(0, length));
            // Fewer than four bytes are no netCDF file: GDAL says so.
            EXPECT_EQ(cost.empty(), length < 4) << "CDF-" << version << " cut to " << length << " bytes: " << cost;
        }
    }
}

TEST(NetcdfHeaderCheck, LeavesOtherFilesToGdal)
{
    // Magic numbers, each followed by counts that would be far too many.
    for (const std::string& magic : {std::string("CDF\x03"), std::string("\x89HDF\r\n\x1a\n"), std::string("CDF")}) {
        std::string bytes(24, '\xFF');
        // Overwrites the start and keeps the length at 24. After the bare "CDF" the version byte
        // is therefore 0xFF, which is none of the three layouts.
        bytes.replace(0, magic.size(), magic);
        EXPECT_EQ(costOf(bytes), "");
        // Two bytes are too few to tell the format, so these pass as well.
        EXPECT_EQ(costOf(magic.substr(0, 2)), "");
    }
}

// The layouts written here are libnetcdf's (GDAL 3.6 does not take CDF-5):
// GDAL reads them; the walk follows a NETCDF:"FILE":VARIABLE name to its
// file, and a refusal is the reader's line.
TEST(NetcdfHeaderCheck, WrittenHeadersAreWhatGdalReads)
{
    TemporaryDirectory dir;
    for (const int version : {1, 2}) {
        const std::string file = dir.path() / (version == 1 ? "classic.nc" : "offsets64.nc");
        writeFile(file, encode(inVersion(version)));
        const TerrainReadResult read = readTerrain(file, {});
        ASSERT_TRUE(read.terrain) << read.error;
        std::vector<float> heights(read.terrain->samples().begin(), read.terrain->samples().end());
        // Sorted so that the check holds whichever row the reader puts first.
        std::sort(heights.begin(), heights.end());
        EXPECT_EQ(heights, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f})) << "CDF-" << version;
    }
    Layout bomb;
    // Declares 1761607694 one-byte characters where the file has four.
    bomb.attributes[0].count = 0x6900000E;
    const std::string file = dir.path() / "bomb.nc";
    writeFile(file, encode(bomb));
    const std::string cost = "declares an attribute of 1761607694 bytes in a file of " +
                             std::to_string(encode(bomb).size()) + " bytes";
    EXPECT_EQ(netcdfFileCost(file), cost);
    // The same file named as a GDAL subdataset, quoted here and unquoted below; both must give the
    // same line as the plain path.
    EXPECT_EQ(netcdfFileCost("NETCDF:\"" + file + "\":z"), cost);
    EXPECT_EQ(netcdfFileCost("NETCDF:" + file + ":z"), cost);
    // A file that cannot be opened gives no cost.
    EXPECT_EQ(netcdfFileCost(dir.path() / "missing.nc"), "");
    // The reader puts the path and the walk's line into its own error.
    EXPECT_EQ(readTerrain(file, {}).error, "Too costly to read: " + file + " (its netCDF header " + cost + ")");
}

} // namespace
