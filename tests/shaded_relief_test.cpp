// The shaded relief of ramps, every pixel including the border rows and
// columns, where the repeated border halves the slope. Values worked out by
// hand from the light at azimuth 315 and altitude 45 degrees.

#include <heightmap/core/terrain.h>
#include <heightmap/images/heightmap_image.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace {

using namespace heightmap;

struct RampCase {
    const char* name;
    std::function<float(int row, int column)> height; // rows run southwards
    bool borderIsRow;    // which border halves the slope: the first/last row or column
    std::uint8_t inside; // slope 2
    std::uint8_t border; // slope 1
};

TEST(ShadedRelief, RampsInEveryDirectionBorderIncluded)
{
    constexpr int n = 6;
    // Facing the light, a slope of 2 gives round(255 (1 + sin 45) / sqrt 5) = 195 and a
    // slope of 1 round(255 (0.5 + sin 45) / sqrt 2) = 218; facing away, 0 and 37.
    const RampCase cases[] = {
        {"rising east", [](int, int j) { return 2.0f * j; }, false, 195, 218},
        {"rising west", [](int, int j) { return 2.0f * (n - 1 - j); }, false, 0, 37},
        {"rising north", [](int i, int) { return 2.0f * (n - 1 - i); }, true, 0, 37},
        {"rising south", [](int i, int) { return 2.0f * i; }, true, 195, 218},
    };
    for (const RampCase& c : cases) {
        Terrain terrain = makeTerrain(n, n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                terrain.samples()[static_cast<std::size_t>(i * n + j)] = c.height(i, j);
            }
        }
        std::vector<std::uint8_t> levels(n);
        for (int i = 0; i < n; ++i) {
            shadeRow(terrain, i, levels);
            for (int j = 0; j < n; ++j) {
                const int across = c.borderIsRow ? i : j;
                const bool onBorder = across == 0 || across == n - 1;
                EXPECT_EQ(levels[static_cast<std::size_t>(j)], onBorder ? c.border : c.inside)
                    << c.name << ", row " << i << ", column " << j;
            }
        }
    }
}

} // namespace
