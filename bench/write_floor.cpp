// write_floor <size> <output_file>: the least a heightmap run can cost. It
// allocates the same 4 * size * size bytes, touches each once and writes them
// behind the header exactly as the tool does, with no synthesis at all.

#include <heightmap/core/height_field.h>
#include <heightmap/core/heightmap_file.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

using namespace heightmap;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: write_floor <size> <output_file>\n";
        return 2;
    }
    const auto size = static_cast<std::int32_t>(std::strtol(argv[1], nullptr, 10));
    if (size < 2 || size > kMaxGridSize) {
        std::cerr << "size must be 2 to " << kMaxGridSize << "\n";
        return 2;
    }
    // The tool's own allocation, so that both pay the same for the memory.
    HeightGrid grid = makeHeightGrid(size);
    std::ranges::fill(grid.samples(), 1.0f);
    if (writeHeightmapFile(argv[2], size, grid.samples()) != WriteStatus::written) {
        std::cerr << "write failed\n";
        return 1;
    }
    return 0;
}
