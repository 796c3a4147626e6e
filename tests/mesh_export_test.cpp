// The mesh model and the library entry on terrain values: rectangles in every
// frame with their spacing, normals over dx and dy, partial surfaces, the base,
// the glTF extras and OBJ comments of a georeferenced terrain, --fit in final
// units, and OBJ comments that no text can break.

#include "mesh_readback.h"
#include "test_support.h"

#include <heightmap/export/mesh_export.h>
#include <heightmap/model/mesh_model.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

namespace {

using namespace heightmap;
using Point = std::array<float, 3>;
using Triangle = std::array<std::uint32_t, 3>;

// The text names authority code 4326, yet one test case gives it without an EPSG code and then
// expects none in the file. It lists latitude as the first axis, but the expected origins put the
// east coordinate first, as a geotransform does.
constexpr const char* kWgs84 =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563,"
    "AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,"
    "AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\","
    "\"9122\"]],AXIS[\"Latitude\",NORTH],AXIS[\"Longitude\",EAST],AUTHORITY[\"EPSG\",\"4326\"]]";

// heightAt takes the row first, then the column. Row 0 is the northern one and samples lie row
// after row, so row 2, column 4 of a terrain 9 wide is sample 22. A test that needs its own
// spacing sets dx and dy afterwards.
Terrain terrainOf(std::int32_t width, std::int32_t height,
                  const std::function<float(std::int32_t, std::int32_t)>& heightAt)
{
    Terrain terrain = makeTerrain(width, height);
    for (std::int32_t i = 0; i < height; ++i) {
        for (std::int32_t j = 0; j < width; ++j) {
            terrain.samples()[static_cast<std::size_t>(i) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(j)] = heightAt(i, j);
        }
    }
    return terrain;
}

// Rough: a seeded hash in every sample, so that no two neighbours line up.
float roughHeight(std::int32_t i, std::int32_t j)
{
    // Multiplying modulo 2^32 scatters neighbouring keys, and the shift keeps the top 12 bits, 0
    // to 4095. That gives heights from -1000 to just under -992 in steps of 1/512: row 0, column 0
    // has k = 17, top bits 2074 and height 2074 / 512 - 1000 = -995.949. The key is summed in
    // signed 32-bit arithmetic, so rows and columns must stay small enough not to overflow it.
    const auto k = static_cast<std::uint32_t>(i * 7919 + j * 104729 + 17);
    return static_cast<float>((k * 2654435761u) >> 20) / 512.0f - 1000.0f;
}

// Two triangles per land cell, every sample of a land cell a vertex, counter-
// clockwise from above: the mesh of the land cells, apart from the mesher.
TerrainMesh cellMesh(const Terrain& terrain)
{
    // Works in two passes: the first collects the cells whose four corners have data and notes
    // their samples, the second numbers those samples and writes the triangles. A sample that
    // belongs to no such cell gets no vertex.
    const std::int32_t w = terrain.width, h = terrain.height;
    const auto data = [&](std::int32_t i, std::int32_t j) {
        return hasData(terrain.samples()[static_cast<std::size_t>(i * w + j)], terrain.noData);
    };
    // The ordered map makes one vertex of a sample shared by up to four cells, and lists the
    // vertices in ascending sample order, north to south. The test of a large mesh relies on that
    // order to know which vertices come last.
    std::map<std::uint32_t, std::uint32_t> vertexOf;
    std::vector<std::array<std::uint32_t, 4>> cells;
    for (std::int32_t i = 0; i + 1 < h; ++i) {
        for (std::int32_t j = 0; j + 1 < w; ++j) {
            if (data(i, j) && data(i, j + 1) && data(i + 1, j) && data(i + 1, j + 1)) {
                const auto nw = static_cast<std::uint32_t>(i * w + j);
                cells.push_back({nw + static_cast<std::uint32_t>(w), nw + static_cast<std::uint32_t>(w) + 1,
                                 nw + 1, nw}); // SW, SE, NE, NW
                for (const std::uint32_t s : cells.back()) {
                    vertexOf.emplace(s, 0);
                }
            }
        }
    }
    TerrainMesh mesh;
    for (auto& [sample, vertex] : vertexOf) {
        vertex = static_cast<std::uint32_t>(mesh.vertices.size());
        mesh.vertices.push_back(sample);
    }
    for (const auto& c : cells) {
        // Both triangles share the diagonal from SW to NE. In a 2 x 2 terrain samples 0 to 3 are
        // NW, NE, SW, SE, which gives (2, 3, 1) and (2, 1, 0). The list is flat, three entries to
        // a triangle.
        mesh.triangles.insert(mesh.triangles.end(), {vertexOf[c[0]], vertexOf[c[1]], vertexOf[c[2]],
                                                     vertexOf[c[0]], vertexOf[c[2]], vertexOf[c[3]]});
    }
    return mesh;
}

MeshModelOptions modelOptions(MeshFormat format, float zScale, std::optional<float> bottom = {})
{
    MeshModelOptions options;
    options.frame = meshFormatRow(format).frame;
    options.zScale = zScale;
    options.attributes = meshFormatRow(format).attributes;
    options.bottom = bottom;
    return options;
}

ReadMesh saveAndRead(const TemporaryDirectory& dir, const std::string& name, const MeshModel& model,
                     const std::string& generator = "test")
{
    const std::string path = dir.path() / name;
    // The extension of name picks the format to write, so it must be a known one and the model
    // must have been built for it. EXPECT is used because gtest's ASSERT macros cannot stand in a
    // function that returns a value.
    EXPECT_EQ(saveMesh(path, model, *meshFormatOfExtension(name), generator), WriteStatus::written);
    return readMeshFile(path);
}

// East, north (north up, growing northwards from the south-west corner's
// row), up: the frame-free view of a written position.
Point eastNorthUp(const Point& p, MeshFormat format, const Terrain& terrain, double scale = 1.0)
{
    // STL positions are east, north, up already. The other formats have y up and z growing
    // southwards, so north is measured back from the southern row: with 5 rows and dy 0.75 that
    // row has z = 3, and z = 0.75 lies 2.25 north of it. A fitted model needs its horizontal scale
    // passed in, as its rows are no longer dy apart.
    if (format == MeshFormat::stl) {
        return p;
    }
    const double southRow = (terrain.height - 1) * terrain.dy * scale;
    return {p[0], static_cast<float>(southRow - p[2]), p[1]};
}

double orientation(const Point& a, const Point& b, const Point& c)
{
    // Twice the signed area seen from above: positive when counter-clockwise, 0 for a vertical
    // wall. Converting to double before subtracting keeps float rounding out of the differences.
    return (static_cast<double>(b[0]) - a[0]) * (static_cast<double>(c[1]) - a[1]) -
           (static_cast<double>(b[1]) - a[1]) * (static_cast<double>(c[0]) - a[0]);
}

// The sample under a surface vertex, from its position in the file's frame.
std::array<std::int32_t, 2> sampleOf(const Point& p, MeshFormat format, const Terrain& terrain,
                                     double scale = 1.0)
{
    // Undoes the placement by dividing by the spacing; rounding absorbs the float error, so x =
    // 7.5 at dx 2.5 is column 3. In STL the quotient counts rows from the south: with 5 rows and
    // dy 0.75, y = 2.25 gives 3 and then row 4 - 3 = 1. The result is not held to the terrain's
    // size.
    const double dx = terrain.dx * scale, dy = terrain.dy * scale;
    const auto column = static_cast<std::int32_t>(std::lround(p[0] / dx));
    const double along = format == MeshFormat::stl ? p[1] : p[2];
    const auto fromNorth = static_cast<std::int32_t>(std::lround(along / dy));
    const std::int32_t row = format == MeshFormat::stl ? terrain.height - 1 - fromNorth : fromNorth;
    return {row, column};
}

float sampleAt(const Terrain& terrain, std::int32_t row, std::int32_t column)
{
    return terrain.samples()[static_cast<std::size_t>(row) * static_cast<std::size_t>(terrain.width) +
                             static_cast<std::size_t>(column)];
}

TEST(MeshModelOnTerrain, RectanglesInEveryFrameWithTheirSpacing)
{
    struct Case {
        std::int32_t width;
        std::int32_t height;
        double dx;
        double dy;
    };
    const std::vector<Case> cases = {{7, 5, 2.5, 0.75}, {5, 7, 2.5, 0.75}, {7, 5, 1.0, 1.0}};
    // A tilted plane: 0.2 per unit eastwards, 0.1 per unit northwards.
    const float zScale = 2.0f;
    for (const Case& c : cases) {
        // The plane is defined in map units, so the spacing set below must be the one used here.
        // With dx = 2.5 one column east adds 0.5, or 1.0 after the z scale of 2.
        Terrain terrain = terrainOf(c.width, c.height, [&](std::int32_t i, std::int32_t j) {
            return static_cast<float>(0.2 * j * c.dx + 0.1 * (c.height - 1 - i) * c.dy);
        });
        terrain.dx = c.dx;
        terrain.dy = c.dy;
        const TerrainMesh mesh = cellMesh(terrain);
        for (const std::string name : {"m.glb", "m.obj", "m.stl"}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                         std::to_string(c.dx) + " " + name);
            const MeshFormat format = *meshFormatOfExtension(name);
            MeshModel model = buildMeshModel(terrain, mesh, modelOptions(format, zScale));
            // The ordering may renumber vertices and triangles, so the checks below find each
            // vertex's sample from its position, not from its index.
            if (format != MeshFormat::stl) {
                orderForGpu(model);
            }
            TemporaryDirectory dir;
            const ReadMesh read = saveAndRead(dir, name, model);
            ASSERT_EQ(read.triangles.size(), 2u * (c.width - 1) * (c.height - 1));
            std::vector<Point> points;
            for (std::size_t v = 0; v < read.positions.size(); ++v) {
                const Point& p = read.positions[v];
                const auto [row, column] = sampleOf(p, format, terrain);
                // Has to end the test on failure, since sampleAt indexes the terrain without a
                // check.
                ASSERT_TRUE(row >= 0 && row < c.height && column >= 0 && column < c.width);
                // The positions exactly as stated: x = j dx, y or z from the row.
                EXPECT_EQ(p[0], static_cast<float>(column * c.dx));
                if (format == MeshFormat::stl) {
                    EXPECT_EQ(p[1], static_cast<float>((c.height - 1.0 - row) * c.dy));
                    EXPECT_EQ(p[2], scaledHeight(sampleAt(terrain, row, column), zScale));
                } else {
                    EXPECT_EQ(p[2], static_cast<float>(row * c.dy));
                    EXPECT_EQ(p[1], scaledHeight(sampleAt(terrain, row, column), zScale));
                    // Texture coordinates point at the middle of a sample's texel: row 0 of 5
                    // gives 0.1. glTF counts v from the top of the image and OBJ from the bottom,
                    // so OBJ has 0.9 there.
                    const float v0 = static_cast<float>((row + 0.5) / c.height);
                    EXPECT_EQ(read.texcoords[v][0], static_cast<float>((column + 0.5) / c.width));
                    EXPECT_EQ(read.texcoords[v][1], format == MeshFormat::obj ? 1.0f - v0 : v0);
                    if (row > 0 && row + 1 < c.height && column > 0 && column + 1 < c.width) {
                        // Slopes 0.4 east and 0.2 north: (-0.4, -0.2, 1) / sqrt(1.2), y up.
                        const double length = std::sqrt(1.2);
                        EXPECT_NEAR(read.normals[v][0], -0.4 / length, 1e-6);
                        EXPECT_NEAR(read.normals[v][1], 1.0 / length, 1e-6);
                        // z grows southwards in this frame, so the northward component changes its
                        // sign.
                        EXPECT_NEAR(read.normals[v][2], 0.2 / length, 1e-6);
                    }
                }
                points.push_back(eastNorthUp(p, format, terrain));
            }
            // Counter-clockwise from above, covering the rectangle.
            double area = 0.0;
            // A flipped triangle fails by itself, while a missing or doubled one shows in the sum,
            // which is 6 x 2.5 times 4 x 0.75 = 45 for the first case.
            for (const Triangle& t : read.triangles) {
                const double twice = orientation(points[t[0]], points[t[1]], points[t[2]]);
                EXPECT_GT(twice, 0.0);
                area += twice / 2;
            }
            EXPECT_NEAR(area, (c.width - 1) * c.dx * (c.height - 1) * c.dy, 1e-9);
        }
    }
}

TEST(MeshModelOnTerrain, BaseOnARectangleIsAClosedSolid)
{
    for (const auto& [width, height] : {std::pair{7, 5}, std::pair{5, 7}}) {
        Terrain terrain = terrainOf(width, height, roughHeight);
        terrain.dx = 1.5;
        terrain.dy = 0.5;
        const float lowest = *std::min_element(terrain.samples().begin(), terrain.samples().end());
        const float bottom = lowest - 3.0f;
        for (const std::string name : {"m.stl", "m.glb"}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " " + name);
            const MeshFormat format = *meshFormatOfExtension(name);
            MeshModel model =
                buildMeshModel(terrain, cellMesh(terrain), modelOptions(format, 1.0f, bottom));
            TemporaryDirectory dir;
            const ReadMesh read = saveAndRead(dir, name, model);
            // Welded by position: every edge in two triangles, once each way.
            std::map<Point, std::uint32_t> weld;
            // Keyed by direction, so that two triangles with opposed windings on a shared edge are
            // noticed. Welding has to come first: STL stores three corners of its own for each
            // triangle, and without shared numbers no edge would find its partner.
            std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
            // Each triangle adds the prism between it and the bottom plane, its signed area from
            // above times its mean height over the bottom. Triangles in the bottom add 0 and walls
            // have no area from above, so a positive total means that the surface faces up, and
            // with matching edges the whole solid faces outwards.
            double volume = 0.0;
            for (const Triangle& t : read.triangles) {
                std::array<std::uint32_t, 3> id{};
                std::array<Point, 3> p{};
                for (int k = 0; k < 3; ++k) {
                    p[k] = eastNorthUp(read.positions[t[k]], format, terrain);
                    // weld.size() is taken before the insertion, so a new position gets the next
                    // free number; for a known one emplace changes nothing and returns the number
                    // it has.
                    id[k] = weld.emplace(p[k], static_cast<std::uint32_t>(weld.size())).first->second;
                }
                for (int k = 0; k < 3; ++k) {
                    ++edges[{id[k], id[(k + 1) % 3]}];
                }
                // Divergence theorem over z relative to the bottom.
                volume += orientation(p[0], p[1], p[2]) / 2 *
                          ((p[0][2] + static_cast<double>(p[1][2]) + p[2][2]) / 3 - bottom);
            }
            // A count of 1 rules out two triangles running along an edge in the same direction,
            // and finding the reverse rules out a hole.
            for (const auto& [edge, count] : edges) {
                ASSERT_EQ(count, 1) << "an edge used twice in one direction";
                ASSERT_EQ(edges.count({edge.second, edge.first}), 1u) << "an open edge";
            }
            EXPECT_GT(volume, 0.0);
            const auto lowestPoint = std::min_element(
                read.positions.begin(), read.positions.end(), [&](const Point& a, const Point& b) {
                    return eastNorthUp(a, format, terrain)[2] < eastNorthUp(b, format, terrain)[2];
                });
            EXPECT_EQ(eastNorthUp(*lowestPoint, format, terrain)[2], bottom);
            if (format == MeshFormat::stl) {
                // The border of the 7 x 5 grid has 2 x (6 + 4) = 20 edges and the base adds three
                // triangles for each, so 48 + 60 = 108.
                EXPECT_EQ(read.triangles.size(),
                          2u * (width - 1) * (height - 1) + 3u * 2u * (width - 1 + height - 1));
            }
        }
    }
}

TEST(MeshModelOnTerrain, PartialSurfaceOfTheLandCells)
{
    // A lake of NaN, a sample at the nodata value and a ragged western edge.
    Terrain terrain = terrainOf(9, 6, roughHeight);
    terrain.noData = -9999.0f;
    // Row 2, column 4, then row 4, column 6, then rows 0 to 2 of column 0. They take out 4 + 4 + 3
    // of the 40 cells, which leaves 29 cells and 58 triangles.
    terrain.samples()[2 * 9 + 4] = std::numeric_limits<float>::quiet_NaN();
    terrain.samples()[4 * 9 + 6] = -9999.0f;
    terrain.samples()[0] = terrain.samples()[9] = terrain.samples()[18] = -9999.0f;
    terrain.dx = 2.0;
    const TerrainMesh mesh = cellMesh(terrain);
    for (const std::string name : {"m.glb", "m.obj", "m.stl"}) {
        SCOPED_TRACE(name);
        const MeshFormat format = *meshFormatOfExtension(name);
        MeshModel model = buildMeshModel(terrain, mesh, modelOptions(format, 1.0f));
        // Catches a NaN that got into the model. The nodata value is finite and passes here, so
        // the look-up of the samples after reading is what catches it.
        EXPECT_TRUE(std::all_of(model.positions.begin(), model.positions.end(),
                                [](float x) { return std::isfinite(x); }));
        // The bounds are those of the vertices (the validator checks them too).
        for (std::size_t k = 0; k < 3; ++k) {
            float low = std::numeric_limits<float>::infinity(), high = -low;
            for (std::size_t v = 0; v < model.vertexCount(); ++v) {
                low = std::min(low, model.positions[3 * v + k]);
                high = std::max(high, model.positions[3 * v + k]);
            }
            EXPECT_EQ(model.bounds.min[k], low);
            EXPECT_EQ(model.bounds.max[k], high);
        }
        TemporaryDirectory dir;
        const ReadMesh read = saveAndRead(dir, name, model);
        EXPECT_EQ(read.triangles.size(), mesh.triangles.size() / 3);
        for (const Point& p : read.positions) {
            const auto [row, column] = sampleOf(p, format, terrain);
            EXPECT_TRUE(hasData(sampleAt(terrain, row, column), terrain.noData));
        }
    }
    // A bottom at or above the surface is refused with holes too.
    EXPECT_THROW(buildMeshModel(terrain, mesh, modelOptions(MeshFormat::stl, 1.0f, -999.0f)),
                 std::invalid_argument);
}

// A georeference and the origin it must give, the centre of the north-western pixel; origin is
// empty where there is no geotransform.
struct Placed {
    std::string crsWkt;
    std::optional<int> epsg;
    std::optional<std::array<double, 6>> geoTransform;
    bool pixelIsPoint = false;
    std::optional<std::array<double, 2>> origin; // expected
};

// from_chars ignores the locale and gives the double nearest to the text, so callers can compare
// exactly. Ending before the end of the text counts as a failure, which catches trailing
// characters; text that is no number returns 0 after marking the test as failed.
double parseDouble(const std::string& text)
{
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(result.ec == std::errc{} && result.ptr == text.data() + text.size()) << text;
    return value;
}

TEST(MeshPlacementOfTerrain, GlbExtrasAndObjCommentsGiveTheCrsTheOriginTheScaleAndTheSpacing)
{
    // GDAL's order: x of the north-western corner, pixel width, a rotation term, y of that corner,
    // a rotation term, and the pixel height, negative because rows run south.
    const std::array<double, 6> degrees = {-84.41375, 1.0 / 1200, 0.0, 36.73291666666667, 0.0,
                                           -1.0 / 1200};
    const std::array<double, 6> utm = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
    // WKT2 as PROJ prints it spans lines: the line breaks must stay inside the comment.
    const std::string pretty = "PROJCRS[\"WGS 84 / UTM zone 54N\",\n    BASEGEOGCRS[\"WGS 84\"]]";
    // Half a pixel in from the corner gives the origin, 500000 + 15 and 4000000 - 15 for the UTM
    // transform. The CRS, the EPSG code and the geotransform are each absent in some case, so the
    // optional keys are tested both ways.
    const std::vector<Placed> cases = {
        {kWgs84, 4326, degrees, false, std::array<double, 2>{degrees[0] + 0.5 * degrees[1],
                                                              degrees[3] + 0.5 * degrees[5]}},
        // GDAL gives a point raster's transform for the pixels' corners too.
        {pretty, 32654, utm, true, std::array<double, 2>{500015.0, 3999985.0}},
        {"", std::nullopt, utm, false, std::array<double, 2>{500015.0, 3999985.0}},
        {kWgs84, std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const Placed& c : cases) {
        SCOPED_TRACE(c.crsWkt.substr(0, 20) + " " + std::to_string(c.epsg.value_or(0)));
        Terrain terrain = terrainOf(4, 3, roughHeight);
        terrain.georeference.crsWkt = c.crsWkt;
        terrain.georeference.epsg = c.epsg;
        terrain.georeference.geoTransform = c.geoTransform;
        terrain.georeference.pixelIsPoint = c.pixelIsPoint;
        terrain.dx = 30.0;
        terrain.dy = 27.5;
        const TerrainMesh mesh = cellMesh(terrain);
        TemporaryDirectory dir;
        // As a fit scales it: the mesh's x and z are in units of 0.1 of the spacing's.
        MeshModelOptions glbOptions = modelOptions(MeshFormat::glb, 1.0f);
        // One column is then 0.1 x 30 = 3 units of x and one row 0.1 x 27.5 = 2.75 units of z,
        // while heights keep their own scale.
        glbOptions.horizontalScale = 0.1;
        MeshModelOptions objOptions = modelOptions(MeshFormat::obj, 1.0f);
        objOptions.horizontalScale = 0.1;

        const MeshModel glbModel = buildMeshModel(terrain, mesh, glbOptions);
        const ReadMesh glb = saveAndRead(dir, "m.glb", glbModel);
        const Json root = parseJson(glb.header);
        ASSERT_TRUE(root["scenes"][0].has("extras"));
        const Json& extras = root["scenes"][0]["extras"];
        // Scale and spacing make 2, crs and origin one more each: 4 in the first case, 3 without a
        // CRS or without a geotransform. A stray key fails here too.
        EXPECT_EQ(extras.size(), (c.crsWkt.empty() ? 0u : 1u) + (c.origin ? 1u : 0u) + 2u);
        EXPECT_EQ(extras["scale"].number(), 0.1);
        EXPECT_EQ(extras["spacing"].size(), 2u);
        EXPECT_EQ(extras["spacing"][0].number(), 30.0);
        EXPECT_EQ(extras["spacing"][1].number(), 27.5);
        // Back on the map: every vertex at a whole column and row.
        for (const Point& p : glb.positions) {
            // The way back from the file to the grid: x = 9 gives 9 / (0.1 x 30) = 3, the last of
            // 4 columns.
            const double column = p[0] / (extras["scale"].number() * extras["spacing"][0].number());
            const double row = p[2] / (extras["scale"].number() * extras["spacing"][1].number());
            EXPECT_NEAR(column, std::round(column), 1e-6);
            EXPECT_NEAR(row, std::round(row), 1e-6);
        }
        // In the order of the keys, the last two after the placement.
        EXPECT_NE(glb.header.find(",\"scale\":0.1,\"spacing\":[30,27.5]}"), std::string::npos);
        if (!c.crsWkt.empty()) {
            EXPECT_EQ(extras["crs"]["wkt"].string(), c.crsWkt);
            // Without a code the key is absent, even where the WKT names its own authority.
            EXPECT_EQ(extras["crs"].has("epsg"), c.epsg.has_value());
            if (c.epsg) {
                EXPECT_EQ(extras["crs"]["epsg"].number(), *c.epsg);
            }
        }
        if (c.origin) {
            EXPECT_EQ(extras["origin"][0].number(), (*c.origin)[0]);
            EXPECT_EQ(extras["origin"][1].number(), (*c.origin)[1]);
        }

        const ReadMesh obj = saveAndRead(dir, "m.obj", buildMeshModel(terrain, mesh, objOptions));
        std::vector<std::string> lines;
        std::istringstream header(obj.header);
        for (std::string line; std::getline(header, line);) {
            lines.push_back(line);
        }
        // The 4 are the generator line, the counts, scale and spacing. crs and origin come between
        // these pairs, which is why next starts at 2.
        ASSERT_EQ(lines.size(), 4u + (c.crsWkt.empty() ? 0u : 1u) + (c.origin ? 1u : 0u));
        EXPECT_EQ(lines[lines.size() - 2], "# scale: 0.1");
        EXPECT_EQ(lines[lines.size() - 1], "# spacing: 30 27.5");
        std::size_t next = 2;
        if (!c.crsWkt.empty()) {
            std::string escaped = c.crsWkt;
            // The replacement holds no line break, so the loop ends. A backslash would need
            // escaping too, but the WKT texts used here have none.
            for (std::size_t at; (at = escaped.find('\n')) != std::string::npos;) {
                escaped.replace(at, 1, "\\u000a");
            }
            EXPECT_EQ(lines[next++], "# crs: " + escaped);
        }
        if (c.origin) {
            std::istringstream origin(lines[next]);
            std::string hash, label, x, y;
            origin >> hash >> label >> x >> y;
            EXPECT_EQ(hash + " " + label, "# origin:");
            EXPECT_EQ(parseDouble(x), (*c.origin)[0]);
            EXPECT_EQ(parseDouble(y), (*c.origin)[1]);
            ++next;
        }
        EXPECT_EQ(next, lines.size() - 2);
    }

    // No CRS and no geotransform: no extras, no comment lines.
    const Terrain plain = terrainOf(4, 3, roughHeight);
    TemporaryDirectory dir;
    const TerrainMesh mesh = cellMesh(plain);
    const ReadMesh glb =
        saveAndRead(dir, "m.glb", buildMeshModel(plain, mesh, modelOptions(MeshFormat::glb, 1.0f)));
    EXPECT_FALSE(parseJson(glb.header)["scenes"][0].has("extras"));
    const ReadMesh obj =
        saveAndRead(dir, "m.obj", buildMeshModel(plain, mesh, modelOptions(MeshFormat::obj, 1.0f)));
    EXPECT_EQ(std::count(obj.header.begin(), obj.header.end(), '\n'), 2);
}

TEST(ObjWriter, CommentsOfAnyLengthAndAnyTextStayOneLine)
{
    // Gives 9 vertices and 2 x 2 x 2 = 8 triangles, the counts in the expected header.
    const Terrain terrain = terrainOf(3, 3, roughHeight);
    const MeshModel model =
        buildMeshModel(terrain, cellMesh(terrain), modelOptions(MeshFormat::obj, 1.0f));
    struct Case {
        std::string generator;
        std::string firstLine;
    };
    // Unescaped, the second text would add a vertex and a face to the file. In the third the
    // backslash is doubled and the quotes stay; the space after the bell keeps the b of the next
    // word out of the hexadecimal escape. In the last each line break grows to six characters, 1.2
    // million in all on one line.
    const std::vector<Case> cases = {
        {std::string(70000, 'g'), "# " + std::string(70000, 'g')},
        {"me\nv 9 9 9\nf 1 2 3", "# me\\u000av 9 9 9\\u000af 1 2 3"},
        {"cr\rtab\tbell\x07 back\\slash \"quoted\"",
         "# cr\\u000dtab\\u0009bell\\u0007 back\\\\slash \"quoted\""},
        {std::string(200000, '\n'), "# " + [] {
             std::string text;
             for (int k = 0; k < 200000; ++k) {
                 text += "\\u000a";
             }
             return text;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.generator.substr(0, 20));
        TemporaryDirectory dir;
        const ReadMesh read = saveAndRead(dir, "m.obj", model, c.generator);
        EXPECT_EQ(read.positions.size(), model.vertexCount());
        EXPECT_EQ(read.triangles.size(), model.triangleCount());
        EXPECT_EQ(read.header, c.firstLine + "\n# 9 vertices, 8 triangles\n");
    }
}

// ---------------------------------------------------------------------------
// The library entry.

MeshExportOptions exportOptions(MeshFormat format)
{
    // The terrain's name is what the refusals print after "Cannot mesh". Scale, fit, bound and
    // base are left for the test to set.
    MeshExportOptions options;
    options.format = format;
    options.generator = "test";
    options.terrainName = "map";
    return options;
}

TEST(MeshExport, FitGivesTheLongerSideAndTheBoundAndBaseInFinalUnits)
{
    struct Case {
        double dx;
        double dy;
        float zScale;
        double fit;
        std::optional<double> maxError;
        std::optional<double> base;
    };
    // The second case sets no bound, so the default applies, a thousandth of the scaled height
    // range. In the third dy is the larger spacing, so the longer side runs north-south.
    const std::vector<Case> cases = {
        {1.0, 1.0, 1.0f, 180.0, 0.05, 3.0},
        {30.0, 20.0, 2.5f, 50.0, std::nullopt, std::nullopt},
        {0.25, 0.5, 1.0f, 1000.0, 0.5, 0.125},
    };
    for (const Case& c : cases) {
        for (const std::string name : {"m.stl", "m.glb"}) {
            SCOPED_TRACE(std::to_string(c.dx) + " " + std::to_string(c.fit) + " " + name);
            // 33 samples a side make 32 intervals, the 32 in the expected scale. The rough heights
            // shrink to ripples of 0.2 on a slope that rises by 0.01 x 32 x 32 = 10.24 to the
            // south-eastern corner.
            Terrain terrain = terrainOf(33, 33, [](std::int32_t i, std::int32_t j) {
                return roughHeight(i, j) / 40.0f + 0.01f * static_cast<float>(i * j);
            });
            terrain.dx = c.dx;
            terrain.dy = c.dy;
            MeshExportOptions options = exportOptions(*meshFormatOfExtension(name));
            options.zScale = c.zScale;
            options.fit = c.fit;
            options.maxError = c.maxError;
            options.base = c.base;
            options.measureSurface = true;
            TemporaryDirectory dir;
            const std::string path = dir.path() / name;
            const MeshExportResult result = exportMesh(terrain, path, options);
            ASSERT_EQ(result.error, "");
            ASSERT_EQ(result.written, WriteStatus::written);
            const double f = result.statistics.fitScale.value_or(0.0);
            // 180 / (32 x 1) = 5.625, 50 / (32 x 30) = 0.0521 and 1000 / (32 x 0.5) = 62.5.
            EXPECT_EQ(f, c.fit / (32 * std::max(c.dx, c.dy)));
            // The fit scales heights too, on top of the z scale. The product is formed in float
            // because the bottom derived from it is compared exactly below.
            const float zScale = c.zScale * static_cast<float>(f);
            const ReadMesh read = name == "m.stl" ? readStl(path) : readGlb(path);
            EXPECT_EQ(read.positions.size(), result.vertices);
            EXPECT_EQ(read.triangles.size(), result.triangles);

            // The longer side measures the fit within float rounding.
            const MeshFormat format = *meshFormatOfExtension(name);
            float west = INFINITY, east = -INFINITY, south = INFINITY, north = -INFINITY;
            std::vector<Point> points;
            for (const Point& p : read.positions) {
                points.push_back(eastNorthUp(p, format, terrain, f));
                west = std::min(west, points.back()[0]);
                east = std::max(east, points.back()[0]);
                south = std::min(south, points.back()[1]);
                north = std::max(north, points.back()[1]);
            }
            const double longer = std::max<double>(east - west, north - south);
            // Positions are stored as floats, so the side may be off by a few float epsilons, here
            // about 0.00009 for a fit of 180.
            EXPECT_NEAR(longer, c.fit, 4 * c.fit * std::numeric_limits<float>::epsilon());

            // Every sample within the bound, in final units, and the base's
            // bottom its depth in final units below the lowest height.
            const float lowest = scaledHeight(
                *std::min_element(terrain.samples().begin(), terrain.samples().end()), zScale);
            const float highest = scaledHeight(
                *std::max_element(terrain.samples().begin(), terrain.samples().end()), zScale);
            const double bound =
                c.maxError.value_or((static_cast<double>(highest) - lowest) / 1000.0);
            const std::optional<float> bottom =
                c.base ? std::optional<float>(static_cast<float>(lowest - *c.base)) : std::nullopt;
            if (bottom) {
                const auto low = std::min_element(points.begin(), points.end(),
                                                  [](const Point& a, const Point& b) {
                                                      return a[2] < b[2];
                                                  });
                EXPECT_EQ((*low)[2], *bottom);
            }
            // -1 marks a sample that no triangle has covered yet, as real deviations are 0 or
            // more.
            std::vector<double> deviation(terrain.sampleCount(), -1.0);
            for (const Triangle& t : read.triangles) {
                // Corners go back to whole columns and rows, which makes the inside test below
                // exact integer arithmetic.
                std::array<std::array<std::int64_t, 2>, 3> corner{};
                std::array<double, 3> z{};
                bool onSurface = true;
                for (int k = 0; k < 3; ++k) {
                    const Point& p = read.positions[t[k]];
                    // A wall or bottom triangle has at least one corner at the bottom, and the
                    // surface lies wholly above it, so one such corner rules the triangle out.
                    onSurface = onSurface && !(bottom && points[t[k]][2] == *bottom);
                    const auto [row, column] = sampleOf(p, format, terrain, f);
                    corner[k] = {column, row};
                    z[k] = points[t[k]][2];
                }
                // Twice the signed area of u, v and (x, y); its sign tells on which side of the
                // line from u to v the sample lies, 0 meaning on it.
                const auto weight = [](const auto& u, const auto& v, std::int64_t x, std::int64_t y) {
                    return (v[0] - u[0]) * (y - u[1]) - (v[1] - u[1]) * (x - u[0]);
                };
                const std::int64_t total = weight(corner[0], corner[1], corner[2][0], corner[2][1]);
                if (!onSurface || total == 0) {
                    continue; // the walls and the bottom
                }
                for (std::int64_t y = 0; y < 33; ++y) {
                    for (std::int64_t x = 0; x < 33; ++x) {
                        const std::int64_t wa = weight(corner[1], corner[2], x, y),
                                           wb = weight(corner[2], corner[0], x, y),
                                           wc = weight(corner[0], corner[1], x, y);
                        // Weights of both signs mean outside; a 0 means on an edge, which counts
                        // as inside. Either winding works, and it has to: rows grow southwards, so
                        // a triangle that is counter-clockwise from above has negative weights
                        // here.
                        if ((wa < 0 || wb < 0 || wc < 0) && (wa > 0 || wb > 0 || wc > 0)) {
                            continue;
                        }
                        // The weights add up to total. With corners (0, 0), (2, 0) and (0, 2) the
                        // total is 4 and sample (1, 0) has the weights 2, 2 and 0, so the surface
                        // there is (2 z0 + 2 z1) / 4, the middle of the edge.
                        const double surface = (wa * z[0] + wb * z[1] + wc * z[2]) / total;
                        const double sample =
                            scaledHeight(sampleAt(terrain, static_cast<std::int32_t>(y),
                                                  static_cast<std::int32_t>(x)),
                                         zScale);
                        double& d = deviation[static_cast<std::size_t>(y * 33 + x)];
                        // A sample on an edge or a corner is met again in the neighbouring
                        // triangles; taking the maximum makes their order irrelevant.
                        d = std::max(d, std::abs(surface - sample));
                    }
                }
            }
            EXPECT_EQ(std::count(deviation.begin(), deviation.end(), -1.0), 0);
            const double measured = *std::max_element(deviation.begin(), deviation.end());
            EXPECT_LE(measured, bound);
            EXPECT_NEAR(result.statistics.maxError, measured, 1e-9 * (1 + measured));
            ASSERT_TRUE(result.statistics.surface.has_value());
            EXPECT_NEAR(result.statistics.surface->maxError, measured, 1e-9 * (1 + measured));
            EXPECT_EQ(result.statistics.surface->samples, terrain.sampleCount());
            // A root mean square cannot exceed the maximum, and a value above 0 shows that
            // deviations were really summed.
            EXPECT_LE(result.statistics.surface->rmsError, result.statistics.surface->maxError);
            EXPECT_GT(result.statistics.surface->rmsError, 0.0);
        }
    }
}

// matplotlib's USGS DEM of the Jacksboro fault (int16, 344 rows x 403
// columns, WGS 84, 1/1200 degree), its western 344 x 344 square, through
// GDAL's Python bindings' numpy; empty when they are missing.
std::optional<Terrain> jacksboroSquare(const TemporaryDirectory& dir)
{
    // After -c the path becomes sys.argv[1], so it needs no quoting inside the script. The script
    // writes little-endian 4-byte floats row after row, the order of the samples; the copy below
    // takes the bytes as they are and so needs a little-endian host.
    const std::string raw = dir.path() / "jacksboro.f32";
    const ProcessResult run = runProcess(
        "/usr/bin/python3",
        {"python3", "-c",
         "import sys, numpy\n"
         "z = numpy.load('/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz')"
         "['elevation']\n"
         "z[:, :344].astype('<f4').tofile(sys.argv[1])\n",
         raw});
    const std::optional<std::string> bytes = readFile(raw);
    // 344 x 344 x 4 = 473344 bytes. The size must be checked before the copy, which takes its
    // length from the file.
    if (run.status != 0 || !bytes || bytes->size() != 344u * 344u * 4u) {
        return std::nullopt;
    }
    Terrain terrain = makeTerrain(344, 344);
    std::memcpy(terrain.heights.get(), bytes->data(), bytes->size());
    terrain.georeference.crsWkt = kWgs84;
    terrain.georeference.epsg = 4326;
    terrain.georeference.geoTransform = {-84.41375, 1.0 / 1200, 0.0, 36.73291666666667, 0.0,
                                         -1.0 / 1200};
    // The middle of the square, 172 rows of 1/1200 degree south of 36.7329. A pixel there is
    // narrower from east to west than from north to south, hence the two spacings in metres.
    terrain.georeference.degreesLatitude = 36.59;
    terrain.dx = 74.6;
    terrain.dy = 92.5;
    return terrain;
}

TEST(MeshExport, RealDemGeoreferencedAndFitted)
{
    TemporaryDirectory dir;
    const std::optional<Terrain> terrain = jacksboroSquare(dir);
    ASSERT_TRUE(terrain.has_value()) << "python3-gdal's numpy and python-matplotlib-data are needed";
    for (const std::string name : {"dem.glb", "dem.stl"}) {
        SCOPED_TRACE(name);
        MeshExportOptions options = exportOptions(*meshFormatOfExtension(name));
        options.fit = 180.0;
        options.zScale = 2.0f;
        options.base = name == "dem.stl" ? std::optional<double>(3.0) : std::nullopt;
        options.measureSurface = true;
        const std::string path = dir.path() / name;
        const MeshExportResult result = exportMesh(*terrain, path, options);
        ASSERT_EQ(result.error, "");
        ASSERT_EQ(result.written, WriteStatus::written);
        const float zScale = 2.0f * static_cast<float>(*result.statistics.fitScale);
        const auto [low, high] = std::minmax_element(terrain->samples().begin(),
                                                     terrain->samples().end());
        const double bound =
            (static_cast<double>(scaledHeight(*high, zScale)) - scaledHeight(*low, zScale)) / 1000;
        ASSERT_TRUE(result.statistics.surface.has_value());
        EXPECT_LE(result.statistics.surface->maxError, bound);
        EXPECT_EQ(result.statistics.surface->samples, terrain->sampleCount());
        if (name == "dem.glb") {
            expectValidGlb(path);
            const ReadMesh read = readGlb(path);
            const Json root = parseJson(read.header);
            const Json& extras = root["scenes"][0]["extras"];
            EXPECT_EQ(extras["crs"]["epsg"].number(), 4326);
            EXPECT_EQ(extras["origin"][0].number(), -84.41375 + 0.5 / 1200);
            EXPECT_EQ(extras["origin"][1].number(), 36.73291666666667 - 0.5 / 1200);
            EXPECT_EQ(extras["scale"].number(), *result.statistics.fitScale);
            EXPECT_EQ(extras["spacing"][0].number(), 74.6);
            EXPECT_EQ(extras["spacing"][1].number(), 92.5);
            // The fit's scale is 180 / (343 x 92.5) = 0.00567, so the 343 x 74.6 m from west to
            // east come to about 145. A fit to the wrong side would give 180.
            float west = INFINITY, east = -INFINITY;
            for (const Point& p : read.positions) {
                west = std::min(west, p[0]);
                east = std::max(east, p[0]);
            }
            // The longer side runs north-south (343 x 92.5 m).
            EXPECT_LT(east - west, 180.0f);
        }
    }
}

TEST(MeshExport, RefusalsAreOneLineAndWriteNothing)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string what;
        Terrain terrain;
        std::function<void(MeshExportOptions&)> set;
        std::string error;
    };
    std::vector<Case> cases;
    // Every cell touches the middle sample.
    cases.push_back({"no land cell",
                     terrainOf(3, 3, [&](std::int32_t i, std::int32_t j) {
                         return i == 1 && j == 1 ? nan : 1.0f;
                     }),
                     [](MeshExportOptions&) {},
                     "Cannot mesh map: no land cell (no 2 x 2 neighbouring samples all have data)"});
    cases.push_back({"a single row", terrainOf(5, 1, roughHeight), [](MeshExportOptions&) {},
                     "Cannot mesh map: no land cell (no 2 x 2 neighbouring samples all have data)"});
    // A fit of 20 over 2 intervals scales by 10: the rows become 0, 3e38 and 6e38, and the 3
    // samples of the last pass float's limit of about 3.4e38. The message gives the z scale as
    // set, 1, and not the product.
    cases.push_back({"overflow at the fit's scale",
                     terrainOf(3, 3, [](std::int32_t i, std::int32_t) { return i * 3e37f; }),
                     [](MeshExportOptions& o) { o.fit = 20.0; },
                     "Cannot mesh map: 3 samples are not finite at z scale 1"});
    // A fit of 4 over 2 intervals doubles the 1e6. Floats near 2e6 are 0.125 apart, so 2e6 - 0.01
    // rounds back to 2e6 and the bottom would lie in the surface.
    cases.push_back({"bottom at the fit's scale",
                     terrainOf(3, 3, [](std::int32_t, std::int32_t) { return 1e6f; }),
                     [](MeshExportOptions& o) {
                         o.fit = 4.0;
                         o.base = 0.01;
                     },
                     "Cannot mesh map: a base of 0.01 puts the bottom at 2e+06, not below the "
                     "lowest height 2e+06"});
    // Spacings whose x or z would leave the float range: inf in the files,
    // or every position rounded to 0.
    const auto spaced = [](std::int32_t width, std::int32_t height, double dx, double dy) {
        Terrain terrain = terrainOf(width, height, roughHeight);
        terrain.dx = dx;
        terrain.dy = dy;
        return terrain;
    };
    const auto none = [](MeshExportOptions&) {};
    cases.push_back({"huge spacing", spaced(4, 4, 1e300, 1e300), none,
                     "Cannot mesh map: a spacing of 1e+300 x 1e+300 is outside the float range"});
    cases.push_back({"pixels of 1e39", spaced(4, 3, 1e39, 1.0), none,
                     "Cannot mesh map: a spacing of 1e+39 x 1 is outside the float range"});
    // 2e38 fits in a float, but the third row would lie at 4e38, which does not.
    cases.push_back({"far side past the float range", spaced(5, 3, 1.0, 2e38), none,
                     "Cannot mesh map: a spacing of 1 x 2e+38 is outside the float range"});
    cases.push_back({"tiny spacing", spaced(4, 4, 1e-300, 1e-300), none,
                     "Cannot mesh map: a spacing of 1e-300 x 1e-300 is outside the float range"});
    // The smallest normal float is about 1.18e-38.
    cases.push_back({"below float's normal range", spaced(4, 4, 1.0, 1e-39), none,
                     "Cannot mesh map: a spacing of 1 x 1e-39 is outside the float range"});
    // The fit scales by 100 / 3, which leaves the other spacing at 3.33e-299, still 0 as a float.
    // The message gives the spacings after the fit.
    cases.push_back({"a fit that leaves one side at 0", spaced(4, 4, 1.0, 1e-300),
                     [](MeshExportOptions& o) { o.fit = 100.0; },
                     "Cannot mesh map: a fit to 100 gives a spacing of 33.333333333333336 x "
                     "3.333333333333334e-299, outside the float range"});
    // The same refusals naming the options as the Python module's keywords.
    const auto keywords = [](std::function<void(MeshExportOptions&)> set) {
        // set is captured by value because the returned function outlives this call.
        return [set](MeshExportOptions& o) {
            set(o);
            o.naming = OptionNaming::keywords;
        };
    };
    cases.push_back({"z scale as a keyword",
                     terrainOf(3, 3, [](std::int32_t i, std::int32_t) { return i * 3e37f; }),
                     keywords([](MeshExportOptions& o) { o.fit = 20.0; }),
                     "Cannot mesh map: 3 samples are not finite at z_scale=1"});
    cases.push_back({"base as a keyword",
                     terrainOf(3, 3, [](std::int32_t, std::int32_t) { return 1e6f; }),
                     keywords([](MeshExportOptions& o) {
                         o.fit = 4.0;
                         o.base = 0.01;
                     }),
                     "Cannot mesh map: base=0.01 puts the bottom at 2e+06, not below the "
                     "lowest height 2e+06"});
    cases.push_back({"fit as a keyword", spaced(4, 4, 1.0, 1e-300),
                     keywords([](MeshExportOptions& o) { o.fit = 100.0; }),
                     "Cannot mesh map: fit=100 gives a spacing of 33.333333333333336 x "
                     "3.333333333333334e-299, outside the float range"});
    for (Case& c : cases) {
        for (const MeshFormat format : {MeshFormat::glb, MeshFormat::stl}) {
            SCOPED_TRACE(c.what);
            MeshExportOptions options = exportOptions(format);
            c.set(options);
            TemporaryDirectory dir;
            const std::string path = dir.path() / "m.mesh";
            const MeshExportResult result = exportMesh(c.terrain, path, options);
            EXPECT_EQ(result.error, c.error);
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

} // namespace

namespace {

// The checks and the bounds pass over the vertices and corners in pieces of
// 65536: what only the first or the last piece holds must still count.
TEST(MeshModelOnTerrain, EveryPieceOfALargeMeshCounts)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Data in rows 40 to 299 and columns 20 to 290: 70460 vertices, the
    // southern rows only in the second piece.
    Terrain terrain = terrainOf(300, 300, [&](std::int32_t i, std::int32_t j) {
        // 260 rows of 271 columns. Numbered from the north, vertex 65535 lies in row 281, so the
        // rows after it are wholly in the second piece.
        return i >= 40 && j >= 20 && j <= 290 ? 0.0f : nan;
    });
    // The lowest height sits in the first piece and the highest at the very last vertex, so bounds
    // taken from one piece alone would miss one of them.
    terrain.samples()[41 * 300 + 25] = -7.0f;
    terrain.samples()[299 * 300 + 290] = 50.0f;
    const TerrainMesh mesh = cellMesh(terrain);
    ASSERT_GT(mesh.vertices.size(), 65536u);
    const MeshSummary summary =
        summarizeMeshModel(terrain, mesh, modelOptions(MeshFormat::glb, 1.0f));
    // In the GLB frame x is the column, y the height and z the row, here at a spacing of 1.
    EXPECT_EQ(summary.bounds.min, (Point{20.0f, -7.0f, 40.0f}));
    EXPECT_EQ(summary.bounds.max, (Point{290.0f, 50.0f, 299.0f}));
    EXPECT_EQ(buildMeshModel(terrain, mesh, modelOptions(MeshFormat::glb, 1.0f)).bounds.max,
              summary.bounds.max);

    struct Case {
        const char* name;
        std::function<void(Terrain&, TerrainMesh&)> spoil;
    };
    // The bad indices are the smallest that are wrong, one past the end: 90000 for a sample, the
    // vertex count for a corner. They sit at the ends of the pieces, where a loop off by one would
    // miss them. The height of 3e38 is finite by itself and overflows only at the z scale of 10
    // used below.
    const Case cases[] = {
        {"the last vertex outside the terrain",
         [](Terrain& t, TerrainMesh& m) { m.vertices.back() = static_cast<std::uint32_t>(t.sampleCount()); }},
        {"the last corner not a vertex",
         [](Terrain&, TerrainMesh& m) { m.triangles.back() = static_cast<std::uint32_t>(m.vertices.size()); }},
        {"the first corner not a vertex",
         [](Terrain&, TerrainMesh& m) { m.triangles.front() = static_cast<std::uint32_t>(m.vertices.size()); }},
        {"the first piece's last corner not a vertex",
         [](Terrain&, TerrainMesh& m) { m.triangles[65535] = static_cast<std::uint32_t>(m.vertices.size()); }},
        {"the first piece's last vertex outside the terrain",
         [](Terrain& t, TerrainMesh& m) { m.vertices[65535] = static_cast<std::uint32_t>(t.sampleCount()); }},
        {"the last vertex's height not finite at the scale",
         [](Terrain& t, TerrainMesh&) { t.samples()[299 * 300 + 290] = 3e38f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, with the mesh copied below, so that the damage of one does not
        // carry over into the next.
        Terrain spoilt = terrainOf(300, 300, [&](std::int32_t i, std::int32_t j) {
            return terrain.samples()[static_cast<std::size_t>(i) * 300 + static_cast<std::size_t>(j)];
        });
        TerrainMesh broken = mesh;
        c.spoil(spoilt, broken);
        EXPECT_THROW(summarizeMeshModel(spoilt, broken, modelOptions(MeshFormat::glb, 10.0f)),
                     std::invalid_argument);
        EXPECT_THROW(buildMeshModel(spoilt, std::move(broken), modelOptions(MeshFormat::glb, 10.0f)),
                     std::invalid_argument);
    }
}

// Large models are ordered for the GPU in pieces of triangles: the surface
// keeps every triangle with its winding, and the order is the same for any
// thread count.
TEST(MeshModelOnTerrain, OrderingInPiecesKeepsEveryTriangle)
{
    const Terrain terrain = terrainOf(420, 390, roughHeight);
    MeshModel unordered = buildMeshModel(terrain, cellMesh(terrain), modelOptions(MeshFormat::glb, 1.0f));
    ASSERT_GT(unordered.triangleCount(), std::size_t{1} << 17); // more than two pieces
    // Each triangle as its corners' positions, starting at the least corner.
    const auto surface = [](const MeshModel& model) {
        // The ordering renumbers vertices and moves triangles, so indices cannot be compared
        // directly. Rotating the corners keeps the winding: (b, c, a) becomes (a, b, c), while a
        // flipped (a, c, b) stays different. Sorting then removes the order of the triangles.
        std::vector<std::array<float, 9>> triangles;
        for (std::size_t t = 0; t < model.triangleCount(); ++t) {
            std::array<std::array<float, 3>, 3> corner;
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t v = model.indices[3 * t + k];
                corner[k] = {model.positions[3 * v], model.positions[3 * v + 1], model.positions[3 * v + 2]};
            }
            std::rotate(corner.begin(), std::min_element(corner.begin(), corner.end()), corner.end());
            triangles.push_back({corner[0][0], corner[0][1], corner[0][2], corner[1][0], corner[1][1],
                                 corner[1][2], corner[2][0], corner[2][1], corner[2][2]});
        }
        std::sort(triangles.begin(), triangles.end());
        return triangles;
    };
    MeshModel single = unordered, several = unordered;
    orderForGpu(single, 1);
    orderForGpu(several, 6);
    EXPECT_EQ(several.indices, single.indices);
    EXPECT_EQ(several.positions, single.positions);
    EXPECT_EQ(several.normals, single.normals);
    EXPECT_EQ(several.texcoords, single.texcoords);
    // Without this check, an ordering that did nothing would pass the comparisons around it.
    EXPECT_NE(single.indices, unordered.indices);
    EXPECT_EQ(surface(single), surface(unordered));
}

// The survey of the data goes in bands of 64 rows: a land cell across two
// bands, a span of land cells over several, and a lowest height in a late
// band are all found.
TEST(BuildTerrainModel, DataSurveyAcrossBands)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto within = [nan](std::int32_t top, std::int32_t bottom, std::int32_t west,
                              std::int32_t east) {
        return terrainOf(7, 300, [=](std::int32_t i, std::int32_t j) {
            return i >= top && i <= bottom && j >= west && j <= east
                       ? static_cast<float>((i * 3 + j) % 5)
                       : nan;
        });
    };
    {
        SCOPED_TRACE("land cells only across the bands' boundary at row 192");
        MeshExportOptions options;
        // A bound of 0 keeps the whole grid, and columns 2 to 4 over two rows hold 2 cells, hence
        // 4 triangles. Row 191 ends one band and row 192 starts the next, so neither band alone
        // sees a cell.
        options.maxError = 0.0;
        const TerrainModelResult built = buildTerrainModel(within(191, 192, 2, 4), options);
        ASSERT_TRUE(built.model) << built.error;
        EXPECT_EQ(built.model->triangleCount(), 4u);
    }
    {
        SCOPED_TRACE("land cells in rows 130 to 200, fitted");
        MeshExportOptions options;
        // The fit goes by the extent of the land: rows 130 to 200 are 70 intervals, more than the
        // 4 between columns 1 and 5. Over all 300 rows the scale would be 10 / 299.
        options.fit = 10.0;
        const TerrainModelResult built = buildTerrainModel(within(130, 200, 1, 5), options);
        ASSERT_TRUE(built.model) << built.error;
        EXPECT_EQ(built.statistics.fitScale, 10.0 / 70.0);
    }
    {
        SCOPED_TRACE("the lowest height in row 250, under a base");
        Terrain terrain = terrainOf(7, 300, [](std::int32_t, std::int32_t) { return 1.0f; });
        // In the band of rows 192 to 255. If it were missed, the lowest height would be 1 and the
        // bottom 1 - 2 = -1 instead of -5 - 2 = -7.
        terrain.samples()[250 * 7 + 3] = -5.0f;
        MeshExportOptions options;
        options.format = MeshFormat::stl;
        options.base = 2.0;
        const TerrainModelResult built = buildTerrainModel(terrain, options);
        ASSERT_TRUE(built.model) << built.error;
        EXPECT_EQ(built.model->bounds.min[2], -7.0f);
    }
}

// One thread or every core: the same model, to the bit, for a mesh of
// several tiles, for the whole grid and for a model with a base.
TEST(BuildTerrainModel, SameModelForAnyThreadCount)
{
    // Broad waves of 40 and 25 carry a fine roughness of about 0.016, so the bounds below lead to
    // meshes of different density.
    const Terrain rough = terrainOf(460, 397, [](std::int32_t i, std::int32_t j) {
        return static_cast<float>(std::sin(i * 0.05) * 40.0 + std::cos(j * 0.031) * 25.0) +
               roughHeight(i, j) * 0.002f;
    });
    struct Case {
        const char* name;
        std::optional<double> maxError;
        std::optional<double> base;
        MeshFormat format;
    };
    const Case cases[] = {
        {"default error", {}, {}, MeshFormat::glb},
        {"fine error", 0.05, {}, MeshFormat::obj},
        {"whole grid", 0.0, {}, MeshFormat::glb},
        {"base", 0.5, 10.0, MeshFormat::stl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshExportOptions options;
        options.format = c.format;
        options.maxError = c.maxError;
        options.base = c.base;
        // One thread gives the reference. The fixed count of 5 asks for several threads even on a
        // machine with a single core.
        options.threads = 1;
        const TerrainModelResult single = buildTerrainModel(rough, options);
        options.threads = 0;
        const TerrainModelResult every = buildTerrainModel(rough, options);
        options.threads = 5;
        const TerrainModelResult five = buildTerrainModel(rough, options);
        ASSERT_TRUE(single.model && every.model && five.model);
        for (const TerrainModelResult* other : {&every, &five}) {
            // Compared without a tolerance: float sums taken in an order that depends on the
            // threads could differ in their last bits and would fail here.
            EXPECT_EQ(other->model->positions, single.model->positions);
            EXPECT_EQ(other->model->normals, single.model->normals);
            EXPECT_EQ(other->model->texcoords, single.model->texcoords);
            EXPECT_EQ(other->model->indices, single.model->indices);
            EXPECT_EQ(other->statistics.maxError, single.statistics.maxError);
        }
        // Keeps the comparison from passing on a mesh of a few triangles, which would say little
        // about divided work.
        EXPECT_GT(single.model->triangleCount(), 1000u);
    }
}

} // namespace
