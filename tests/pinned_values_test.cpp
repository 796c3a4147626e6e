// Known results written down once as bit patterns, so that a change to the
// height function shows even where the literal evaluation changes with it.

#include "test_support.h"

#include <heightmap/core/height_field.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace heightmap;

struct PinnedSample {
    std::int32_t row;
    std::int32_t column;
    std::uint32_t bits;
};

// generate_heightmap 256 m.bin 20
constexpr PinnedSample kMap256Amplitude20[] = {
    {0, 0, 0x3854ab29},     {0, 255, 0xb854ab29},   {255, 0, 0x3854aa0f},
    {255, 255, 0xb854aa0f}, {17, 200, 0x3f7ac29c},  {128, 128, 0x41a12e1d},
    {127, 127, 0x419d3d44}, {64, 192, 0x40c5c6f2},  {200, 31, 0xc0f5d764},
    {53, 21, 0xc133f98a},   {138, 146, 0x41dd91ed},
};

TEST(PinnedValues, SamplesOfTheExampleMap)
{
    HeightGrid grid = makeHeightGrid(256);
    synthesizeHeights(grid.samples(), 256, 20.0f);
    for (const PinnedSample& pinned : kMap256Amplitude20) {
        const float sample = grid.samples()[static_cast<std::size_t>(pinned.row * 256 + pinned.column)];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(sample), pinned.bits)
            << "row " << pinned.row << ", column " << pinned.column;
    }
    // As the README and the image export print them: -11.248423 to 27.696253.
    const auto [lowest, highest] = std::ranges::minmax(grid.samples());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(lowest), 0xc133f98au);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(highest), 0x41dd91edu);
}

struct PinnedFile {
    std::string size;
    std::string amplitude;
    std::string sha256;
};

TEST(PinnedValues, WholeFilesFromTheTool)
{
    const PinnedFile files[] = {
        {"2", "10", "12b3ac1575c9154e97a8e296d994658671d64174fff4f1833e42ff93db4405d6"},
        {"5", "-7.25", "4c885d6c5912d22433a929f16d4f1c9e38c354828d1cd06d9914f5d791d9a58d"},
        {"64", "20", "2659a116228e876cdc6a5e09acd498588b791efc8177705c4821b0a050057e0c"},
    };
    for (const PinnedFile& file : files) {
        TemporaryDirectory dir;
        const std::string path = dir.path() / "map.bin";
        ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH,
                             {"generate_heightmap", file.size, path, file.amplitude})
                      .status,
                  0);
        const ProcessResult digest = runProcess("/usr/bin/sha256sum", {"sha256sum", path});
        ASSERT_EQ(digest.status, 0) << digest.err;
        EXPECT_EQ(digest.out.substr(0, 64), file.sha256)
            << "size " << file.size << ", amplitude " << file.amplitude;
    }
}

} // namespace
