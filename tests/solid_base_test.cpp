// The base of a map with holes: the solid of an island, of one with a lake,
// of land that meets at a corner only and of a real DEM, checked on the
// written files by a weld of their corners, and by admesh and PrusaSlicer
// where they are installed.

#include "mesh_readback.h"
#include "rough_terrain.h"
#include "test_support.h"

#include <heightmap/core/heightmap_file.h>
#include <heightmap/export/mesh_export.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>

namespace {

using namespace heightmap;
using Point = std::array<float, 3>;
using Triangle = std::array<std::uint32_t, 3>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kNoData = -9999.0f;

Terrain terrainOf(std::int32_t width, std::int32_t height, const std::vector<float>& heights)
{
    Terrain terrain = makeTerrain(width, height);
    std::copy(heights.begin(), heights.end(), terrain.samples().begin());
    return terrain;
}

// Rough heights inside a disc, none outside; a lake of the nodata value
// within it when asked.
Terrain island(std::int32_t n, std::uint64_t seed, bool lake)
{
    Terrain terrain = terrainOf(n, n, roughHeights(n, seed));
    terrain.noData = kNoData;
    const double centre = (n - 1) / 2.0;
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j < n; ++j) {
            float& h = terrain.samples()[static_cast<std::size_t>(i) * n + j];
            if (std::hypot(i - centre, j - centre) > 0.45 * n) {
                h = kNaN;
            } else if (lake && std::hypot(i - centre - n / 8.0, j - centre + n / 10.0) < n / 7.0) {
                h = kNoData;
            }
        }
    }
    return terrain;
}

// Land cells that meet at a corner only, both ways round: samples without
// data at (1, 1), (3, 3) and (5, 5) leave the cells north-east and
// south-west of (2, 2) and (4, 4) land and the other two not; (2, 10) and
// (4, 8) do the same with the north-west and south-east cells of (3, 9).
Terrain corners()
{
    Terrain terrain = terrainOf(13, 9, std::vector<float>(13 * 9));
    const std::vector<float> rough = roughHeights(13, 7);
    for (std::size_t k = 0; k < terrain.sampleCount(); ++k) {
        terrain.samples()[k] = rough[k];
    }
    for (const auto& [i, j] : {std::pair{1, 1}, {3, 3}, {5, 5}, {2, 10}, {4, 8}}) {
        terrain.samples()[static_cast<std::size_t>(i) * 13 + j] = kNaN;
    }
    terrain.dx = 2.5;
    terrain.dy = 0.75;
    return terrain;
}

// The Jacksboro DEM (403 x 344) within an ellipse, a lake of NaN in it.
std::optional<Terrain> jacksboroIsland()
{
    Terrain terrain = makeTerrain(403, 344);
    FILE* file = std::fopen(JACKSBORO_F32_PATH, "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    const std::size_t read =
        std::fread(terrain.heights.get(), sizeof(float), terrain.sampleCount(), file);
    std::fclose(file);
    if (read != terrain.sampleCount()) {
        return std::nullopt;
    }
    for (std::int32_t i = 0; i < 344; ++i) {
        for (std::int32_t j = 0; j < 403; ++j) {
            float& h = terrain.samples()[static_cast<std::size_t>(i) * 403 + j];
            if (std::hypot((i - 171.5) / 344, (j - 201) / 403.0) > 0.45 ||
                std::hypot(i - 150.0, j - 230.0) < 25) {
                h = kNaN;
            }
        }
    }
    terrain.dx = 74.6;
    terrain.dy = 92.5;
    return terrain;
}

std::uint64_t landCells(const Terrain& terrain)
{
    const auto data = [&](std::int32_t i, std::int32_t j) {
        return hasData(terrain.samples()[static_cast<std::size_t>(i) * terrain.width + j],
                       terrain.noData);
    };
    std::uint64_t count = 0;
    for (std::int32_t i = 0; i + 1 < terrain.height; ++i) {
        for (std::int32_t j = 0; j + 1 < terrain.width; ++j) {
            count += data(i, j) && data(i, j + 1) && data(i + 1, j) && data(i + 1, j + 1);
        }
    }
    return count;
}

// East, north, up in mesh units, whatever the file's frame.
Point eastNorthUp(const Point& p, MeshFormat format)
{
    return format == MeshFormat::stl ? p : Point{p[0], -p[2], p[1]};
}

double orientation(const Point& a, const Point& b, const Point& c)
{
    return (static_cast<double>(b[0]) - a[0]) * (static_cast<double>(c[1]) - a[1]) -
           (static_cast<double>(b[1]) - a[1]) * (static_cast<double>(c[0]) - a[0]);
}

// A closed solid as a slicer joins it: corners welded by position, every
// edge in exactly two triangles, once each way; the volume positive and that
// of the prisms between the surface and the bottom; the surface and the
// floor each over exactly the land cells' area, the rest vertical walls.
void expectClosedSolid(const ReadMesh& read, MeshFormat format, const Terrain& terrain,
                       float bottom, double cellArea)
{
    std::map<Point, std::uint32_t> weld;
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
    double volume = 0.0, prisms = 0.0, surface = 0.0, floor = 0.0;
    float lowest = std::numeric_limits<float>::infinity();
    for (const Triangle& t : read.triangles) {
        std::array<Point, 3> p{};
        std::array<std::uint32_t, 3> id{};
        for (int k = 0; k < 3; ++k) {
            p[k] = eastNorthUp(read.positions[t[k]], format);
            id[k] = weld.emplace(p[k], static_cast<std::uint32_t>(weld.size())).first->second;
            lowest = std::min(lowest, p[k][2]);
        }
        for (int k = 0; k < 3; ++k) {
            ++edges[{id[k], id[(k + 1) % 3]}];
        }
        const double twice = orientation(p[0], p[1], p[2]);
        const double above = (p[0][2] + static_cast<double>(p[1][2]) + p[2][2]) / 3 - bottom;
        volume += twice / 2 * above;
        if (twice > 0) {
            surface += twice / 2;
            prisms += twice / 2 * above;
        } else if (twice < 0) {
            floor -= twice / 2;
            ASSERT_EQ(above, 0.0) << "a downward face above the bottom";
        }
    }
    for (const auto& [edge, count] : edges) {
        ASSERT_EQ(count, 1) << "an edge used twice in one direction";
        ASSERT_EQ(edges.count({edge.second, edge.first}), 1u) << "an open edge";
    }
    const double land = static_cast<double>(landCells(terrain)) * cellArea;
    EXPECT_EQ(lowest, bottom);
    EXPECT_GT(volume, 0.0);
    EXPECT_NEAR(volume, prisms, 1e-9 * prisms);
    EXPECT_NEAR(surface, land, 1e-6 * land);
    EXPECT_NEAR(floor, land, 1e-6 * land);
}

// By index in the model itself: every edge of the STL's model in two
// triangles, once each way, the pinches' two sides apart.
void expectManifoldByIndex(const MeshModel& model)
{
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
    for (std::size_t k = 0; k < model.indices.size(); k += 3) {
        for (std::size_t e = 0; e < 3; ++e) {
            ++edges[{model.indices[k + e], model.indices[k + (e + 1) % 3]}];
        }
    }
    for (const auto& [edge, count] : edges) {
        ASSERT_EQ(count, 1) << "an edge used twice in one direction";
        ASSERT_EQ(edges.count({edge.second, edge.first}), 1u) << "an open edge";
    }
}

MeshExportOptions baseOptions(MeshFormat format, double base, std::optional<double> maxError)
{
    MeshExportOptions options;
    options.format = format;
    options.generator = "test";
    options.terrainName = "map";
    options.base = base;
    options.maxError = maxError;
    return options;
}

struct Case {
    std::string name;
    std::function<std::optional<Terrain>()> make;
    std::optional<double> maxError;
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"island", [] { return island(97, 3, false); }, std::nullopt},
        {"island grid", [] { return island(33, 4, false); }, 0.0},
        {"lake", [] { return island(129, 5, true); }, 2.0},
        {"lake grid", [] { return island(41, 6, true); }, 0.0},
        {"corners", [] { return corners(); }, 1.0},
        {"corners grid", [] { return corners(); }, 0.0},
        {"jacksboro", [] { return jacksboroIsland(); }, 5.0},
    };
    return all;
}

TEST(SolidBase, AMapWithHolesGivesAClosedSolidOverItsLand)
{
    for (const Case& c : cases()) {
        const std::optional<Terrain> terrain = c.make();
        ASSERT_TRUE(terrain.has_value()) << c.name;
        for (const std::string name : {"m.stl", "m.glb", "m.obj"}) {
            SCOPED_TRACE(c.name + " " + name);
            const MeshFormat format = *meshFormatOfExtension(name);
            const TerrainModelResult built =
                buildTerrainModel(*terrain, baseOptions(format, 3.0, c.maxError));
            ASSERT_TRUE(built.model.has_value()) << built.error;
            if (format == MeshFormat::stl) {
                expectManifoldByIndex(*built.model);
            }
            const float bottom =
                format == MeshFormat::stl ? built.model->bounds.min[2] : built.model->bounds.min[1];
            TemporaryDirectory dir;
            const std::string path = dir.path() / name;
            ASSERT_EQ(saveMesh(path, *built.model, format, "test"), WriteStatus::written);
            expectClosedSolid(readMeshFile(path), format, *terrain, bottom,
                              terrain->dx * terrain->dy);
        }
    }
}

// A lake is a hole through the solid: walls around it, no floor under it.
TEST(SolidBase, ALakeIsAHoleThroughTheSolid)
{
    const Terrain withLake = island(65, 9, true);
    Terrain without = island(65, 9, false);
    const TerrainModelResult lake =
        buildTerrainModel(withLake, baseOptions(MeshFormat::stl, 2.0, 0.0));
    const TerrainModelResult dry =
        buildTerrainModel(without, baseOptions(MeshFormat::stl, 2.0, 0.0));
    ASSERT_TRUE(lake.model && dry.model);
    const auto floorArea = [](const MeshModel& model) {
        double area = 0.0;
        for (std::size_t k = 0; k < model.indices.size(); k += 3) {
            const auto at = [&](std::size_t c) {
                const float* p = &model.positions[3 * std::size_t{model.indices[k + c]}];
                return Point{p[0], p[1], p[2]};
            };
            area -= std::min(0.0, orientation(at(0), at(1), at(2)) / 2);
        }
        return area;
    };
    EXPECT_EQ(floorArea(*lake.model), static_cast<double>(landCells(withLake)));
    EXPECT_EQ(floorArea(*dry.model), static_cast<double>(landCells(without)));
    EXPECT_LT(landCells(withLake) + 200, landCells(without));
}

// The base is built in pieces of the mesh: the same model on one thread
// and on several, for a grid of more than a piece.
TEST(SolidBase, TheSameSolidOnAnyNumberOfThreads)
{
    const std::optional<Terrain> terrain = jacksboroIsland();
    ASSERT_TRUE(terrain.has_value());
    for (const MeshFormat format : {MeshFormat::stl, MeshFormat::glb}) {
        MeshExportOptions options = baseOptions(format, 10.0, 0.0);
        options.threads = 1;
        const TerrainModelResult one = buildTerrainModel(*terrain, options);
        options.threads = 7;
        const TerrainModelResult many = buildTerrainModel(*terrain, options);
        ASSERT_TRUE(one.model && many.model);
        EXPECT_GT(one.model->triangleCount(), 3u << 16);
        EXPECT_EQ(one.model->indices, many.model->indices);
        EXPECT_EQ(one.model->positions, many.model->positions);
        EXPECT_EQ(one.model->normals, many.model->normals);
    }
}

// The tool's print of an island with a lake and of land meeting at corners:
// admesh finds nothing to fix, PrusaSlicer finds it manifold and slices it
// without a repair.
TEST(SolidBase, AdmeshAndPrusaSlicerTakeThePrintAsItIs)
{
    TemporaryDirectory dir;
    std::vector<std::string> prints;
    for (const auto& [name, terrain] :
         {std::pair{"lake", island(97, 11, true)}, {"corners", corners()}}) {
        const std::string map = dir.path() / (std::string(name) + ".bin");
        std::vector<float> heights(terrain.samples().begin(), terrain.samples().end());
        // A heightmap file is square and knows no nodata value: NaN it is.
        const std::int32_t n = std::max(terrain.width, terrain.height);
        std::vector<float> square(static_cast<std::size_t>(n) * n, kNaN);
        for (std::int32_t i = 0; i < terrain.height; ++i) {
            for (std::int32_t j = 0; j < terrain.width; ++j) {
                const float h = heights[static_cast<std::size_t>(i) * terrain.width + j];
                square[static_cast<std::size_t>(i) * n + j] = hasData(h, terrain.noData) ? h : kNaN;
            }
        }
        ASSERT_EQ(writeHeightmapFile(map, n, square), WriteStatus::written);
        const std::string stl = dir.path() / (std::string(name) + ".stl");
        const ProcessResult run = runProcess(
            HEIGHTMAP_TO_MESH_PATH, {"heightmap_to_mesh", map, stl, "--fit", "100", "--z-scale",
                                     "0.05", "--base", "3", "--max-error", "0.05"});
        ASSERT_EQ(run.status, 0) << run.err;
        prints.push_back(stl);
    }
    bool checked = false;
    if (std::filesystem::exists("/usr/bin/admesh")) {
        checked = true;
        for (const std::string& stl : prints) {
            const ProcessResult run = runProcess("/usr/bin/admesh", {"admesh", stl});
            EXPECT_EQ(run.status, 0) << run.err;
            for (const std::string line :
                 {"All facets connected.  No nearby check necessary.",
                  "Facets with 1 disconnected edge  :     0                   0",
                  "Degenerate facets     :     0", "Edges fixed           :     0",
                  "Facets removed        :     0", "Facets added          :     0",
                  "Facets reversed       :     0", "Backwards edges       :     0",
                  "Normals fixed         :     0"}) {
                EXPECT_NE(run.out.find(line), std::string::npos) << stl << ": " << line << "\n"
                                                                 << run.out;
            }
        }
    }
    if (std::filesystem::exists("/usr/bin/prusa-slicer")) {
        checked = true;
        for (const std::string& stl : prints) {
            const ProcessResult info =
                runProcess("/usr/bin/prusa-slicer", {"prusa-slicer", "--info", stl});
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_NE(info.out.find("manifold = yes"), std::string::npos) << info.out;
            const std::string gcode = stl + ".gcode";
            const ProcessResult run =
                runProcess("/usr/bin/prusa-slicer",
                           {"prusa-slicer", "--export-gcode", stl, "--output", gcode});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_TRUE(std::filesystem::exists(gcode));
            for (const std::string word : {"repair", "Repair", "manifold", "error", "warning"}) {
                EXPECT_EQ((run.out + run.err).find(word), std::string::npos)
                    << word << ": " << run.out << run.err;
            }
        }
    }
    if (!checked) {
        GTEST_SKIP() << "neither admesh nor prusa-slicer is installed: the prints are not checked";
    }
}

} // namespace
