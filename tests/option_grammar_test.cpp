// The option grammar that heightmap_to_image and heightmap_to_mesh share:
// the spellings of numbers and integers, the splitting of a command line, the
// options both converters take, and --help and --version of the tools.

#include "command_line.h"
#include "image_arguments.h"
#include "mesh_arguments.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using heightmap_tools::ImageRequest;
using heightmap_tools::MeshRequest;
using heightmap_tools::Refusal;
using heightmap_tools::Reply;

// Every spelling and what each reading makes of it; nullopt: refused.
struct Spelling {
    std::string text;
    // What parseNumber must return.
    std::optional<double> number;
    // What parseFloatNumber must return. It is narrower than the double: a text can be a number
    // and still lie outside float's range.
    std::optional<float> floatNumber;
    // What parseInteger must return: digits with at most a plus before them, up to 64 bits.
    std::optional<std::uint64_t> integer;
};

// Marks a refused reading, short enough to keep a row of the table on one line.
constexpr std::nullopt_t no = std::nullopt;
constexpr double kDoubleMax = std::numeric_limits<double>::max();

// The first rows vary sign, point and exponent. An integer takes neither a minus, even in "-0",
// nor a point or exponent, even when the value is whole as in "2." and "1e3". The middle rows sit
// on the edges of the ranges: 18446744073709551615 is the largest 64-bit integer, and one more is
// still a number but no integer. The last rows are malformed for all three readings: blanks,
// doubled signs, hexadecimal, infinities, NaN and trailing text.
const Spelling kSpellings[] = {
    {"2", 2.0, 2.0f, 2},
    {"+2", 2.0, 2.0f, 2},
    {"007", 7.0, 7.0f, 7},
    {"-2", -2.0, -2.0f, no},
    {"0", 0.0, 0.0f, 0},
    {"-0", -0.0, -0.0f, no},
    {"2.5", 2.5, 2.5f, no},
    {"+.125", 0.125, 0.125f, no},
    {"2.", 2.0, 2.0f, no},
    {"1e3", 1000.0, 1000.0f, no},
    {"1E+3", 1000.0, 1000.0f, no},
    {"0.1", 0.1, 0.1f, no}, // float rounded once from the text, not through double
    {"1e-50", 1e-50, no, no},  // a normal double, below float's range
    {"1e39", 1e39, no, no},    // above float's range
    {"1.7976931348623157e308", kDoubleMax, no, no},
    {"1e-310", no, no, no},    // subnormal: an underflow, not a value
    {"1e-400", no, no, no},    // underflow to zero
    {"1e999", no, no, no},     // overflow
    {"18446744073709551615", 18446744073709551615.0, 18446744073709551615.0f,
     std::numeric_limits<std::uint64_t>::max()},
    {"18446744073709551616", 18446744073709551616.0, 18446744073709551616.0f, no},
    {"", no, no, no},
    {"+", no, no, no},
    {"-", no, no, no},
    {".", no, no, no},
    {"++2", no, no, no},
    {"+-2", no, no, no},
    {"--2", no, no, no},
    {" 2", no, no, no},
    {"2 ", no, no, no},
    {"2\n", no, no, no},
    {"0x10", no, no, no},
    {"0x1p1", no, no, no},
    {"inf", no, no, no},
    {"-infinity", no, no, no},
    {"nan", no, no, no},
    {"1e", no, no, no},
    {"2x", no, no, no},
    {"1,5", no, no, no},
    {"abc", no, no, no},
};

// Each text goes through all three parsers, so one row shows where they differ. Comparing the
// optionals checks both whether a text was accepted and its value.
TEST(OptionGrammar, NumberAndIntegerSpellings)
{
    for (const Spelling& s : kSpellings) {
        const std::optional<double> number = heightmap_tools::parseNumber(s.text);
        const std::optional<float> floatNumber = heightmap_tools::parseFloatNumber(s.text);
        const std::optional<std::uint64_t> integer = heightmap_tools::parseInteger(s.text);
        EXPECT_EQ(number, s.number) << "'" << s.text << "'";
        EXPECT_EQ(floatNumber, s.floatNumber) << "'" << s.text << "'";
        EXPECT_EQ(integer, s.integer) << "'" << s.text << "'";
        // -0.0 == 0.0 holds, so the comparison above cannot tell "-0" from "0"; the sign bit can.
        // Both must hold a value first, because a failed EXPECT_EQ does not stop the test.
        if (number && s.number) {
            EXPECT_EQ(std::signbit(*number), std::signbit(*s.number)) << "'" << s.text << "'";
        }
    }
}

// Calls the parser in this process, with the arguments as they stand after the program's name; no
// tool is started and no file is needed.
std::variant<ImageRequest, Refusal> image(std::vector<std::string> args)
{
    return heightmap_tools::parseImageArguments(args);
}

std::variant<MeshRequest, Refusal> mesh(std::vector<std::string> args)
{
    return heightmap_tools::parseMeshArguments(args);
}

// Boils any outcome down to one string, so that a table can hold the expected answer for both
// request types. The reply is looked at before usage and message, so a help or version reply is
// told by its kind alone. For a usage refusal the message is not compared.
template <typename Request> std::string refusalOf(const std::variant<Request, Refusal>& parsed)
{
    const auto* refusal = std::get_if<Refusal>(&parsed);
    if (refusal == nullptr) {
        return "(accepted)";
    }
    if (refusal->reply == Reply::help) {
        return "(help)";
    }
    if (refusal->reply == Reply::version) {
        return "(version)";
    }
    return refusal->usage ? "(usage)" : refusal->message;
}

// Each case runs through both converters, an image or a mesh output put
// after "map.bin": the grammar and the shared options answer alike in both.
TEST(OptionGrammar, BothConvertersAnswerAlike)
{
    // One command line and the answer both converters must give to it.
    struct Case {
        // Without an output path, since that differs between the converters; the loop below puts
        // it in.
        std::vector<std::string> args;
        // As refusalOf spells it. The answers also fix the order of judgement: words are taken
        // from the left, so "--bogus --help" is refused at the unknown option, while a bad value
        // before --help still gives the help. An option takes the next word whatever it looks
        // like, so "--z-scale --help" is a bad scale. A later good value does not excuse an
        // earlier bad one.
        std::string answer;
    };
    // The number rows stand on both sides of a limit: band ends at 2147483647 and threads at
    // 4294967295. Zoom z has 2^z tiles a side, so zoom 3 allows x and y from 0 to 7 and 8 is out
    // of range. A tile number of 4294967296 must be reported as out of range and not wrap to 0,
    // whereas 18446744073709551616 exceeds 64 bits, is no integer at all, and makes the tile
    // invalid.
    const Case cases[] = {
        {{"map.bin", "--z-scale"}, "Missing value after --z-scale"},
        {{"map.bin", "--band"}, "Missing value after --band"},
        {{"map.bin", "--spacing", "1"}, "Missing value after --spacing"},
        {{"map.bin", "--bogus"}, "Unknown option: --bogus (see --help)"},
        {{"map.bin", "-v"}, "Unknown option: -v (see --help)"},
        {{"map.bin", "--z-scale=2"}, "Unknown option: --z-scale=2 (see --help)"},
        {{"--Quiet", "map.bin"}, "Unknown option: --Quiet (see --help)"},
        // An unknown option is named before a missing path is noticed.
        {{"--bogus"}, "Unknown option: --bogus (see --help)"},
        {{"map.bin", "--help"}, "(help)"},
        {{"--version", "map.bin", "extra"}, "(version)"},
        {{"map.bin", "--z-scale", "0", "--help"}, "(help)"},
        {{"map.bin", "--bogus", "--help"}, "Unknown option: --bogus (see --help)"},
        {{"map.bin", "--", "--help"}, "(usage)"}, // three paths
        {{"map.bin", "--z-scale", "--help"}, "Invalid z scale: --help"},
        {{"map.bin", "--z-scale", " 2"}, "Invalid z scale:  2"},
        {{"map.bin", "--z-scale", "0x1p1"}, "Invalid z scale: 0x1p1"},
        {{"map.bin", "--z-scale", "-1", "--z-scale", "2"}, "Invalid z scale: -1"},
        {{"map.bin", "--z-scale", "+2"}, "(accepted)"},
        {{"map.bin", "--band", "0"}, "Invalid band: 0"},
        {{"map.bin", "--band", "-1"}, "Invalid band: -1"},
        {{"map.bin", "--band", "1.5"}, "Invalid band: 1.5"},
        {{"map.bin", "--band", "2147483648"}, "Invalid band: 2147483648"},
        {{"map.bin", "--band", "2147483647"}, "(accepted)"},
        {{"map.bin", "--encoding", "png"}, "Unknown encoding: png (use terrain-rgb or terrarium)"},
        {{"map.bin", "--encoding", "Terrarium"},
         "Unknown encoding: Terrarium (use terrain-rgb or terrarium)"},
        {{"map.bin", "--encoding", ""}, "Unknown encoding:  (use terrain-rgb or terrarium)"},
        {{"map.bin", "--spacing", "0", "1"}, "Invalid spacing: 0 1"},
        {{"map.bin", "--spacing", "1", "-1"}, "Invalid spacing: 1 -1"},
        {{"map.bin", "--spacing", "inf", "1"}, "Invalid spacing: inf 1"},
        {{"map.bin", "--spacing", "1", "1e-310"}, "Invalid spacing: 1 1e-310"},
        {{"map.bin", "--spacing", "1", "--quiet"}, "Invalid spacing: 1 --quiet"},
        {{"map.bin", "--tile", "0/0/0"}, "(accepted)"},
        {{"map.bin", "--tile", "30/1073741823/1073741823"}, "(accepted)"},
        {{"map.bin", "--tile", "+3/07/+0"}, "(accepted)"},
        {{"map.bin", "--tile", "30/1073741824/0"},
         "Tile out of range: 30/1073741824/0 (x and y 0 to 1073741823 at zoom 30)"},
        {{"map.bin", "--tile", "3/0/8"}, "Tile out of range: 3/0/8 (x and y 0 to 7 at zoom 3)"},
        {{"map.bin", "--tile", "0/1/0"}, "Tile out of range: 0/1/0 (x and y 0 to 0 at zoom 0)"},
        {{"map.bin", "--tile", "31/0/0"}, "Tile out of range: 31/0/0 (zoom 0 to 30)"},
        {{"map.bin", "--tile", "4294967295/0/0"}, "Tile out of range: 4294967295/0/0 (zoom 0 to 30)"},
        {{"map.bin", "--tile", "3/4294967296/0"},
         "Tile out of range: 3/4294967296/0 (x and y 0 to 7 at zoom 3)"},
        {{"map.bin", "--tile", "3/18446744073709551616/0"},
         "Invalid tile: 3/18446744073709551616/0 (use Z/X/Y)"},
        {{"map.bin", "--tile", "3/1/1/"}, "Invalid tile: 3/1/1/ (use Z/X/Y)"},
        {{"map.bin", "--tile", "3//1"}, "Invalid tile: 3//1 (use Z/X/Y)"},
        {{"map.bin", "--tile", "3/1"}, "Invalid tile: 3/1 (use Z/X/Y)"},
        {{"map.bin", "--tile", "-1/0/0"}, "Invalid tile: -1/0/0 (use Z/X/Y)"},
        {{"map.bin", "--tile", "3/1/1 "}, "Invalid tile: 3/1/1  (use Z/X/Y)"},
        {{"map.bin", "--tile", "3.0/1/1"}, "Invalid tile: 3.0/1/1 (use Z/X/Y)"},
        {{"map.bin", "--tile"}, "Missing value after --tile"},
        {{"map.bin", "--threads", "0"}, "(accepted)"},
        {{"map.bin", "--threads", "0x2"}, "Invalid thread count: 0x2"},
        {{"map.bin", "--threads", "-1"}, "Invalid thread count: -1"},
        {{"map.bin", "--threads", "4294967296"}, "Invalid thread count: 4294967296"},
        {{"map.bin", "--threads", "4294967295"}, "(accepted)"},
        {{"map.bin", "--threads", "+8", "--quiet", "--quiet"}, "(accepted)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> imageArgs = c.args, meshArgs = c.args;
        const auto input = std::find(c.args.begin(), c.args.end(), "map.bin");
        // An offset and not an iterator, because it is applied to two copies of the vector. With
        // "map.bin" at position 0 the output goes in at 1, ahead of any options or "--" that
        // follow. Without "map.bin" the offset is the full length, so the output goes last and
        // {"--bogus"} still lacks an input path.
        const std::ptrdiff_t at = input == c.args.end() ? input - c.args.begin()
                                                        : input - c.args.begin() + 1;
        imageArgs.insert(imageArgs.begin() + at, "out.png");
        meshArgs.insert(meshArgs.begin() + at, "out.glb");
        // The arguments are printed on failure, since the same answer stands in several rows.
        EXPECT_EQ(refusalOf(image(imageArgs)), c.answer) << ::testing::PrintToString(imageArgs);
        EXPECT_EQ(refusalOf(mesh(meshArgs)), c.answer) << ::testing::PrintToString(meshArgs);
    }
}

// Follows the option values through the parser into the fields of the request, for options given
// once, given twice and left out.
TEST(OptionGrammar, EveryNewOptionLandsInTheRequest)
{
    // Placed before the paths, to show that options may lead. --spacing takes two values, and the
    // plus of the second is dropped: 92.5.
    const std::vector<std::string> shared = {"--band",    "3", "--encoding", "terrain-rgb",
                                             "--spacing", "30", "+92.5",     "--threads",
                                             "4",         "--quiet"};
    std::vector<std::string> imageArgs = shared, meshArgs = shared;
    // Each converter repeats a different option after its paths: the image --encoding, the mesh
    // --threads. So the later value is seen to win in one request, while the other still shows the
    // shared value.
    imageArgs.insert(imageArgs.end(), {"dem.tif", "out.png", "--encoding", "terrarium"});
    meshArgs.insert(meshArgs.end(), {"dem.tif", "out.stl", "--fit", "180", "--threads", "1"});

    const auto parsedImage = image(imageArgs);
    // std::get throws on the wrong alternative, so the test stops here first and prints the reason
    // for the refusal.
    ASSERT_TRUE(std::holds_alternative<ImageRequest>(parsedImage)) << refusalOf(parsedImage);
    const ImageRequest& i = std::get<ImageRequest>(parsedImage);
    EXPECT_EQ(i.read.band, 3);
    EXPECT_EQ(i.read.encoding, heightmap::HeightEncoding::terrarium); // the later one
    ASSERT_TRUE(i.spacing.has_value());
    // The order of the pair matters: the first value given stays first.
    EXPECT_EQ(*i.spacing, (std::array<double, 2>{30.0, 92.5}));
    EXPECT_EQ(i.threads, 4u);
    EXPECT_TRUE(i.quiet);

    const auto parsedMesh = mesh(meshArgs);
    ASSERT_TRUE(std::holds_alternative<MeshRequest>(parsedMesh)) << refusalOf(parsedMesh);
    const MeshRequest& m = std::get<MeshRequest>(parsedMesh);
    EXPECT_EQ(m.read.band, 3);
    EXPECT_EQ(m.read.encoding, heightmap::HeightEncoding::terrainRgb);
    EXPECT_EQ(m.spacing, (std::array<double, 2>{30.0, 92.5}));
    EXPECT_EQ(m.fit, 180.0);
    EXPECT_EQ(m.threads, 1u);
    EXPECT_TRUE(m.quiet);

    // Only the two paths, so what follows are the defaults.
    const auto defaults = mesh({"dem.tif", "out.glb"});
    ASSERT_TRUE(std::holds_alternative<MeshRequest>(defaults));
    const MeshRequest& d = std::get<MeshRequest>(defaults);
    EXPECT_EQ(d.read.band, std::nullopt); // none given: the reader picks, or asks
    EXPECT_TRUE(d.read.matchEpsg);         // the .glb stores the EPSG code
    EXPECT_FALSE(m.read.matchEpsg);        // the .stl does not
    EXPECT_FALSE(i.read.matchEpsg);        // nor does any image
    EXPECT_EQ(d.read.encoding, heightmap::HeightEncoding::band);
    // Unset is kept apart from any number: spacing, fit and tile are empty optionals when not
    // given.
    EXPECT_FALSE(d.spacing);
    EXPECT_FALSE(d.fit);
    EXPECT_EQ(d.threads, 0u);
    EXPECT_FALSE(d.quiet);

    // The last --tile replaces the first as a whole. Zoom 12 allows x and y up to 4095, so 654 and
    // 1583 are in range.
    const auto tiled = mesh({"dem.png", "out.glb", "--tile", "1/0/0", "--tile", "12/654/1583"});
    ASSERT_TRUE(std::holds_alternative<MeshRequest>(tiled)) << refusalOf(tiled);
    ASSERT_TRUE(std::get<MeshRequest>(tiled).tile.has_value());
    EXPECT_EQ(std::get<MeshRequest>(tiled).tile->zoom, 12);
    EXPECT_EQ(std::get<MeshRequest>(tiled).tile->x, 654u);
    EXPECT_EQ(std::get<MeshRequest>(tiled).tile->y, 1583u);
    EXPECT_FALSE(d.tile);
    // 0/0/0 is the only tile of zoom 0, and a tile made of zeros must still count as given.
    const auto tiledImage = image({"dem.png", "out.tif", "--tile", "0/0/0"});
    ASSERT_TRUE(std::holds_alternative<ImageRequest>(tiledImage)) << refusalOf(tiledImage);
    EXPECT_TRUE(std::get<ImageRequest>(tiledImage).tile.has_value());

    // 0 is every core, as the default: a later 0 undoes an earlier count.
    const auto everyCore = image({"dem.tif", "out.png", "--threads", "3", "--threads", "0"});
    ASSERT_TRUE(std::holds_alternative<ImageRequest>(everyCore)) << refusalOf(everyCore);
    EXPECT_EQ(std::get<ImageRequest>(everyCore).threads, 0u);
    const auto everyCoreMesh = mesh({"dem.tif", "out.glb", "--threads", "3", "--threads", "0"});
    ASSERT_TRUE(std::holds_alternative<MeshRequest>(everyCoreMesh)) << refusalOf(everyCoreMesh);
    EXPECT_EQ(std::get<MeshRequest>(everyCoreMesh).threads, 0u);
}

TEST(OptionGrammar, FitIsTheMeshToolsOnly)
{
    // "0" and "-1" are readable numbers that are no length; the others are refused as numbers
    // already. The empty string is a value that was given, so it is invalid, not missing.
    for (const std::string text : {"0", "-1", "inf", "nan", "1e-310", "1e999", "180mm", ""}) {
        EXPECT_EQ(refusalOf(mesh({"map.bin", "out.stl", "--fit", text})),
                  "Invalid fit length: " + text);
    }
    // Here no word follows at all, which is a different message from an empty one.
    EXPECT_EQ(refusalOf(mesh({"map.bin", "out.stl", "--fit"})), "Missing value after --fit");
    // The image converter must not know the option, so it answers as it does for any unknown one.
    EXPECT_EQ(refusalOf(image({"map.bin", "out.png", "--fit", "180"})),
              "Unknown option: --fit (see --help)");
}

TEST(OptionGrammar, DoubleDashEndsTheOptions)
{
    // Both paths begin with a dash and would be taken for options without the "--" before them.
    // The option ahead of it is still read.
    const auto parsedMesh = mesh({"--max-error", "0.5", "--", "-x.bin", "--base.glb"});
    ASSERT_TRUE(std::holds_alternative<MeshRequest>(parsedMesh)) << refusalOf(parsedMesh);
    EXPECT_EQ(std::get<MeshRequest>(parsedMesh).inputFile, "-x.bin");
    EXPECT_EQ(std::get<MeshRequest>(parsedMesh).meshFile, "--base.glb");
    EXPECT_EQ(std::get<MeshRequest>(parsedMesh).maxError, 0.5);

    // A second "--" after the first is a path; "-" is always one.
    const auto parsedImage = image({"-", "--", "--"});
    // The complaint about the format shows that the second "--" arrived as the output path: it was
    // neither skipped nor refused as an option.
    EXPECT_EQ(refusalOf(parsedImage), "Unknown image format: -- (use .png, .r16, .raw, .tif or .tiff)");
    // Here "-" stands before the "--" and is a path all the same, so it becomes the input, and
    // --shade takes no value from it.
    const auto dash = image({"--shade", "-", "--", "-r.png"});
    ASSERT_TRUE(std::holds_alternative<ImageRequest>(dash)) << refusalOf(dash);
    EXPECT_EQ(std::get<ImageRequest>(dash).inputFile, "-");
    EXPECT_EQ(std::get<ImageRequest>(dash).outputFile, "-r.png");
    EXPECT_EQ(std::get<ImageRequest>(dash).format, heightmap::ImageFormat::shadedRelief);
}

// ---------------------------------------------------------------------------
// --help, --version and the grammar's refusals through the built tools.

struct Tool {
    // Passed as the program's own name, and expected again in the usage and version texts.
    const char* name;
    // Where the built program lies, set by the build.
    const char* path;
    // A file name whose extension this converter accepts.
    const char* output;
};

const Tool kTools[] = {
    {"heightmap_to_image", HEIGHTMAP_TO_IMAGE_PATH, "out.png"},
    {"heightmap_to_mesh", HEIGHTMAP_TO_MESH_PATH, "out.glb"},
};

// runProcess takes the whole argument list, program name included, so the name goes in front. args
// is a copy, and the caller's list stays as it was.
ProcessResult run(const Tool& tool, std::vector<std::string> args)
{
    args.insert(args.begin(), tool.name);
    return runProcess(tool.path, args);
}

TEST(ConverterTools, HelpAndVersionOnStandardOutputWithStatusZero)
{
    for (const Tool& tool : kTools) {
        // Compared as std::string, because == on two const char* would compare addresses.
        const std::string usage = tool.name == std::string("heightmap_to_image")
                                      ? heightmap_tools::imageUsage(tool.name)
                                      : heightmap_tools::meshUsage(tool.name);
        // In the second list --help stands before --bogus and is reached first, so the help is
        // printed. Neither run needs map.bin to exist.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--help"}, {"map.bin", "--help", "--bogus"}}) {
            const ProcessResult help = run(tool, args);
            EXPECT_EQ(help.status, 0) << tool.name;
            // The whole output is compared, so the tool prints the usage text of the library and
            // the line about the manual, and nothing else.
            EXPECT_EQ(help.out, usage + "\nThe manual: man " + tool.name + "\n");
            EXPECT_EQ(help.err, "");
        }
        const ProcessResult version = run(tool, {"--version"});
        EXPECT_EQ(version.status, 0) << tool.name;
        EXPECT_EQ(version.out, std::string(tool.name) + " " + HEIGHTMAP_VERSION + "\n");
        EXPECT_EQ(version.err, "");
    }
}

// The same refusals as in the tables above, now seen from outside: status 1, nothing on standard
// output, and the message with its line break as all of standard error.
TEST(ConverterTools, GrammarRefusalsAreOneLineOnStandardError)
{
    for (const Tool& tool : kTools) {
        // A fresh directory for each tool, so a file found at output could only come from the runs
        // below.
        TemporaryDirectory dir;
        const std::string output = dir.path() / tool.output;
        const std::pair<std::vector<std::string>, std::string> cases[] = {
            {{"map.bin", output, "--bogus"}, "Unknown option: --bogus (see --help)\n"},
            {{"map.bin", output, "--z-scale"}, "Missing value after --z-scale\n"},
            {{"map.bin", output, "--threads", "-1"}, "Invalid thread count: -1\n"},
        };
        for (const auto& [args, message] : cases) {
            const ProcessResult refused = run(tool, args);
            EXPECT_EQ(refused.status, 1) << tool.name << " " << message;
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(refused.err, message);
            // A refused command line must be turned down before any output is created.
            EXPECT_FALSE(std::filesystem::exists(output));
        }
    }
}

// --threads 0 runs on every core and writes what one thread writes.
TEST(ConverterTools, ThreadsZeroIsEveryCoreWithTheSameBytes)
{
    TemporaryDirectory dir;
    const std::string map = dir.path() / "map.bin";
    // Both tools read this map, so the test stops if it could not be made.
    ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "600", map}).status, 0);
    for (const Tool& tool : kTools) {
        // The prefix goes in front, so the extension that the tool chooses its format by stays:
        // "one-out.png" and "every-out.png".
        const std::string one = dir.path() / ("one-" + std::string(tool.output));
        const std::string every = dir.path() / ("every-" + std::string(tool.output));
        const ProcessResult single = run(tool, {map, one, "--threads", "1"});
        ASSERT_EQ(single.status, 0) << single.err;
        const ProcessResult all = run(tool, {map, every, "--threads", "0"});
        EXPECT_EQ(all.status, 0) << tool.name;
        EXPECT_EQ(all.err, "");
        // Read as an optional and asserted first; otherwise two unreadable files would compare
        // equal.
        const std::optional<std::string> expected = readFile(one);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(readFile(every), expected) << tool.name;
        // The first line of each output is left out and the rest must agree, whatever the number
        // of threads. Both outputs need a line break: without one, find returns npos and substr
        // throws.
        EXPECT_EQ(all.out.substr(all.out.find('\n')), single.out.substr(single.out.find('\n')));
    }
}

} // namespace
