// Reads one terrain file through readTerrain, as the converters do, and
// prints its size and a checksum: the reading half of a converter's run, for
// bench/compare_reading.py to time as a whole process (on every core, as the
// converters read).

#include <heightmap/reading/terrain_reader.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "Usage: %s <terrain_file> [threads, default every core]\n", argv[0]);
        return 2;
    }
    const unsigned threads = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
    const heightmap::TerrainReadResult read = heightmap::readTerrain(argv[1], {}, threads);
    if (!read.terrain) {
        std::fprintf(stderr, "%s\n", read.error.c_str());
        return 1;
    }
    // Sums the bits so that every sample is read back and the read cannot be skipped.
    std::uint64_t sum = 0;
    for (const float h : read.terrain->samples()) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &h, sizeof bits);
        sum += bits;
    }
    std::printf("%dx%d %llu\n", read.terrain->width, read.terrain->height,
                static_cast<unsigned long long>(sum));
    return 0;
}
