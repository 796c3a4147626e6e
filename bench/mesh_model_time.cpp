// mesh_model_time <heightmap_file> <max_error> [runs]: the library's own time
// for the mesh the Python module's heightmap.mesh makes (the glTF frame's
// model; the surface is measured only for rms_error, on first use), median
// of the runs, in seconds.

#include <heightmap/export/mesh_export.h>
#include <heightmap/reading/terrain_reader.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "Usage: mesh_model_time <heightmap_file> <max_error> [runs]\n";
        return 1;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    heightmap::TerrainReadResult read = heightmap::readTerrain(argv[1], {});
    if (!read.terrain) {
        std::cerr << read.error << "\n";
        return 1;
    }
    heightmap::MeshExportOptions options;
    options.maxError = std::atof(argv[2]);
    options.generator = "heightmap_to_mesh";
    std::vector<double> seconds;
    std::size_t triangles = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const heightmap::TerrainModelResult built = heightmap::buildTerrainModel(*read.terrain, options);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!built.model) {
            std::cerr << built.error << "\n";
            return 1;
        }
        triangles = built.model->triangleCount();
    }
    std::sort(seconds.begin(), seconds.end());
    std::cout << seconds[seconds.size() / 2] << " " << triangles << "\n";
    return 0;
}
