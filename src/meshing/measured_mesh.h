#pragma once
// The mesh that refinement and decimation work on: a triangulation whose
// triangles carry their measured error, and the bound that every change is
// checked against. Private to the export library.

#include "meshing/land_cells.h"
#include "meshing/triangle_deviation.h"
#include "meshing/triangulation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace heightmap {

struct MeasuredMesh {
    Triangulation tri;
    std::vector<double> errors;       // per triangle: measured
    std::vector<std::uint32_t> worst; // per triangle: where, or kNoSample
    std::vector<Cover> cover;         // per triangle, on a map with holes only
    bool holes = false;

    bool isLand(std::uint32_t t) const { return !holes || cover[t] == Cover::land; }
    // Gives the triangles added since the last call their slots, unmeasured.
    void grow()
    {
        const std::size_t count = tri.triangleCount();
        errors.resize(count, 0.0);
        worst.resize(count, kNoSample);
        if (holes) {
            cover.resize(count, Cover::mixed);
        }
    }
    void clear()
    {
        tri.clear();
        errors.clear();
        worst.clear();
        cover.clear();
    }
};

// The map and the bound in mesh units.
struct MeshBound {
    const ScanMap& map;
    double maxError;
    const LandCells* land = nullptr; // on a map with holes
    mutable ScanScratch scratch{};

    Deviation measure(const Triangulation& tri, std::uint32_t va, std::uint32_t vb,
                      std::uint32_t vc,
                      double limit = std::numeric_limits<double>::infinity()) const
    {
        const Point p[3] = {tri.points[va], tri.points[vb], tri.points[vc]};
        const std::uint32_t corner[3] = {tri.samples[va], tri.samples[vb], tri.samples[vc]};
        return measureTriangle(map, scratch, p, corner, limit);
    }
    // |scaled height - plane of (va, vb, vc)| at the sample, or -1 outside.
    double deviationAt(const Triangulation& tri, std::uint32_t sample, std::uint32_t va,
                       std::uint32_t vb, std::uint32_t vc) const;
    // What a triangle's error must not exceed: the bound less a margin for
    // another evaluation's rounding, 1e-9 of the bound and a few units in the
    // last place of the terms of the plane.
    double limitFor(const Deviation& d) const
    {
        return std::max(maxError * (1.0 - 1e-9) - d.slack * 0x1p-48, 0.0);
    }
    double height(const Triangulation& tri, std::uint32_t vertex) const
    {
        return map.height(tri.samples[vertex]);
    }
};

inline double MeshBound::deviationAt(const Triangulation& tri, std::uint32_t sample,
                                     std::uint32_t va, std::uint32_t vb, std::uint32_t vc) const
{
    const Point q = map.point(sample);
    const Point a = tri.points[va], b = tri.points[vb], c = tri.points[vc];
    const std::int64_t wa = orientation(b, c, q), wb = orientation(c, a, q),
                       wc = orientation(a, b, q);
    if (wa < 0 || wb < 0 || wc < 0) {
        return -1.0;
    }
    const double z =
        (static_cast<double>(wa) * height(tri, va) + static_cast<double>(wb) * height(tri, vb) +
         static_cast<double>(wc) * height(tri, vc)) /
        static_cast<double>(wa + wb + wc);
    return std::fabs(map.height(sample) - z);
}

} // namespace heightmap
