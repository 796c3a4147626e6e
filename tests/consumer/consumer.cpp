// A downstream program: the public headers, the package's targets and the
// libraries they bring, used as an embedder would. Takes a scratch directory;
// exits 0 when every check holds.

#include <heightmap/core/height_field.h>
#include <heightmap/core/heightmap_file.h>
#include <heightmap/reading/heightmap_reader.h>
#ifdef CONSUMER_USES_EXPORT
#include <heightmap/formats/png_writer.h>
#include <heightmap/images/heightmap_image.h>
#endif

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

static_assert(__cplusplus >= 202002L,
              "linking heightmap::heightmap must raise the standard to C++20");

// Only the library's own directory may be on the include path.
#if __has_include(<refusal.h>) || __has_include(<generate_arguments.h>) || \
    __has_include(<test_support.h>) || __has_include(<height_field.h>)
#error "a private directory of the heightmap project is on the consumer's include path"
#endif

#ifdef CONSUMER_EMBEDDED
long ownCodeStandard();
#endif
std::string describeByEarlierNames(const std::string& path, const heightmap::HeightmapReadError& error);

namespace {

int failures = 0;

void check(bool holds, const std::string& what)
{
    if (!holds) {
        std::cerr << "FAILED: " << what << "\n";
        ++failures;
    }
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Usage: consumer <scratch_directory>\n";
        return 2;
    }
    const std::string directory = argv[1];

    constexpr std::int32_t n = 5;
    heightmap::HeightGrid grid = heightmap::makeHeightGrid(n);
    heightmap::synthesizeHeights(grid.samples(), n, 10.0f);
    // Column 2 is x = 0, where both wave terms vanish: only the cone is left.
    const float middle[n] = {0.0f, 5.0f, 10.0f, 5.0f, 0.0f};
    for (std::int32_t i = 0; i < n; ++i) {
        check(grid.samples()[static_cast<std::size_t>(i * n + 2)] == middle[i],
              "sample (" + std::to_string(i) + ", 2) is " + std::to_string(middle[i]));
    }

    const std::string mapPath = directory + "/consumer_map.bin";
    const heightmap::WriteResult written =
        heightmap::writeHeightmapFile(mapPath, n, grid.samples());
    check(written == heightmap::WriteStatus::written,
          "writing " + mapPath + ": " + written.reason());
    check(readBytes(mapPath).size() == 4 + 4 * n * n, "the file holds 4 + 4 n^2 bytes");
    const heightmap::HeightmapReadResult read = heightmap::readHeightmapFile(mapPath);
    check(read.grid.has_value(), heightmap::describeReadError(mapPath, read.error));
    if (read.grid) {
        check(read.grid->size == n, "the file reads back with size 5");
        check(std::memcmp(read.grid->heights.get(), grid.heights.get(),
                          grid.samples().size_bytes()) == 0,
              "the file reads back bit for bit");
    }
    const heightmap::HeightmapReadResult missing =
        heightmap::readHeightmapFile(directory + "/none.bin");
    check(!missing.grid && missing.error.kind == heightmap::HeightmapReadError::Kind::openFailed,
          "a missing file is an open failure");
    check(describeByEarlierNames(directory + "/none.bin", missing.error) ==
              heightmap::describeReadError(directory + "/none.bin", missing.error),
          "a caller of the earlier header names links to the same library");

#ifdef CONSUMER_USES_EXPORT
    // Writing a PNG needs zlib at link time: the package must bring it.
    const heightmap::HeightRange range = heightmap::findHeightRange(grid.samples());
    check(heightmap::shortestDecimal(range.highest) == "10", "the highest height prints as 10");
    const std::string pngPath = directory + "/consumer_map.png";
    const heightmap::PngRowSource rows = [&](std::uint32_t i, std::span<std::uint8_t> bytes) {
        heightmap::levelRow(grid.samples().subspan(i * n, n), range, bytes);
    };
    const heightmap::WriteResult png = heightmap::writeGrayscalePng(pngPath, n, n, 16, {}, rows);
    check(png == heightmap::WriteStatus::written, "writing " + pngPath + ": " + png.reason());
    check(readBytes(pngPath).rfind("\x89PNG\r\n\x1a\n", 0) == 0,
          "the PNG starts with its signature");
#endif
#ifdef CONSUMER_EMBEDDED
    check(ownCodeStandard() == 201703L, "the embedder's own code is compiled as C++17");
#endif

    if (failures > 0) {
        return 1;
    }
    std::cout << "consumer: every check holds"
#ifdef CONSUMER_USES_EXPORT
              << ", heightmap::export included"
#endif
              << "\n";
    return 0;
}
