#pragma once
// One tile's triangulation against the bound as CesiumJS draws it and as a
// client queries it: each triangle is the affine map from its corners'
// quantized u, v to their dequantized ECEF points and heights, and a
// sample's error is the larger of its distance from that map's point and of
// its height's from that map's height, at its own unrounded u, v, in the
// triangle whose quantized u, v hold it. Greedy insertion of the worst
// sample, then vertex removal by collapses. Private to the tiler.

#include "tiles/quantized_tile.h"
#include "meshing/triangulation.h"
#include "tiles/sampled_tile.h"

#include <cstdint>
#include <limits>
#include <queue>
#include <span>
#include <utility>
#include <vector>

namespace heightmap {

// A triangle in the refinement queue, with its stamp when queued: stale
// once the triangle is measured again.
struct QueuedTriangle {
    double error; // squared
    std::uint32_t triangle;
    std::uint32_t stamp;

    bool operator<(const QueuedTriangle& other) const
    {
        return error < other.error || (error == other.error && triangle > other.triangle);
    }
};

// The tile being meshed: its samples' points, its vertices' points as
// CesiumJS decodes them, and each triangle's worst candidate sample.
class SurfaceMesher {
  public:
    // wide: the AVX2 scans where the processor has them; false keeps the
    // SSE2 ones, which give the same bits.
    SurfaceMesher(const SampledTile& grid, const GeoExtent& extent, float minimum, float maximum,
                  double bound, bool wide = true);

    void meshBorder(std::span<const std::uint32_t> border);
    void refine();
    // Removes inner vertices by collapsing each onto a neighbour where the
    // triangles left stay within the bound, in rounds over the vertices;
    // stops one above `avoided` vertices rather than reach it (CesiumJS
    // misreads a tile of exactly kMax16BitIndexVertices).
    void decimate(int rounds,
                  std::uint32_t avoided = static_cast<std::uint32_t>(kMax16BitIndexVertices));
    double maxError() const;
    // The largest error at a vertex's own sample, over the triangles around
    // it: what rounding its u, v and height alone costs.
    double cornerError() const;
    // The vertices kept, and for each of tri_'s its index among them (or
    // kNoSample), and the triangles kept in those indices.
    std::vector<std::uint32_t> keptVertices() const;
    std::vector<std::uint32_t> keptTriangles(std::span<const std::uint32_t> index) const;

    const Triangulation& triangulation() const { return tri_; }
    const std::vector<QuantizedVertex>& vertices() const { return vertices_; }
    // Vertex v's point, dequantized.
    const Ecef& vertexPoint(std::uint32_t v) const { return places_[v].point; }

    struct Measure {
        double worst = 0.0; // squared, over the inner samples that are not vertices
        std::uint32_t sample = kNoSample; // the worst's, when beyond the bound
        double all = 0.0; // squared, over every sample
    };
    // The affine map from the quantized u, v to the corners' points:
    // origin + alongU (u - u0) + alongV (v - v0); and to their heights,
    // likewise. corners: their u, v, for which samples the triangle holds.
    struct Plane {
        Ecef origin{}, alongU{}, alongV{};
        double height = 0.0, heightU = 0.0, heightV = 0.0;
        double u = 0.0, v = 0.0;
        Point corners[3] = {};
    };
    // What the scans read: the heights and geodeticToEcef's terms per row
    // and per column, the columns padded for the vectors' last lanes.
    struct Rows {
        int size = 0;
        const float* heights = nullptr; // grid row i, column j at (i + 1) (T + 3) + j + 1
        const double *primeVertical = nullptr, *polarTerm = nullptr;
        const double *cosPhi = nullptr, *sinPhi = nullptr; // row i at i + 1
        const double *cosLambda = nullptr, *sinLambda = nullptr, *coordinates = nullptr;
        const std::uint8_t* vertex = nullptr; // per sample: 1 once a vertex
    };

  private:
    std::uint32_t sampleAt(Point q) const
    {
        return static_cast<std::uint32_t>(size_ - q.y) * static_cast<std::uint32_t>(size_ + 1) +
               static_cast<std::uint32_t>(q.x);
    }
    Point pointOf(std::uint32_t sample) const
    {
        const auto w = static_cast<std::uint32_t>(size_ + 1);
        return {static_cast<std::int32_t>(sample % w),
                size_ - static_cast<std::int32_t>(sample / w)};
    }
    void addVertexData(std::uint32_t sample);
    Plane plane(const std::uint32_t* corners) const;
    double squaredError(const Plane& plane, std::uint32_t sample) const;
    // The worst candidate, named only when beyond the bound (refinement
    // takes no other); or with all the largest error over every sample (and
    // nothing of the candidates), given up once beyond stop.
    Measure measure(std::uint32_t t, bool all) const
    {
        return measure(&tri_.corners[3 * t], all,
                       all ? std::numeric_limits<double>::infinity() : limit_);
    }
    Measure measure(const std::uint32_t* corners, bool all, double stop) const;
    void rescan(std::uint32_t t);
    bool collapse(std::uint32_t v, std::vector<std::uint32_t>& vertexEdge);
    bool within(std::uint32_t a, std::uint32_t b, std::uint32_t c) const;

    int size_;
    double limit_; // squared bound
    const SampledTile& grid_;
    GeoExtent extent_;
    float minimum_, maximum_;
    bool wide_;
    // Per column k (or row from the south k) from 0, padded: cos and sin of
    // its longitude, its unrounded u (or v).
    std::vector<double> cosLambda_, sinLambda_, coordinates_;
    Rows rows_;
    Triangulation tri_;
    std::vector<QuantizedVertex> vertices_;  // per vertex of tri_
    // Per vertex, its point and height dequantized and its u, v: what a
    // plane reads of it, in one cache line.
    struct alignas(64) VertexPlace {
        Ecef point;
        double height;
        std::uint16_t u, v;
    };
    std::vector<VertexPlace> places_;
    std::vector<std::uint8_t> isVertex_;     // per sample
    std::vector<std::uint32_t> worstSample_; // per triangle
    std::vector<std::uint32_t> stamps_;      // per triangle
    std::priority_queue<QueuedTriangle> queue_;
    std::vector<std::uint8_t> removed_; // per vertex
    std::vector<std::uint8_t> pending_; // per vertex: its star changed since it was tried
    std::vector<std::uint32_t> starEdges_, ring_;
    std::vector<Point> ringPoints_, ringQuantized_; // the ring's, in the grid and in u, v
    // The collapses worth measuring: the error at the removed sample, the
    // target's index in the ring.
    std::vector<std::pair<double, std::uint32_t>> targets_;
    std::vector<std::uint32_t> touched_;
};

} // namespace heightmap
