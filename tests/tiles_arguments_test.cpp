// The command line of heightmap_to_tiles: what each option stores, and the
// refusals of values out of range, each one line.

#include "tiles_arguments.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using heightmap::TileResampling;
using heightmap_tools::Refusal;
using heightmap_tools::TilesRequest;

std::variant<TilesRequest, Refusal> tiles(std::vector<std::string> args)
{
    args.insert(args.begin(), {"dem.tif", "out"});
    return heightmap_tools::parseTilesArguments(args);
}

TEST(TilesArguments, EveryOptionLandsInTheRequest)
{
    const auto parsed = tiles({"--max-zoom", "12", "--tile-size", "64", "--error-scale", "0.25",
                               "--finest-error-scale", "0.5", "--resampling", "cubic", "--fill-height", "-5.5", "--gzip", "--shard",
                               "3/8", "--band", "2", "--threads", "4", "--quiet", "--water", "coast.gpkg"});
    ASSERT_TRUE(std::holds_alternative<TilesRequest>(parsed));
    const TilesRequest& r = std::get<TilesRequest>(parsed);
    EXPECT_EQ(r.inputFile, "dem.tif");
    EXPECT_EQ(r.outputDir, "out");
    EXPECT_EQ(r.options.maxZoom, 12);
    EXPECT_EQ(r.options.tileSize, 64);
    EXPECT_EQ(r.options.errorScale, 0.25);
    EXPECT_EQ(r.options.finestErrorScale, 0.5);
    EXPECT_EQ(r.options.resampling, TileResampling::cubic);
    EXPECT_EQ(r.options.fillHeight, -5.5f);
    EXPECT_TRUE(r.options.gzip);
    EXPECT_EQ(r.options.shardIndex, 3u);
    EXPECT_EQ(r.options.shardCount, 8u);
    EXPECT_EQ(r.options.read.band, 2);
    EXPECT_EQ(r.options.threads, 4u);
    EXPECT_TRUE(r.quiet);
    EXPECT_EQ(r.options.water, "coast.gpkg");

    const TilesRequest defaults = std::get<TilesRequest>(tiles({}));
    EXPECT_FALSE(defaults.options.maxZoom);
    EXPECT_EQ(defaults.options.tileSize, 256);
    EXPECT_EQ(defaults.options.errorScale, 1.0);
    EXPECT_EQ(defaults.options.finestErrorScale, 0.25);
    EXPECT_FALSE(defaults.options.resampling);
    EXPECT_EQ(defaults.options.shardCount, 1u);
    EXPECT_FALSE(defaults.options.gzip);
    EXPECT_EQ(defaults.options.water, "");
    EXPECT_EQ(defaults.options.verticalDatum, heightmap::TileVerticalDatum::fromCrs);
}

// The datum's words, and any other value a grid's file.
TEST(TilesArguments, VerticalDatumIsAWordOrAGridsFile)
{
    using heightmap::TileVerticalDatum;
    const std::pair<std::string, TileVerticalDatum> cases[] = {
        {"egm96", TileVerticalDatum::egm96},         {"egm2008", TileVerticalDatum::egm2008},
        {"ellipsoid", TileVerticalDatum::ellipsoid}, {"egm96_15.gtx", TileVerticalDatum::grid},
        {"/data/us_nga_egm08_25.tif", TileVerticalDatum::grid}, {"EGM96", TileVerticalDatum::grid},
    };
    for (const auto& [value, datum] : cases) {
        const auto parsed = tiles({"--vertical-datum", value});
        ASSERT_TRUE(std::holds_alternative<TilesRequest>(parsed)) << value;
        const TilesRequest& r = std::get<TilesRequest>(parsed);
        EXPECT_EQ(r.options.verticalDatum, datum) << value;
        EXPECT_EQ(r.options.verticalGrid, datum == TileVerticalDatum::grid ? value : "") << value;
    }
}

TEST(TilesArguments, RefusesValuesOutOfRange)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--max-zoom", "25"}, "Invalid max zoom: 25 (levels 0 to 24)"},
        {{"--max-zoom", "-1"}, "Invalid max zoom: -1 (levels 0 to 24)"},
        {{"--tile-size", "100"}, "Invalid tile size: 100 (a power of two from 16 to 1024)"},
        {{"--tile-size", "8"}, "Invalid tile size: 8 (a power of two from 16 to 1024)"},
        {{"--tile-size", "2048"}, "Invalid tile size: 2048 (a power of two from 16 to 1024)"},
        {{"--error-scale", "0"}, "Invalid error scale: 0 (above 0, at most 1)"},
        {{"--error-scale", "1.5"}, "Invalid error scale: 1.5 (above 0, at most 1)"},
        {{"--finest-error-scale", "0"}, "Invalid finest error scale: 0 (above 0, at most 1)"},
        {{"--finest-error-scale", "1.01"},
         "Invalid finest error scale: 1.01 (above 0, at most 1)"},
        {{"--resampling", "lanczos"},
         "Unknown resampling: lanczos (use nearest, bilinear, cubic or average)"},
        {{"--fill-height", "1e39"}, "Invalid fill height: 1e39"},
        {{"--shard", "0/2"}, "Invalid shard: 0/2 (K/N with 1 <= K <= N)"},
        {{"--shard", "3/2"}, "Invalid shard: 3/2 (K/N with 1 <= K <= N)"},
        {{"--shard", "1/0"}, "Invalid shard: 1/0 (K/N with 1 <= K <= N)"},
        {{"--shard", "2"}, "Invalid shard: 2 (K/N with 1 <= K <= N)"},
        {{"--spacing", "1", "1"}, "Unknown option: --spacing (see --help)"},
        {{"--water", ""}, "Invalid water:  (use nodata or a file's path)"},
        {{"--vertical-datum", ""},
         "Invalid vertical datum:  (egm96, egm2008, ellipsoid or a PROJ grid's file name or path, without blanks)"},
        {{"--vertical-datum", "my geoid.tif"},
         "Invalid vertical datum: my geoid.tif (egm96, egm2008, ellipsoid or a PROJ grid's file name or path, "
         "without blanks)"},
    };
    for (const auto& [args, message] : cases) {
        const auto parsed = tiles(args);
        ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << message;
        EXPECT_EQ(std::get<Refusal>(parsed).message, message);
    }
    const auto onePath = heightmap_tools::parseTilesArguments(std::vector<std::string>{"dem.tif"});
    ASSERT_TRUE(std::holds_alternative<Refusal>(onePath));
    EXPECT_TRUE(std::get<Refusal>(onePath).usage);
}

} // namespace

namespace {

// Each option of the tiler's known list, alone with a value it takes, stores
// only what it names: none but --gzip turns on gzip. An option added to the
// list without a row here fails, so that it gets checked too.
TEST(TilesArguments, OnlyGzipTurnsOnGzip)
{
    const std::map<std::string_view, std::vector<std::string>> kValues = {
        {"--max-zoom", {"3"}},     {"--tile-size", {"32"}},  {"--error-scale", {"0.5"}},
        {"--finest-error-scale", {"0.5"}},
        {"--resampling", {"cubic"}}, {"--fill-height", {"2"}}, {"--gzip", {}},
        {"--shard", {"1/2"}},      {"--band", {"2"}},        {"--encoding", {"terrarium"}},
        {"--threads", {"2"}},      {"--quiet", {}},          {"--beyond-terrain", {}},
        {"--large-terrain", {}},
        {"--update", {}},          {"--update-region", {"6,49.5,-179,50"}},
        {"--water", {"nodata"}},
        {"--metadata-availability", {"4"}}, {"--parent", {"../world"}},
        {"--vertical-datum", {"egm2008"}},
    };
    for (const heightmap_tools::OptionRow& option : heightmap_tools::kTilesOptions) {
        SCOPED_TRACE(std::string(option.flag));
        const auto values = kValues.find(option.flag);
        ASSERT_NE(values, kValues.end()) << "an option without a row in this test";
        ASSERT_EQ(values->second.size(), static_cast<std::size_t>(valueCount(option)));
        std::vector<std::string> args = {std::string(option.flag)};
        args.insert(args.end(), values->second.begin(), values->second.end());
        const auto parsed = tiles(args);
        ASSERT_TRUE(std::holds_alternative<TilesRequest>(parsed));
        EXPECT_EQ(std::get<TilesRequest>(parsed).options.gzip, option.flag == "--gzip");
        EXPECT_EQ(std::get<TilesRequest>(parsed).options.beyondTerrain,
                  option.flag == "--beyond-terrain");
        EXPECT_EQ(std::get<TilesRequest>(parsed).options.largeTerrain,
                  option.flag == "--large-terrain");
        // A region is an update's.
        EXPECT_EQ(std::get<TilesRequest>(parsed).options.update,
                  option.flag == "--update" || option.flag == "--update-region");
        EXPECT_EQ(std::get<TilesRequest>(parsed).options.updateRegion,
                  option.flag == "--update-region"
                      ? std::optional(std::array<double, 4>{6, 49.5, -179, 50})
                      : std::nullopt);
        EXPECT_EQ(std::get<TilesRequest>(parsed).options.water.empty(), option.flag != "--water");
    }
}

} // namespace
