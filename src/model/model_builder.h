#pragma once
// What the mesh model's units share to store vertices: the directions of the
// walls and the bottom, the spacing in mesh units and the builder that puts a
// vertex in the model's frame. Private to the library.

#include <heightmap/model/mesh_model.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace heightmap::model_building {

// A direction by its east, north and up components, the frame-free way to
// name the walls' and the bottom's normals.
struct Direction {
    double east = 0.0;
    double north = 0.0;
    double up = 0.0;
};

// The outward normals of the walls, in the order the border is walked.
inline constexpr std::array<Direction, 4> kWallNormals = {{
    {0.0, -1.0, 0.0}, // south
    {1.0, 0.0, 0.0},  // east
    {0.0, 1.0, 0.0},  // north
    {-1.0, 0.0, 0.0}, // west
}};
inline constexpr Direction kDown = {0.0, 0.0, -1.0};

// Pieces of a fixed size for the passes over every vertex or index.
inline constexpr std::size_t kPiece = std::size_t{1} << 16;

inline std::size_t pieceCount(std::size_t count)
{
    return (count + kPiece - 1) / kPiece;
}

// The spacing in mesh units.
struct Spacing {
    double dx = 1.0;
    double dy = 1.0;
};

inline Spacing meshSpacing(const Terrain& terrain, const MeshModelOptions& options)
{
    return {terrain.dx * options.horizontalScale, terrain.dy * options.horizontalScale};
}

// The position of sample (row, column), or of a point between samples, in
// the frame: x = column dx, and the row along y (zUp, north up) or z (yUp).
// Multiplying by a spacing of 1 is exact, so that a 1 x 1 spacing keeps the
// plain sample coordinates.
inline float eastOf(const Spacing& spacing, double column)
{
    return static_cast<float>(column * spacing.dx);
}

inline float alongRows(const Spacing& spacing, std::int32_t height, double row, MeshFrame frame)
{
    if (frame == MeshFrame::zUp) {
        return static_cast<float>((height - 1.0 - row) * spacing.dy);
    }
    return static_cast<float>(row * spacing.dy);
}

class ModelBuilder {
  public:
    ModelBuilder(const Terrain& terrain, const MeshModelOptions& options, MeshModel& model)
        : terrain_(terrain), options_(options), spacing_(meshSpacing(terrain, options)),
          model_(model)
    {
    }

    // Appends a vertex above sample (row, column), at height z in mesh units.
    std::uint32_t add(double row, double column, float z, const Direction& normal)
    {
        const std::size_t index = model_.positions.size() / 3;
        model_.positions.resize(3 * (index + 1));
        if (options_.attributes) {
            model_.normals.resize(3 * (index + 1));
            model_.texcoords.resize(2 * (index + 1));
        }
        set(index, row, column, z, normal);
        return static_cast<std::uint32_t>(index);
    }

    // Stores vertex `index`, which the model already has room for.
    void set(std::size_t index, double row, double column, float z, const Direction& normal) const
    {
        const float x = eastOf(spacing_, column);
        const float along = alongRows(spacing_, terrain_.height, row, options_.frame);
        const bool zUp = options_.frame == MeshFrame::zUp;
        float* position = model_.positions.data() + 3 * index;
        position[0] = x;
        position[1] = zUp ? along : z;
        position[2] = zUp ? z : along;
        if (options_.attributes) {
            float* n = model_.normals.data() + 3 * index;
            n[0] = static_cast<float>(normal.east);
            n[1] = static_cast<float>(zUp ? normal.north : normal.up);
            n[2] = static_cast<float>(zUp ? normal.up : -normal.north);
            // The centre of pixel (row, column) of a W x H image, top row 0.
            float* uv = model_.texcoords.data() + 2 * index;
            uv[0] = static_cast<float>((column + 0.5) / static_cast<double>(terrain_.width));
            uv[1] = static_cast<float>((row + 0.5) / static_cast<double>(terrain_.height));
        }
    }

    std::uint32_t addSample(std::uint32_t sample, float z, const Direction& normal)
    {
        const auto w = static_cast<std::uint32_t>(terrain_.width);
        return add(sample / w, sample % w, z, normal);
    }

    void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c)
    {
        model_.indices.insert(model_.indices.end(), {a, b, c});
    }

  private:
    const Terrain& terrain_;
    const MeshModelOptions& options_;
    Spacing spacing_;
    MeshModel& model_;
};

} // namespace heightmap::model_building
