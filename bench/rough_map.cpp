// rough_map <size> <seed> <heightmap_file> [relief]: a rough fractal terrain
// (value-noise fBm, every octave down to two samples) as a heightmap file, so
// that the meshers are measured on maps as rough as real DEMs, not only on the
// generator's smooth one. The same arguments give the same bytes.

#include <heightmap/core/heightmap_file.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A value in [-1, 1) for one lattice point of one octave.
double latticeValue(std::uint64_t seed, int octave, std::int64_t x, std::int64_t y)
{
    const std::uint64_t h = mix(seed ^ mix(static_cast<std::uint64_t>(octave) ^
                                           mix(static_cast<std::uint64_t>(x) ^
                                               mix(static_cast<std::uint64_t>(y)))));
    return static_cast<double>(h >> 11) * 0x1p-52 - 1.0;
}

double smooth(double t)
{
    return t * t * (3.0 - 2.0 * t);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "Usage: rough_map <size> <seed> <heightmap_file> [relief]\n";
        return 1;
    }
    const int size = std::atoi(argv[1]);
    const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const double relief = argc > 4 ? std::atof(argv[4]) : 600.0;
    if (size < 2 || size > 46340) {
        std::cerr << "rough_map: size must be 2 to 46340\n";
        return 1;
    }
    std::vector<float> heights(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    std::vector<double> sums(heights.size(), 0.0);
    // Octaves from a quarter of the map down to two samples, each 0.6 of the
    // one above: about as rough, sample to sample, as real DEMs.
    constexpr double kPersistence = 0.6;
    double amplitude = 1.0;
    double total = 0.0;
    int octave = 0;
    for (double period = size / 4.0; period >= 2.0; period /= 2.0, amplitude *= kPersistence, ++octave) {
        total += amplitude;
        for (int i = 0; i < size; ++i) {
            const double v = i / period;
            const auto y0 = static_cast<std::int64_t>(std::floor(v));
            const double ty = smooth(v - static_cast<double>(y0));
            for (int j = 0; j < size; ++j) {
                const double u = j / period;
                const auto x0 = static_cast<std::int64_t>(std::floor(u));
                const double tx = smooth(u - static_cast<double>(x0));
                const double a = latticeValue(seed, octave, x0, y0);
                const double b = latticeValue(seed, octave, x0 + 1, y0);
                const double c = latticeValue(seed, octave, x0, y0 + 1);
                const double d = latticeValue(seed, octave, x0 + 1, y0 + 1);
                const double top = a + (b - a) * tx;
                const double bottom = c + (d - c) * tx;
                sums[static_cast<std::size_t>(i) * size + j] += amplitude * (top + (bottom - top) * ty);
            }
        }
    }
    for (std::size_t k = 0; k < heights.size(); ++k) {
        heights[k] = static_cast<float>((sums[k] / total * 0.5 + 0.5) * relief);
    }
    const heightmap::WriteResult written = heightmap::writeHeightmapFile(argv[3], size, heights);
    if (written.status != heightmap::WriteStatus::written) {
        std::cerr << "rough_map: cannot write " << argv[3] << " (" << written.reason() << ")\n";
        return 1;
    }
    return 0;
}
