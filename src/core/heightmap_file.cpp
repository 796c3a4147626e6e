#include <heightmap/core/heightmap_file.h>

#include <heightmap/core/height_field.h>
#include <heightmap/core/little_endian.h>

#include <array>
#include <iostream>
#include <new>

namespace heightmap {

WriteResult writeHeightmapFile(const std::string& path, std::int32_t size,
                               std::span<const float> heights)
{
    checkGridSpan(size, heights.size(), "writeHeightmapFile");
    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    std::array<std::byte, 4> header{};
    storeLittleEndian(header.data(), size);
    file.write(header);
    writeLittleEndian(file, heights);
    return file.finish();
}

bool generateHeightmap(const std::string& outputFile, std::int32_t size, float amplitude)
{
    HeightGrid grid;
    try {
        grid = makeHeightGrid(size);
        synthesizeHeights(grid.samples(), size, amplitude);
    } catch (const std::bad_alloc&) {
        std::cerr << "Not enough memory for a " << size << "x" << size << " heightmap\n";
        return false;
    }

    switch (writeHeightmapFile(outputFile, size, grid.samples()).status) {
    case WriteStatus::openFailed:
        std::cerr << "Failed to open file: " << outputFile << "\n";
        return false;
    case WriteStatus::writeFailed:
        std::cerr << "Failed to write file: " << outputFile << "\n";
        return false;
    case WriteStatus::written:
        break;
    }
    std::cout << "Generated heightmap: " << outputFile << " (" << size << "x" << size << ")\n"
              << "World size will be: " << size - 1 << "x" << size - 1 << " units\n";
    return true;
}

} // namespace heightmap
