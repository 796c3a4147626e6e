// The progress line of the converters: on a terminal (a pseudo-terminal made
// by util-linux's script) it shows during a slow run and is gone before the
// report; without a terminal, or with --quiet, not a byte of it is written.
// And the mesher's hook that feeds it the triangle count.

#include "test_support.h"

#include <heightmap/meshing/terrain_mesher.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

namespace {

// What a terminal shows after `bytes`: a carriage return goes back to the
// start of the line and later characters overwrite it. Trailing blanks are
// not seen, so they are dropped.
std::vector<std::string> screenOf(const std::string& bytes)
{
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : bytes) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    for (std::string& line : lines) {
        line.erase(line.find_last_not_of(' ') + 1);
    }
    return lines;
}

std::string quoted(const std::string& text)
{
    std::string word(1, '\'');
    word += text;
    word += '\'';
    return word;
}

#ifdef SCRIPT_EXECUTABLE
// Runs the command under a pseudo-terminal: both output streams of the tool
// reach the terminal, which script copies to its standard output, line feeds
// as "\r\n".
ProcessResult underTerminal(const std::vector<std::string>& command)
{
    std::string line;
    for (const std::string& word : command) {
        line += line.empty() ? "" : " ";
        line += quoted(word);
    }
    return runProcess(SCRIPT_EXECUTABLE, {"script", "-qec", line, "/dev/null"});
}
#endif

class ProgressLine : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        directory_ = new TemporaryDirectory;
        map_ = directory_->path() / "map4097.bin";
        const ProcessResult generated =
            runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "4097", map_});
        ASSERT_EQ(generated.status, 0) << generated.err;
    }
    static void TearDownTestSuite()
    {
        delete directory_;
        directory_ = nullptr;
    }

    static TemporaryDirectory* directory_;
    static std::string map_;
};

TemporaryDirectory* ProgressLine::directory_ = nullptr;
std::string ProgressLine::map_;

// The full grid of a 4097 map on one thread takes seconds, well past the
// line's quiet first second even on a fast machine (on every core it can
// end within it).
TEST_F(ProgressLine, ShownOnATerminalAndErasedBeforeTheReport)
{
#ifndef SCRIPT_EXECUTABLE
    GTEST_SKIP() << "script (util-linux) not installed";
#else
    const std::string glb = directory_->path() / "terminal.glb";
    const ProcessResult run = underTerminal(
        {HEIGHTMAP_TO_MESH_PATH, map_, glb, "--max-error", "0", "--threads", "1"});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string report = "Wrote " + glb +
                               " (16785409 vertices, 33554432 triangles)\r\nMax error: 0\r\n";
    ASSERT_GT(run.out.size(), report.size());
    EXPECT_TRUE(run.out.ends_with(std::string(1, '\r').append(report))) << run.out;
    EXPECT_TRUE(run.out.find("\rMeshing (") != std::string::npos ||
                run.out.find("\rWriting (") != std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find('\033'), std::string::npos); // plain text, no terminal codes
    const std::vector<std::string> screen = screenOf(run.out);
    EXPECT_EQ(screen, (std::vector<std::string>{
                          "Wrote " + glb + " (16785409 vertices, 33554432 triangles)",
                          "Max error: 0", ""}));
#endif
}

TEST_F(ProgressLine, QuietOnATerminal)
{
#ifndef SCRIPT_EXECUTABLE
    GTEST_SKIP() << "script (util-linux) not installed";
#else
    const std::string stl = directory_->path() / "quiet.stl";
    const ProcessResult run =
        underTerminal({HEIGHTMAP_TO_MESH_PATH, map_, stl, "--max-error", "0", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out,
              "Wrote " + stl + " (16785409 vertices, 33554432 triangles)\r\nMax error: 0\r\n");
#endif
}

TEST_F(ProgressLine, AbsentWithoutATerminal)
{
    const std::string stl = directory_->path() / "pipe.stl";
    const ProcessResult mesh =
        runProcess(HEIGHTMAP_TO_MESH_PATH, {"heightmap_to_mesh", map_, stl, "--max-error", "0"});
    EXPECT_EQ(mesh.status, 0);
    EXPECT_EQ(mesh.out, "Wrote " + stl + " (16785409 vertices, 33554432 triangles)\nMax error: 0\n");
    EXPECT_EQ(mesh.err, "");
    const std::string png = directory_->path() / "pipe.png";
    const ProcessResult image =
        runProcess(HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", map_, png, "--normals"});
    EXPECT_EQ(image.status, 0);
    EXPECT_TRUE(image.out.starts_with("Wrote " + png + " (4097x4097, normal map, OpenGL)\n"));
    EXPECT_EQ(image.err, "");
}

TEST(MeshingProgress, CountsTheRefinementWithoutChangingTheMesh)
{
    constexpr std::int32_t n = 65;
    std::mt19937 random(15);
    std::normal_distribution<float> noise(0.0f, 3.0f);
    heightmap::Terrain heights = heightmap::makeTerrain(n, n);
    for (float& h : heights.samples()) {
        h = noise(random);
    }
    std::atomic<std::uint64_t> counter{0};
    heightmap::MeshingLimits limits{0.5, std::numeric_limits<std::uint64_t>::max(), &counter};
    const heightmap::TerrainMesh counted = heightmap::meshTerrain(heights, 1.0f, limits);
    limits.progress = nullptr;
    const heightmap::TerrainMesh plain = heightmap::meshTerrain(heights, 1.0f, limits);
    EXPECT_EQ(counted.vertices, plain.vertices);
    EXPECT_EQ(counted.triangles, plain.triangles);
    // The last refinement step's count; removal afterwards only lowers it.
    EXPECT_GT(counter.load(), 2u);
    EXPECT_GE(counter.load(), counted.triangles.size() / 3);

    std::atomic<std::uint64_t> capped{0};
    const heightmap::TerrainMesh stopped =
        heightmap::meshTerrain(heights, 1.0f, {0.0, 100, &capped});
    EXPECT_EQ(capped.load(), stopped.triangles.size() / 3);
}

} // namespace
