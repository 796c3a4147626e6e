// write_floor <size> <output_file>: the least a heightmap run can cost. It
// allocates the same 4 * size * size bytes, touches each once and writes them
// behind the header exactly as the tool does, with no synthesis at all.

#include "heightmap_file.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: write_floor <size> <output_file>\n";
        return 2;
    }
    const auto size = static_cast<std::int32_t>(std::strtol(argv[1], nullptr, 10));
    if (size < 2 || size > 46340) {
        std::cerr << "size must be 2 to 46340\n";
        return 2;
    }
    const std::size_t count = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    auto samples = std::make_unique_for_overwrite<float[]>(count);
    std::fill_n(samples.get(), count, 1.0f);
    if (writeHeightmapFile(argv[2], size, {samples.get(), count}) != WriteResult::written) {
        std::cerr << "write failed\n";
        return 1;
    }
    return 0;
}
