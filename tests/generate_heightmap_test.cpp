// Runs the built tool on a table of argument lists and checks its status,
// both output streams byte for byte, and what became of the output file.

#include "literal_height.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kUsage = "Usage: generate_heightmap <size> <output_file> [amplitude]\n"
                           "Example: generate_heightmap 256 heightmap_256.bin 20.0\n"
                           "\n"
                           "Common sizes:\n"
                           "  64x64   -> 63x63 unit world (small)\n"
                           "  128x128 -> 127x127 unit world (medium)\n"
                           "  256x256 -> 255x255 unit world (large)\n"
                           "  512x512 -> 511x511 unit world (huge)\n";

// Longer than the files written over it, so that truncation shows.
const std::string kOlderFile = "an older file that must survive\n" + std::string(1000, 'x');

struct Heightmap {
    std::int32_t size;
    float amplitude;
};

struct CliCase {
    const char* name;
    std::vector<std::string> args; // after the program name; {out} is {dir}/map.bin
    int status;
    std::string out;
    std::string err;
    std::optional<Heightmap> file; // the file written; none: absent, or left as it was
    bool existingFile = false;     // an older file is at the output path before the run
    std::optional<rlim_t> addressSpace = std::nullopt;
};

std::string expand(std::string text, const std::filesystem::path& dir)
{
    const std::pair<std::string, std::string> placeholders[] = {
        {"{out}", (dir / "map.bin").string()}, {"{dir}", dir.string()}};
    for (const auto& [placeholder, value] : placeholders) {
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string report(const std::string& n, const std::string& world)
{
    return "Generated heightmap: {out} (" + n + "x" + n + ")\nWorld size will be: " + world + "x" +
           world + " units\n";
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr rlim_t kMiB = 1024 * 1024;

// clang-format off
const std::vector<CliCase> kCases = {
    {"NoArguments", {}, 1, kUsage, "", {}},
    {"SizeAlone", {"16"}, 1, kUsage, "", {}},
    {"SizeOne", {"1", "{out}"}, 1, "", "Size must be at least 2\n", {}},
    {"SizeOneKeepsFile", {"1", "{out}"}, 1, "", "Size must be at least 2\n", {}, true},
    {"SizeZero", {"0", "{out}"}, 1, "", "Size must be at least 2\n", {}},
    {"SizeNegative", {"-7", "{out}", "5"}, 1, "", "Size must be at least 2\n", {}, true},

    {"SizeTwo", {"2", "{out}", "10"}, 0, report("2", "1"), "", Heightmap{2, 10.0f}},
    {"PlusSign", {"+16", "{out}"}, 0, report("16", "15"), "", Heightmap{16, 10.0f}},
    {"TrailingText", {"16abc", "{out}"}, 0, report("16", "15"), "", Heightmap{16, 10.0f}},
    {"LeadingSpaces", {"  \t16", "{out}"}, 0, report("16", "15"), "", Heightmap{16, 10.0f}},
    {"DefaultAmplitude", {"7", "{out}"}, 0, report("7", "6"), "", Heightmap{7, 10.0f}},
    {"ExtraArguments", {"5", "{out}", "20", "x", "--y"}, 0, report("5", "4"), "", Heightmap{5, 20.0f}},
    {"Size512", {"512", "{out}", "20.0"}, 0, report("512", "511"), "", Heightmap{512, 20.0f}},
    {"AmplitudeNaN", {"3", "{out}", "nan"}, 0, report("3", "2"), "", Heightmap{3, kNaN}},
    {"AmplitudeInfinity", {"5", "{out}", "-inf"}, 0, report("5", "4"), "", Heightmap{5, -kInf}},
    {"AmplitudeHex", {"5", "{out}", "0x1.4p3"}, 0, report("5", "4"), "", Heightmap{5, 10.0f}},
    {"AmplitudeTrailingText", {"5", "{out}", " -3.5e0m"}, 0, report("5", "4"), "", Heightmap{5, -3.5f}},
    // Just above a tie between two floats: rounded through double it would tie and give 1.
    {"AmplitudeRoundedOnce", {"4", "{out}", "1.000000059604644775390625000001"}, 0, report("4", "3"), "",
     Heightmap{4, 0x1.000002p0f}},
    {"SmallestNormalAmplitude", {"4", "{out}", "1.17549435e-38"}, 0, report("4", "3"), "",
     Heightmap{4, 1.17549435e-38f}},
    {"TruncatesLongerFile", {"3", "{out}", "10"}, 0, report("3", "2"), "", Heightmap{3, 10.0f}, true},

    {"SizeWithoutDigits", {"abc", "{out}"}, 1, "", "Invalid size: abc\n", {}, true},
    {"SizeEmpty", {"", "{out}"}, 1, "", "Invalid size: \n", {}},
    {"SizeSignOnly", {"-", "{out}"}, 1, "", "Invalid size: -\n", {}},
    {"SizeAboveInt32", {"2147483648", "{out}"}, 1, "", "Invalid size: 2147483648\n", {}},
    {"SizeBelowInt32", {"-2147483649", "{out}"}, 1, "", "Invalid size: -2147483649\n", {}},
    {"SizeFarOutOfRange", {"99999999999999999999999", "{out}"}, 1, "",
     "Invalid size: 99999999999999999999999\n", {}, true},
    {"AmplitudeWithoutNumber", {"16", "{out}", "high"}, 1, "", "Invalid amplitude: high\n", {}, true},
    {"AmplitudeEmpty", {"16", "{out}", ""}, 1, "", "Invalid amplitude: \n", {}},
    {"AmplitudeOverflow", {"16", "{out}", "1e39"}, 1, "", "Invalid amplitude: 1e39\n", {}, true},
    {"AmplitudeNegativeOverflow", {"16", "{out}", "-3.5e38"}, 1, "", "Invalid amplitude: -3.5e38\n", {}},
    {"AmplitudeUnderflow", {"16", "{out}", "1e-50"}, 1, "", "Invalid amplitude: 1e-50\n", {}, true},
    {"AmplitudeCheckedBeforeSize", {"1", "{out}", "x"}, 1, "", "Invalid amplitude: x\n", {}},

    {"SizeLargestInt32", {"2147483647", "{out}"}, 1, "", "Size must be at most 46340\n", {}},
    {"SizeJustTooLarge", {"46341", "{out}"}, 1, "", "Size must be at most 46340\n", {}, true},
    {"NotEnoughMemory", {"20000", "{out}"}, 1, "", "Not enough memory for a 20000x20000 heightmap\n", {},
     true, 256 * kMiB},
    {"LargestSizeWithoutMemory", {"46340", "{out}"}, 1, "", "Not enough memory for a 46340x46340 heightmap\n",
     {}, false, 256 * kMiB},

    {"MissingDirectory", {"4", "{dir}/missing/map.bin"}, 1, "",
     "Failed to open file: {dir}/missing/map.bin\n", {}},
    {"DirectoryAsPath", {"4", "{dir}"}, 1, "", "Failed to open file: {dir}\n", {}},
    {"EmptyPath", {"4", ""}, 1, "", "Failed to open file: \n", {}},
};
// clang-format on

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, StatusStreamsAndFile)
{
    const CliCase& c = GetParam();
#ifdef HEIGHTMAP_TESTS_UNDER_ASAN
    if (c.addressSpace) {
        GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit a low address-space limit";
    }
#endif
    TemporaryDirectory dir;
    const std::string out = (dir.path() / "map.bin").string();
    if (c.existingFile) {
        writeFile(out, kOlderFile);
    }

    std::vector<std::string> argv = {"generate_heightmap"};
    for (const std::string& arg : c.args) {
        argv.push_back(expand(arg, dir.path()));
    }
    const ProcessResult run = runProcess(GENERATE_HEIGHTMAP_PATH, argv, {c.addressSpace});

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, expand(c.out, dir.path()));
    EXPECT_EQ(run.err, expand(c.err, dir.path()));
    if (c.file) {
        EXPECT_EQ(compareHeightmapFile(out, c.file->size,
                                       literalHeights(c.file->size, c.file->amplitude)),
                  "");
    } else if (c.existingFile) {
        EXPECT_EQ(readFile(out), kOlderFile) << "the older file was changed";
    } else {
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file was created";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file-size limit makes the write fail part way through; its signal keeps
// the default action, so the tool must turn it into a failed write itself.
// The older file stays as it was, and no partial file is left, new or not.
TEST(CommandLineFailures, IncompleteFileIsRemovedAndTheOlderOneKept)
{
    TemporaryDirectory dir;
    const std::string out = (dir.path() / "map.bin").string();
    writeFile(out, kOlderFile);
    const ProcessResult run =
        runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "100", out}, {{}, 1000});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Failed to write file: " + out + "\n");
    EXPECT_EQ(readFile(out), kOlderFile);
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});

    const std::string fresh = (dir.path() / "fresh.bin").string();
    const ProcessResult failed =
        runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "100", fresh}, {{}, 1000});
    EXPECT_EQ(failed.err, "Failed to write file: " + fresh + "\n");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
}

TEST(CommandLineFailures, TargetOfALinkIsKeptOnFailureAndReplacedOnSuccess)
{
    TemporaryDirectory dir;
    const std::filesystem::path target = dir.path() / "target.bin";
    const std::filesystem::path link = dir.path() / "link.bin";
    writeFile(target, "precious\n");
    std::filesystem::create_symlink("target.bin", link);
    const ProcessResult run = runProcess(GENERATE_HEIGHTMAP_PATH,
                                         {"generate_heightmap", "100", link.string()}, {{}, 1024});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to write file: " + link.string() + "\n");
    EXPECT_EQ(readFile(target), "precious\n") << "the target was touched";
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was removed";

    const ProcessResult written =
        runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "16", link.string()});
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(compareHeightmapFile(target, 16, literalHeights(16, 10.0f)), "");
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
}

TEST(CommandLineFailures, DeviceBehindALinkSurvivesAFailedWrite)
{
    TemporaryDirectory dir;
    const std::filesystem::path full = dir.path() / "full.bin";
    std::filesystem::create_symlink("/dev/full", full);
    const ProcessResult run =
        runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "64", full.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Failed to write file: " + full.string() + "\n");
    EXPECT_TRUE(std::filesystem::is_symlink(full));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST(CommandLineFailures, LostReportIsAFailureAndTheFileStays)
{
    TemporaryDirectory dir;
    const std::filesystem::path full = dir.path() / "stdout";
    std::filesystem::create_symlink("/dev/full", full);
    const std::string out = (dir.path() / "map.bin").string();
    const ProcessResult run = runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "16", out},
                                         {{}, {}, full.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to write standard output\n");
    EXPECT_EQ(compareHeightmapFile(out, 16, literalHeights(16, 10.0f)), "");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST(CommandLineFailures, ProgramNameIsUsedAsReceived)
{
    const ProcessResult named = runProcess(GENERATE_HEIGHTMAP_PATH, {"./tools/hm gen", "64"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out.substr(0, named.out.find('\n') + 1),
              "Usage: ./tools/hm gen <size> <output_file> [amplitude]\n");

    // Started with no argv[0] at all.
    const ProcessResult nameless = runProcess(GENERATE_HEIGHTMAP_PATH, {});
    EXPECT_EQ(nameless.status, 1);
    std::string expected = kUsage;
    for (std::size_t at; (at = expected.find("generate_heightmap ")) != std::string::npos;) {
        expected.erase(at, std::string("generate_heightmap").size());
    }
    EXPECT_EQ(nameless.out, expected);
    EXPECT_EQ(nameless.err, "");
}

} // namespace
